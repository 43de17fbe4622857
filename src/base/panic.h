#pragma once
#include "base/assertion_sites.h"

// Every fatal condition of the loader ends here: a message, the reboot prompt, one key
// and the platform's reboot. None of these returns.
[[noreturn]] void panic(char const* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void assertion_failed(char const* expression, char const* path, unsigned line,
                                   char const* function);
[[noreturn]] void loader_exit();
[[noreturn]] void reboot_prompt();
// The platform layer supplies the reboot itself.
[[noreturn]] void reboot_now();

[[noreturn]] void assertion_failed(Assertion_site const& site);

#define LOADER_ASSERT(expr, site)                                                                  \
  do {                                                                                             \
    if (!(expr))                                                                                   \
      assertion_failed(site);                                                                      \
  } while (0)
