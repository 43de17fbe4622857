#include "boot/startup.h"

#include "boot/build_info.h"
#include "boot/kernel_options.h"
#include "boot/options.h"
#include "boot/panic.h"
#include "drivers/console.h"
#include "libc/libc.h"
#include "platform/cpu.h"
#include "platform/platform_arm.h"

void startup(char const* cmdline)
{
  if (!cmdline || !*cmdline)
    cmdline = "";

  if (find_option(cmdline, "-noserial")) {
    set_console(nullptr);
    kernel_option_flags |= 4;
  }

  if (!plat) {
    Libc::printf("No platform found, hangup.\n");
    Cpu::halt();
  }

  if (find_option(cmdline, "-wait")) {
    Libc::printf("\nVq Bootstrapper is waiting for key input to continue...\n");
    if (console_getchar() == -1)
      Libc::printf("   ...no key input available.\n");
    else
      Libc::printf("    ...going on.\n");
  }

  Libc::printf("\nVq Bootstrapper\n");
  Libc::printf("  Build: #%s %s, %s\n", build_number, build_date, build_compiler);
  loader_exit(1);
}
