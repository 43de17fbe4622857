/*
 * Reports a fatal condition and ends in reboot_prompt, which waits for one key and reboots.
 * Without a console that wait returns at once, so the reset follows directly.
 */
#include "base/panic.h"

#include "drivers/console.h"
#include "libc/libc.h"

void panic(char const* format, ...)
{
  va_list args;
  va_start(args, format);
  Libc::vprintf(format, args);
  va_end(args);
  Libc::printf("\n");
  reboot_prompt();
}

void assertion_failed(char const* expression, char const* path, unsigned line, char const* function)
{
  Libc::printf("%s:%d: %s: Assertion `%s' failed.\n", path, static_cast<int>(line),
               function ? function : "?function?", expression);
  // Adds a second line after the location and shares panic's way to the reboot.
  panic("Assertion");
}

void assertion_failed(Assertion_site const& site)
{
  assertion_failed(site.expression, site.path, site.line, site.function);
}

void loader_exit()
{
  reboot_prompt();
}

void reboot_prompt()
{
  Libc::printf("\n\x1b[1mKey press reboots...\x1b[m\n");
  console_getchar();
  Libc::printf("Rebooting.\n\n");
  reboot_now();
}
