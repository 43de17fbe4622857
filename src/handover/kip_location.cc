/*
 * Finds kernel info pages in the loaded kernel and carries their strings from one page to another.
 * find_kip asks find_segment_of_class for the page segment and steps through it for the wanted
 * node; without such a segment it scans the Kern regions for the page magic. Addresses are checked
 * with loaded_kernel_holds before they are read, so the kernel has to be entered in the
 * used-regions list first.
 */
#include "handover/kip_location.h"

#include <string.h>

#include "base/panic.h"
#include "elf/elf.h"
#include "handover/kernel_pages.h"
#include "platform/kip_strings.h"
#include "libc/libc.h"
#include "memory/region.h"

namespace
{

struct Class_search : Elf_walk_state {
  uint32_t wanted;
  uint64_t address;
  uint64_t size;
};

// The downcast holds because find_segment_of_class passes a Class_search. It records the physical
// address and the size in memory, not the size in the file.
int match_class(Elf_walk_state* walk, uint64_t, uint64_t, uint64_t paddr, uint64_t, uint64_t memsz,
                uint64_t, uint32_t flags)
{
  Class_search* s = static_cast<Class_search*>(walk);
  if (segment_class(flags) != s->wanted)
    return 0;
  s->address = paddr;
  s->size = memsz;
  return 1;
}

[[noreturn]] void page_outside_kernel(Module_desc const& kernel, uint64_t page)
{
  panic("\nDamaged ELF image '%s': kernel info page at 0x%lx lies outside the loaded kernel",
        reinterpret_cast<char const*>(kernel.name), page);
}

vq_kernel_info_t* page_of_node(Module_desc const& kernel, uint64_t first, uint64_t size,
                               uint32_t node)
{
  // A candidate needs room for the structure, not for a full page: a segment of one page plus one
  // structure yields two candidates.
  for (uint64_t distance = 0;
       size >= sizeof(vq_kernel_info_t) && size - sizeof(vq_kernel_info_t) >= distance;
       distance += Kip_page_size) {
    vq_kernel_info_t* kip = reinterpret_cast<vq_kernel_info_t*>(first + distance);
    if (!loaded_kernel_holds(first + distance, sizeof(vq_kernel_info_t)))
      page_outside_kernel(kernel, first + distance);
    if (kip->node == node) {
      // The first check covers just the structure, enough to read the node; the page handed out
      // must be loaded in full, because descriptors and strings lie behind the structure.
      if (!loaded_kernel_holds(first + distance, Kip_page_size))
        page_outside_kernel(kernel, first + distance);
      Libc::printf("  found node %u kernel info page (via ELF) at %p\n", node,
                   static_cast<void*>(kip));
      return kip;
    }
  }
  return nullptr;
}

// Kernels without a page segment are searched for the page magic; this way knows
// nothing of nodes.
vq_kernel_info_t* scan_kernel_regions(Module_desc const& kernel)
{
  for (Region const* r = regions_list.begin(); r != regions_list.end(); ++r) {
    if (r->type() != Region::Kern)
      continue;
    // Pages are looked for on page boundaries, so a region that starts between two is entered at
    // the next one.
    for (uint64_t a = (r->begin() + Kip_page_size - 1) & ~uint64_t(Kip_page_size - 1); a < r->end();
         a += Kip_page_size) {
      uint32_t word;
      // Fails when fewer than four loaded bytes remain at the region's end; the scan then goes on
      // with the next region.
      if (!loaded_kernel_holds(a, sizeof(word)))
        break;
      memcpy(&word, reinterpret_cast<void const*>(a), sizeof(word));
      if (word == Kip_magic) {
        if (!loaded_kernel_holds(a, Kip_page_size))
          page_outside_kernel(kernel, a);
        Libc::printf("  found kernel info page at %lx\n", a);
        return reinterpret_cast<vq_kernel_info_t*>(a);
      }
    }
  }
  panic("could not find kernel info page, maybe your kernel is too old");
}

unsigned string_area_length(char const* area)
{
  char const* s = area;
  while (*s)
    s += strlen(s) + 1;
  return static_cast<unsigned>(s - area);
}

} // namespace

int find_segment_of_class(Module_desc const& module, uint32_t segment_class, uint64_t* address,
                          uint64_t* size)
{
  Class_search s;
  s.module = module;
  s.wanted = segment_class;
  // Callers get address 0 and size 0 when no segment matches.
  s.address = 0;
  s.size = 0;
  char const* message;
  int r = walk_elf_segments(match_class, &s, &message, nullptr);
  *address = s.address;
  *size = s.size;
  return r;
}

vq_kernel_info_t* find_kip(Module_desc const& kernel, uint64_t offset, uint32_t node)
{
  uint64_t address, size;
  if (find_segment_of_class(kernel, Segment_class_kip, &address, &size) == 1)
    return page_of_node(kernel, address + offset, size, node);
  // The regions already hold load addresses, so the offset is not needed here.
  return scan_kernel_regions(kernel);
}

void copy_kip_strings(vq_kernel_info_t const* source, vq_kernel_info_t* destination)
{
  unsigned area = kip_string_area(source);
  char const* from = kip_strings(source);
  // Both pages keep their strings at the same offset, so the area computed from the source also
  // serves the destination.
  destination->offset_version_strings = source->offset_version_strings;
  memcpy(reinterpret_cast<char*>(destination) + area, from, string_area_length(from));
}
