#include "handover/handed_over_memory.h"

#include "base/pages.h"
#include "efi/firmware_pieces.h"
#include "elf/elf_loader.h"
#include "memory/region.h"
#include "modules/boot_modules.h"
#include "platform/cpu.h"

void clean_handed_over_memory(vqutil_vqmod_info const* mbi)
{
  // The firmware need not map its own pieces, and a clean of an unmapped line faults. The
  // modules' regions are cleaned with the block's list below.
  for (Region const* r = regions_list.begin(); r != regions_list.end(); ++r)
    if (r->name() != firmware_region_name && r->name() != module_region_name)
      Cpu::clean_data_cache(r->begin(), r->end());
  // A moved module's last page is filled with zeros behind it.
  auto const* modules = reinterpret_cast<vqutil_vqmod_entry const*>(mbi->mods);
  for (vq_uint32_t i = 0; i < mbi->mods_count; ++i)
    if (modules[i].mod_end > modules[i].mod_start)
      Cpu::clean_data_cache(modules[i].mod_start, page_last(modules[i].mod_end - 1));
  Region loader = bootstrap_region();
  Cpu::clean_data_cache(loader.begin(), loader.end());
  Cpu::invalidate_instruction_cache();
}
