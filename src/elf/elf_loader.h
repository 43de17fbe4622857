#pragma once
#include <stdint.h>

#include "elf/elf.h"
#include "memory/region.h"
#include "modules/image_format.h"

// What the scan pass of a registration learns about an image's loadable segments.
struct Elf_scan_state : Elf_walk_state {
  uint64_t lowest;
  uint64_t highest;
  uint64_t largest_align;
  bool has_dynamic;
  bool must_move;
};

// What the register and load passes carry.
struct Elf_load_state : Elf_walk_state {
  uint32_t region_type;
  uint64_t offset;
};

// Enters the image's loadable segments in the used-regions list, moved by a load offset
// when they cannot stay where they are linked and the image can be relocated.
void register_elf_image(Module_desc const& module, Region::Type type, uint64_t* offset,
                        uint32_t node, uint64_t min_align);

// Copies the segments to their registered places and returns the moved entry point.
uint64_t load_elf_image(Module_desc const& module, char const* label, uint64_t offset);

// The first used region overlapping `range`, ignoring module files and the regions of
// type Boot with sub-type 5. Null when there is none.
Region* find_conflict(Region const& range);

// The loader's own image, from its load address to the end of its zero-initialised data.
Region bootstrap_region();

// Copies segment bytes: in 64-byte blocks, words and bytes when both ends are 8-aligned.
void copy_segment(void* destination, void const* source, uint64_t size);
