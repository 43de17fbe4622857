#include <string.h>

#include "boot/build_info.h"
#include "boot/entry.h"
#include "boot/startup.h"
#include "memory/region.h"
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

// The platform this loader is built for; its platform list defines it.
extern char const loader_platform_name[];

// Code the emulator stops at or answers for, named by symbol: the record must not take
// them through declarations that the compiler could inline or devirtualise.
extern char const cpu_call[] asm("_ZN3Cpu4callEm");
extern char const cpu_halt[] asm("_ZN3Cpu4haltEv");
extern char const platform_num_nodes[] asm("_ZN12Platform_arm9num_nodesEv");
extern char const platform_first_node[] asm("_ZN12Platform_arm10first_nodeEv");
extern char const platform_current_node[] asm("_ZN12Platform_arm12current_nodeEv");

// The linker writes the link addresses into the file, where the tools read them; that the
// start-up relocation then turns them into running addresses does not matter, since the
// loader itself never reads the record.
__attribute__((used, section(".loader_identity")))
Loader_identity const loader_identity = {LOADER_IDENTITY_MAGIC,
                                         Loader_identity_version,
                                         sizeof(Loader_identity),
                                         reinterpret_cast<uint64_t>(_bss_end),
                                         reinterpret_cast<uint64_t>(loader_platform_name),
                                         reinterpret_cast<uint64_t>(build_number),
                                         reinterpret_cast<uint64_t>(build_date),
                                         reinterpret_cast<uint64_t>(build_compiler),
                                         reinterpret_cast<uint64_t>(&ram_list),
                                         reinterpret_cast<uint64_t>(&regions_list),
                                         reinterpret_cast<uint64_t>(&mod_header),
                                         reinterpret_cast<uint64_t>(cpu_call),
                                         reinterpret_cast<uint64_t>(cpu_halt),
                                         reinterpret_cast<uint64_t>(platform_num_nodes),
                                         reinterpret_cast<uint64_t>(platform_first_node),
                                         reinterpret_cast<uint64_t>(platform_current_node),
                                         reinterpret_cast<uint64_t>(&module_target_address)};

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
