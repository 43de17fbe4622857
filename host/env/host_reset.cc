/*
 * Runs the modules' own reset functions one after another, with no result to check; a module that
 * gains global state needs its reset called from here too, or a second boot in the process
 * inherits old values.
 */
#include "env/host_reset.h"

#include <string.h>

#include "boot/startup.h"
#include "drivers/console.h"
#include "efi/efi_console.h"
#include "efi/efi_env.h"
#include "efi/firmware_memory.h"
#include "env/host_cpu.h"
#include "env/host_image.h"
#include "handover/kernel_options.h"
#include "memory/region.h"
#include "modules/boot_modules.h"
#include "modules/image_info.h"
#include "platform/platform_arm.h"

void reset_loader_state()
{
  reset_platform();
  reset_console();
  reset_efi_console();
  reset_efi_env();
  reset_firmware_memory();

  reset_image_info();
  reset_module_sorter();
  set_loader_image(0, nullptr);

  reset_region_lists();
  forget_firmware_refusals();

  reset_kernel_option_flags();
  reset_startup_state();

  Host_cpu::reset();
}
