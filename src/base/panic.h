#pragma once

// Every fatal condition of the loader ends here: a message, the reboot prompt, one key
// and the platform's reboot. None of these returns.
[[noreturn]] void panic(char const* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void assertion_failed(char const* expression, char const* path, unsigned line,
                                   char const* function);
[[noreturn]] void loader_exit();
[[noreturn]] void reboot_prompt();
// The platform layer supplies the reboot itself.
[[noreturn]] void reboot_now();

// The loader's assertions name their source path, line and function text explicitly,
// because the kernel-side tooling matches on those texts.
#define LOADER_ASSERT(expr, text, path, line, function)                                            \
  do {                                                                                             \
    if (!(expr))                                                                                   \
      assertion_failed(text, path, line, function);                                                \
  } while (0)
