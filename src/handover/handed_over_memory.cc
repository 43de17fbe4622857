#include "handover/handed_over_memory.h"

#include "elf/elf_loader.h"
#include "memory/region.h"
#include "platform/cpu.h"

void clean_handed_over_memory()
{
  // The firmware need not map its own pieces, and a clean of an unmapped line faults.
  for (Region const* r = regions_list.begin(); r != regions_list.end(); ++r)
    if (r->name() != firmware_region_name)
      Cpu::clean_data_cache(r->begin(), r->end());
  Region loader = bootstrap_region();
  Cpu::clean_data_cache(loader.begin(), loader.end());
  Cpu::invalidate_instruction_cache();
}
