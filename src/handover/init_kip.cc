/*
 * Completes a node's kernel info page once the entry points in boot_info are known. init_kip
 * checks the kernel's version and the room on the page, then writes the memory descriptors as one
 * unbroken run, RAM ahead of used ranges, and last the module block pointer, the entry points and
 * the platform name. Counting and writing both go through used_descriptor_type, so the room that
 * is checked is the room that gets filled. Region ends are inclusive here: end() is a region's
 * last byte.
 */
#include "handover/init_kip.h"

#include <string.h>

#include "base/panic.h"
#include "libc/libc.h"
#include "memory/region.h"
#include "platform/platform_arm.h"

namespace
{

constexpr unsigned Descriptor_size = sizeof(vq_mem_desc_t);

// The descriptor type of a used region; 0 for the types the kernel is not told about.
uint64_t used_descriptor_type(Region const& r)
{
  switch (r.type()) {
  case Region::Kern:
    return Mem_desc_kernel;
  case Region::Pager0:
    return Mem_desc_pager0;
  case Region::Info:
    return Mem_desc_info;
  case Region::Root:
    return Mem_desc_root;
  case Region::Arch:
    return Mem_desc_arch;
  default:
    return 0;
  }
}

// Kern and Pager0 regions are described without their sub-type.
uint64_t used_sub_type(Region const& r)
{
  return r.type() == Region::Kern || r.type() == Region::Pager0
             ? 0
             : (r.sub_type() & Mem_desc_sub_type_mask);
}

// memcpy makes no demand on the alignment of the descriptor offset, which comes from the kernel's
// page.
void store_descriptor(uint8_t* where, uint64_t first, uint64_t last)
{
  memcpy(where, &first, 8);
  memcpy(where + 8, &last, 8);
}

// Has to count the same regions that write_used_descriptors writes; a lower count would let the
// writer run past the page.
unsigned described_regions(Region_list const* ram, Region_list const* regions)
{
  unsigned n = static_cast<unsigned>(ram->end() - ram->begin());
  for (Region const* r = regions->begin(); r != regions->end(); ++r)
    if (used_descriptor_type(*r))
      ++n;
  return n;
}

void check_descriptor_room(vq_uint32_t offset, unsigned count)
{
  // An offset at or behind the page's end leaves no room; without this test the unsigned
  // subtraction would wrap to a huge one.
  unsigned room = offset < Kip_page_size ? (Kip_page_size - offset) / Descriptor_size : 0;
  if (count > room)
    panic("Too many memory descriptors for the kernel info page: %u needed, room for %u", count,
          room);
}

// RAM is shrunk inwards and used ranges are widened outwards, so that the kernel never
// takes a partial KiB for free memory.
uint8_t* write_ram_descriptors(uint8_t* md, Region_list const* ram)
{
  for (Region const* r = ram->begin(); r != ram->end(); ++r, md += Descriptor_size) {
    // With a KiB mask of 0x3ff, RAM from 0x1200 to 0x2dff is described as 0x1400 to 0x2bff. The
    // low bits cleared by the rounding carry the type.
    uint64_t first = (r->begin() + Mem_desc_kib_mask) & ~Mem_desc_kib_mask;
    // For a region that ends at the top of the address space the sum wraps to 0, and the
    // subtraction turns it back into all ones.
    uint64_t last = ((r->end() + 1) & ~Mem_desc_kib_mask) - 1;
    store_descriptor(md, first | Mem_desc_ram, last);
  }
  return md;
}

void write_used_descriptors(uint8_t* md, Region_list const* regions)
{
  for (Region const* r = regions->begin(); r != regions->end(); ++r) {
    uint64_t type = used_descriptor_type(*r);
    if (!type)
      continue;
    uint64_t first = (r->begin() & ~Mem_desc_kib_mask) |
                     (static_cast<uint64_t>(r->kip_flag()) << Mem_desc_flag_shift) |
                     (used_sub_type(*r) << Mem_desc_sub_type_shift) | type;
    // The opposite rounding: a used range from 0x1200 to 0x2dff is described as 0x1000 to 0x2fff.
    store_descriptor(md, first, r->end() | Mem_desc_kib_mask);
    md += Descriptor_size;
  }
}

} // namespace

void init_kip(vq_kernel_info_t* kip, boot_info_t* boot_info, vqutil_vqmod_info* mbi,
              Region_list* ram, Region_list* regions)
{
  if ((kip->version & Kip_version_mask) != Kip_version_value)
    panic("cannot load kernels other than Morvik");
  // Descriptors that began inside the structure would overwrite the page's fixed fields.
  LOADER_ASSERT(kip->mem_descs >= sizeof(*kip), Site::Descriptors_behind_page);
  check_descriptor_room(kip->mem_descs, described_regions(ram, regions));
  uint8_t* md = reinterpret_cast<uint8_t*>(kip) + kip->mem_descs;
  write_used_descriptors(write_ram_descriptors(md, ram), regions);

  kip->user_ptr = reinterpret_cast<vq_uint64_t>(mbi);
  kip->sigma0_ip = boot_info->pager0_entry;
  Libc::printf("  Pager0 config    node: %d   ip:%08lx\n", kip->node, boot_info->pager0_entry);
  kip->root_ip = boot_info->roottask_entry;
  Libc::printf("  Roottask config  node: %d   ip:%08lx\n", kip->node, boot_info->roottask_entry);

  strncpy(kip->platform_name, plat->platform_name(), sizeof(kip->platform_name) - 1);
  // strncpy leaves out the terminator when the name fills the space it is given.
  kip->platform_name[sizeof(kip->platform_name) - 1] = 0;
}
