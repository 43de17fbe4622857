#include <string.h>

#include "base/pages.h"
#include "base/panic.h"
#include "libc/libc.h"
#include "libc/loader_state.h"
#include "modules/boot_modules.h"
#include "modules/image_format.h"
#include "modules/image_info.h"
#include "platform/platform_arm.h"

namespace
{

constexpr unsigned Sorter_slots = Max_table_modules;

// Module indices in ascending order of the modules' places before the move, with those
// places beside them, so that finding a place compares cached numbers; the table lists its
// modules in address order, so then nothing moves.
uint16_t sorted_modules[Sorter_slots];
LOADER_STATE(sorted_modules);
uint64_t sorted_starts[Sorter_slots];
LOADER_STATE(sorted_starts);
unsigned sorted_count;
LOADER_STATE(sorted_count);

void remove_module_regions()
{
  Region* r = regions_list.begin();
  while (r != regions_list.end()) {
    if (r->name() == module_region_name)
      regions_list.remove(r);
    else
      ++r;
  }
}

} // namespace

void reset_module_sorter()
{
  sorted_count = 0;
}

void Boot_modules_image_mode::sorter_add(uint32_t index)
{
  if (sorted_count == Sorter_slots)
    panic("too much modules for module sorter");
  uint64_t start = module(index, false).start;
  // Behind every module that starts at or below this one: the first of equal starts stays
  // first.
  unsigned low = 0, high = sorted_count;
  while (low < high) {
    unsigned middle = (low + high) / 2;
    if (sorted_starts[middle] <= start)
      low = middle + 1;
    else
      high = middle;
  }
  memmove(&sorted_modules[low + 1], &sorted_modules[low],
          (sorted_count - low) * sizeof(sorted_modules[0]));
  memmove(&sorted_starts[low + 1], &sorted_starts[low],
          (sorted_count - low) * sizeof(sorted_starts[0]));
  sorted_modules[low] = static_cast<uint16_t>(index);
  sorted_starts[low] = start;
  ++sorted_count;
}

void Boot_modules_image_mode::move_modules(uint64_t target)
{
  uint32_t n = num_modules();
  remove_module_regions();
  Libc::printf("  Moving up to %d modules behind %lx\n", static_cast<int>(n), target);

  uint64_t total = 0;
  for (uint32_t i = 0; i < n; ++i) {
    Module_desc desc = module(i, true);
    total += round_up_page(desc.end - desc.start);
  }

  uint64_t block = mem_manager->find_free_ram(total, target, ~0ull, 12, ~0u);
  if (!block) {
    Libc::printf("fatal: could not find free RAM region for modules\n"
                 "       need %lx bytes above %lx\n",
                 total, target);
    ram_list.dump();
    regions_list.dump();
    loader_exit();
  }

  for (uint32_t i = 0; i < n; ++i)
    sorter_add(i);

  // Modules that start at or below their new place move up, highest first; the others
  // move down, lowest first, so no move overwrites a module that is still to be moved.
  uint64_t cursor = block;
  unsigned k = 0;
  for (; k < n; ++k) {
    Module_desc desc = module(sorted_modules[k], true);
    if (desc.start > cursor)
      break;
    cursor += round_up_page(desc.end - desc.start);
  }
  uint64_t top = cursor;
  for (unsigned j = k; j-- > 0;) {
    Module_desc desc = module(sorted_modules[j], true);
    top -= round_up_page(desc.end - desc.start);
    move_module(sorted_modules[j], top);
  }
  // A module that does not begin on a 4 KiB boundary may lie in the page that the one
  // before it fills with zeros at its new place, or where that one's bytes go. Such a run
  // of modules moves as a whole, highest first, so that no move meets a module that is
  // still to be moved. Modules on 4 KiB boundaries each form a run of their own.
  for (unsigned j = k; j < n;) {
    unsigned last = j;
    Module_desc first = module(sorted_modules[j], true);
    uint64_t end = cursor + round_up_page(first.end - first.start);
    while (last + 1 < n && end > module(sorted_modules[last + 1], true).start) {
      ++last;
      Module_desc desc = module(sorted_modules[last], true);
      end += round_up_page(desc.end - desc.start);
    }
    uint64_t place = end;
    for (unsigned i = last + 1; i-- > j;) {
      Module_desc desc = module(sorted_modules[i], true);
      place -= round_up_page(desc.end - desc.start);
      move_module(sorted_modules[i], place);
    }
    cursor = end;
    j = last + 1;
  }
}

void Boot_modules_image_mode::move_module(uint32_t index, uint64_t dest)
{
  Modinfo_module* record = module_record(index);
  uint64_t base = reinterpret_cast<uint64_t>(record);
  uint64_t src = base + static_cast<uint64_t>(record->data_offset);
  uint64_t size = record->size;

  if (src != dest) {
    uint8_t* from = reinterpret_cast<uint8_t*>(plat->phys_to_loader(src));
    uint8_t* to = reinterpret_cast<uint8_t*>(plat->phys_to_loader(dest));
    Libc::printf("  moving module %02d { %lx-%lx } -> { %lx-%lx } [%ld]\n", static_cast<int>(index),
                 src, src + size - 1, dest, dest + size - 1, static_cast<long>(size));

    Region target(dest, dest + size - 1);
    if (!ram_list.contains(target))
      panic("Panic: Would move outside of RAM");
    if (Region* used = regions_list.find(target)) {
      Libc::printf("ERROR: module target [%p-%p) overlaps\n", reinterpret_cast<void*>(dest),
                   reinterpret_cast<void*>(dest + size - 1));
      used->print();
      regions_list.dump();
      panic("cannot move module");
    }

    memmove(to, from, size);
    uint64_t fill_start = reinterpret_cast<uint64_t>(to) + size;
    memset(to + size, 0, round_up_page(fill_start) - fill_start);
  }

  regions_list.add(module_region(0, dest, size, Region::Root));
  record->data_offset = static_cast<int64_t>(dest - base);
}
