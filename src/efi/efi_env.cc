#include "efi/efi_env.h"

#include "drivers/console.h"
#include "efi/efi_console.h"
#include "libc/libc.h"
#include "libc/loader_state.h"

Efi_environment efi_env;
LOADER_STATE(efi_env);

namespace
{

// gnu-efi writes wide literals as wchar_t while its CHAR16 is a 16-bit integer type.
CHAR16* wide(wchar_t const* text)
{
  static_assert(sizeof(wchar_t) == sizeof(CHAR16), "built with -fshort-wchar");
  return reinterpret_cast<CHAR16*>(const_cast<wchar_t*>(text));
}

bool lookup_table(EFI_GUID guid)
{
  void* table = nullptr;
  if (LibGetSystemConfigurationTable(&guid, &table) != EFI_SUCCESS)
    return false;
  efi_env.rsdp = reinterpret_cast<uint64_t>(table);
  return true;
}

// The firmware arms its watchdog before it starts a boot application, and only
// ExitBootServices or this call stops it; the kernel runs with boot services alive, so the
// board would reset minutes into the kernel's life.
void disarm_watchdog()
{
  EFI_STATUS status = efi_env.system_table->BootServices->SetWatchdogTimer(0, 0, 0, nullptr);
  if (status != EFI_SUCCESS)
    Libc::printf("  WARNING: the firmware did not switch off its watchdog (status %#lx); it may "
                 "reset the board while the kernel runs\n",
                 static_cast<unsigned long>(status));
}

} // namespace

void init_efi(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table)
{
  efi_env.image_handle = image_handle;
  efi_env.system_table = system_table;
  InitializeLib(image_handle, system_table);
  Print(wide(L"EFI Vq::Bootstrap\n\r"));
  set_console(&efi_console);
  disarm_watchdog();
  if (lookup_table(ACPI_20_TABLE_GUID) || lookup_table(ACPI_TABLE_GUID))
    return;
  efi_env.rsdp = 0;
  Print(wide(L"No RSDP found in EFI system table\n\r"));
}
