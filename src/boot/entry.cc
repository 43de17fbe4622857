/*
 * Constructors run first because later steps use global objects; startup comes last and does not
 * return.
 */
#include "boot/entry.h"

#include "boot/startup.h"
#include "efi/efi_env.h"
#include "modules/image_info.h"
#include "platform/platform_arm.h"

extern "C" EFI_STATUS efi_main(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table)
{
  run_static_constructors();
  init_efi(image_handle, system_table);
  select_platform();
  init_modules_infos();
  startup(loader_cmdline());
}
