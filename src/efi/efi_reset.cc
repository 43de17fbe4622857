/*
 * Resets the system through the firmware's runtime services, passing no reset data.
 */
#include "efi/efi_reset.h"

#include "efi/efi_env.h"

void efi_reset_system()
{
  efi_env.system_table->RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
}
