#include <string.h>

#include "efi/entry.h"
#include "modules/image_checks.h"
#include "modules/image_info.h"

extern Image_info image_info;

extern "C" {
extern char ImageBase[];
extern char _bss_end[];
typedef void (*Constructor)();
extern Constructor __preinit_array_start[], __preinit_array_end[];
extern Constructor __init_array_start[], __init_array_end[];
extern Constructor __ctors_start[], __ctors_end[];
}

// The linker writes the link address of the data end into the file, where the image tool
// reads it; that the start-up relocation then turns it into the running address does not
// matter, since the loader itself never reads the record.
__attribute__((used, section(".loader_identity"))) Loader_identity const loader_identity = {
    LOADER_IDENTITY_MAGIC, Loader_identity_version, sizeof(Loader_identity),
    reinterpret_cast<uint64_t>(_bss_end)};

uint64_t loader_load_address()
{
  return reinterpret_cast<uint64_t>(ImageBase);
}

Image_info* loader_image_info()
{
  return &image_info;
}

// The firmware loads the PE headers to the load address and the image up to SizeOfImage
// behind them; the image tool raised SizeOfImage over the appended modules.
uint64_t loader_image_size()
{
  constexpr unsigned Pe_offset_field = 0x3c;
  constexpr unsigned Size_of_image_field = 4 + 20 + 56;
  uint32_t pe, size;
  memcpy(&pe, ImageBase + Pe_offset_field, sizeof(pe));
  memcpy(&size, ImageBase + pe + Size_of_image_field, sizeof(size));
  return size;
}

namespace
{

void run_table(Constructor* first, Constructor* last)
{
  for (Constructor* c = first; c < last; ++c)
    if (*c)
      (*c)();
}

} // namespace

void run_static_constructors()
{
  run_table(__preinit_array_start, __preinit_array_end);
  run_table(__init_array_start, __init_array_end);
  run_table(__ctors_start, __ctors_end);
}
