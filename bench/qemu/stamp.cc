// A UEFI application that starts \loader.efi from its own volume and prints the virtual
// counter just before it does. Under QEMU's -icount the counter counts instructions, so
// this value and the one the demo kernel prints at its entry bound exactly the loader's
// run, without the firmware's start-up and without its reading of the loader's file.
// With a file \pieces on its volume that holds a number k, it first takes k single pages
// of free RAM as the firmware's own data, 1 MiB apart, so that the loader sees the free RAM
// split into k more pieces. It also prints where the firmware placed the loader.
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

// Inside the loader's RAM window on the virt board (0x48000000 to 0x7fffffff), far above
// the demo set, its moved modules and its programs.
constexpr EFI_PHYSICAL_ADDRESS Pieces_base = 0x70000000;
constexpr EFI_PHYSICAL_ADDRESS Pieces_step = 1 << 20;
constexpr unsigned Pieces_tries = 256;

unsigned pieces_wanted(EFI_HANDLE device)
{
  EFI_FILE_HANDLE root = LibOpenRoot(device);
  if (!root)
    return 0;
  EFI_FILE_HANDLE file;
  EFI_STATUS status =
      uefi_call_wrapper(root->Open, 5, root, &file, wide(L"\\pieces"), EFI_FILE_MODE_READ, 0);
  unsigned wanted = 0;
  if (!EFI_ERROR(status)) {
    char text[8];
    UINTN size = sizeof(text);
    if (!EFI_ERROR(uefi_call_wrapper(file->Read, 3, file, &size, text)))
      for (UINTN i = 0; i < size && text[i] >= '0' && text[i] <= '9'; ++i)
        wanted = wanted * 10 + static_cast<unsigned>(text[i] - '0');
    uefi_call_wrapper(file->Close, 1, file);
  }
  uefi_call_wrapper(root->Close, 1, root);
  return wanted;
}

// Pages the firmware already uses are skipped; each page taken is a piece of its own.
unsigned take_pieces(unsigned wanted)
{
  unsigned taken = 0;
  for (unsigned i = 0; i < Pieces_tries && taken < wanted; ++i) {
    EFI_PHYSICAL_ADDRESS address = Pieces_base + i * Pieces_step;
    if (!EFI_ERROR(uefi_call_wrapper(BS->AllocatePages, 4, AllocateAddress, EfiBootServicesData, 1,
                                     &address)))
      ++taken;
  }
  return taken;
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
  unsigned wanted = pieces_wanted(self->DeviceHandle);
  if (wanted) {
    unsigned taken = take_pieces(wanted);
    Print(wide(L"stamp: pieces %u\n"), taken);
    if (taken != wanted)
      return EFI_OUT_OF_RESOURCES;
  }
  // Where the loader's code runs, for a trace limited to it.
  EFI_LOADED_IMAGE* loaded;
  status = uefi_call_wrapper(BS->HandleProtocol, 3, loader, &LoadedImageProtocol,
                             reinterpret_cast<void**>(&loaded));
  if (EFI_ERROR(status))
    return status;
  Print(wide(L"stamp: loader at %016lx size %lx\n"), reinterpret_cast<uint64_t>(loaded->ImageBase),
        loaded->ImageSize);
  Print(wide(L"stamp: frequency %016lx\n"), counter_frequency());
  // The second line costs what the first did, so the loader starts one such line after
  // the second reading: the script adds the difference of the two.
  uint64_t first = virtual_count();
  Print(wide(L"stamp: count %016lx\n"), first);
  uint64_t second = virtual_count();
  Print(wide(L"stamp: count %016lx\n"), second);
  return uefi_call_wrapper(BS->StartImage, 3, loader, nullptr, nullptr);
}
