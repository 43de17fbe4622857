#include "env/host_reset.h"

#include <string.h>

#include "boot/startup.h"
#include "drivers/console.h"
#include "efi/efi_console.h"
#include "efi/efi_env.h"
#include "env/host_cpu.h"
#include "env/host_image.h"
#include "handover/kernel_options.h"
#include "memory/region.h"
#include "modules/boot_modules.h"
#include "modules/image_info.h"
#include "platform/platform_arm.h"

void reset_loader_state()
{
  plat = nullptr;
  set_console(nullptr);
  efi_console.pending = 0;
  efi_env = Efi_environment{};

  mod_header = nullptr;
  modinfo_end = 0;
  reset_module_sorter();
  set_loader_image(0, nullptr);

  for (Region& r : regions_slots)
    r = Region();
  for (Region& r : ram_slots)
    r = Region();
  regions_list = Region_list{};
  ram_list = Region_list{};

  kernel_option_flags = 0;
  module_target_address = 0x49100000;
  internal_modules = Internal_module_list{};
  kernel_cmdline = nullptr;

  Host_cpu::reset();
}
