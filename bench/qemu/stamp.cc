// A UEFI application that starts \loader.efi from its own volume and prints the virtual
// counter just before it does. Under QEMU's -icount the counter counts instructions, so
// this value and the one the demo kernel prints at its entry bound exactly the loader's
// run, without the firmware's start-up and without its reading of the loader's file.
extern "C" {
#include <efi.h>
#include <efilib.h>
}

#include <stdint.h>

namespace
{

uint64_t virtual_count()
{
  uint64_t value;
  asm volatile("isb\n\tmrs %0, cntvct_el0" : "=r"(value));
  return value;
}

// gnu-efi writes wide literals as wchar_t while its CHAR16 is a 16-bit integer type.
CHAR16* wide(wchar_t const* text)
{
  static_assert(sizeof(wchar_t) == sizeof(CHAR16), "built with -fshort-wchar");
  return reinterpret_cast<CHAR16*>(const_cast<wchar_t*>(text));
}

uint64_t counter_frequency()
{
  uint64_t value;
  asm volatile("mrs %0, cntfrq_el0" : "=r"(value));
  return value;
}

} // namespace

extern "C" EFI_STATUS efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table)
{
  InitializeLib(image, system_table);
  EFI_LOADED_IMAGE* self;
  EFI_STATUS status = uefi_call_wrapper(BS->HandleProtocol, 3, image, &LoadedImageProtocol,
                                        reinterpret_cast<void**>(&self));
  if (EFI_ERROR(status))
    return status;
  EFI_DEVICE_PATH* path = FileDevicePath(self->DeviceHandle, wide(L"\\loader.efi"));
  EFI_HANDLE loader;
  status = uefi_call_wrapper(BS->LoadImage, 6, FALSE, image, path, nullptr, 0, &loader);
  if (EFI_ERROR(status)) {
    Print(wide(L"stamp: cannot load \\loader.efi: %r\n"), status);
    return status;
  }
  Print(wide(L"stamp: frequency %016lx\n"), counter_frequency());
  // The second line costs what the first did, so the loader starts one such line after
  // the second reading: the script adds the difference of the two.
  uint64_t first = virtual_count();
  Print(wide(L"stamp: count %016lx\n"), first);
  uint64_t second = virtual_count();
  Print(wide(L"stamp: count %016lx\n"), second);
  return uefi_call_wrapper(BS->StartImage, 3, loader, nullptr, nullptr);
}
