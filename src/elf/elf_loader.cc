/*
 * Places ELF modules in RAM in two phases. register_elf_image scans the program headers, decides
 * whether the image has to move, and reserves a region for each loadable segment. load_elf_image
 * later copies the segments there, clears their tails and gives up the module's file range. Both
 * phases hand callbacks to walk_elf_segments, with a state that begins with Elf_walk_state so that
 * the callback can cast it back. The caller carries the offset from the first phase to the second;
 * a different one would send the copy outside the reserved regions.
 */
#include "elf/elf_loader.h"

#include <string.h>

#include "base/options.h"
#include "base/pages.h"
#include "base/panic.h"
#include "efi/firmware_pieces.h"
#include "libc/libc.h"
#include "modules/attributes.h"
#include "modules/boot_modules.h"
#include "modules/image_info.h"
#include "platform/platform_arm.h"

namespace
{

constexpr uint64_t Default_alignment = 0x200000;
constexpr uint8_t Root_sub_type = 7;
constexpr uint8_t Ignored_boot_sub_type = 5;

char const* module_name(Module_desc const& module)
{
  return reinterpret_cast<char const*>(module.name);
}

char const* region_name(Module_desc const& module)
{
  return module.name ? module_name(module) : ".[Unknown]";
}

char const* shown_name(Module_desc const& module)
{
  return module.name ? module_name(module) : "[Unknown]";
}

uint64_t module_size(Module_desc const& module)
{
  return module.end - module.start;
}

// A "reloc" attribute with an empty value does not count as a request.
bool reloc_requested(Module_desc const& module)
{
  if (!module.attrs)
    return false;
  uint8_t const* reloc = attr_find(reinterpret_cast<uint8_t const*>(module.attrs), "reloc", 5);
  return reloc && attr_value_len(reloc) != 0;
}

// The walk trusts the image's offsets; these checks keep a damaged image from making the
// loader read past its module or write outside the ranges it registers.
[[noreturn]] void damaged(Module_desc const& module, char const* fault)
{
  panic("\nDamaged ELF image '%s': %s", shown_name(module), fault);
}

// A range of no bytes reads nothing, wherever its offset points: linkers and strip tools
// leave such offsets behind.
bool inside_module(Module_desc const& module, uint64_t offset, uint64_t size)
{
  // The size is compared with what remains behind the offset, since offset + size could wrap. In a
  // module of 0x1000 bytes, offset 0xf00 leaves 0x100, so a size of 0x200 is rejected.
  return !size || (offset <= module_size(module) && size <= module_size(module) - offset);
}

void check_program_header_table(Module_desc const& module)
{
  Elf64_header const* eh = reinterpret_cast<Elf64_header const*>(module.start);
  if (eh->phnum && eh->phentsize < sizeof(Elf64_program_header))
    damaged(module, "program header entries are too small");
  // Widened first, so the product of the two 16-bit fields is computed in 64 bits.
  uint64_t table = static_cast<uint64_t>(eh->phnum) * eh->phentsize;
  if (!inside_module(module, eh->phoff, table))
    damaged(module, "program header table lies outside the module");
}

void check_segment(Module_desc const& module, uint64_t offset, uint64_t filesz, uint64_t paddr,
                   uint64_t memsz)
{
  if (!inside_module(module, offset, filesz))
    damaged(module, "segment file range lies outside the module");
  if (filesz > memsz)
    damaged(module, "segment file size exceeds its memory size");
  if (passes_top(paddr, memsz))
    damaged(module, "segment address range wraps");
}

bool is_loadable(uint64_t memsz, uint32_t flags)
{
  return memsz && (flags & Segment_loadable);
}

// Gathers the address span, the largest alignment and the reasons to move over all segments.
// Addresses are the linked physical ones, and `highest` is the last byte, not one past it.
int scan_segment(Elf_walk_state* walk, uint64_t offset, uint64_t filesz, uint64_t paddr, uint64_t,
                 uint64_t memsz, uint64_t align, uint32_t flags)
{
  Elf_scan_state* s = static_cast<Elf_scan_state*>(walk);
  if (!memsz)
    return 0;
  // Noted before the loadable test, because a dynamic segment need not carry the loadable flag
  // itself.
  if (segment_class(flags) == Segment_class_dynamic)
    s->has_dynamic = true;
  if (!(flags & Segment_loadable))
    return 0;
  check_segment(s->module, offset, filesz, paddr, memsz);
  uint64_t last = paddr + memsz - 1;
  if (paddr < s->lowest)
    s->lowest = paddr;
  if (last > s->highest)
    s->highest = last;
  if (align > s->largest_align)
    s->largest_align = align;
  // One segment that is outside RAM or on a reserved range is enough to move the whole image, as
  // all segments share one offset.
  Region range(paddr, last);
  if (!ram_list.contains(range) || find_conflict(range))
    s->must_move = true;
  return 0;
}

// The value must not be 0, for which __builtin_clzll is undefined. 0x200000 gives 21.
unsigned highest_bit(uint64_t value)
{
  return 63 - __builtin_clzll(value);
}

// The span is widened down to an aligned base, so that the move keeps every address's position
// within the alignment. With lowest 0x40201000, highest 0x40280fff, largest_align 0x1000 and
// min_align 0x200000, align becomes 0x200000, base 0x40200000 and size 0x81000; a target of
// 0x48000000 then gives the offset 0x7e00000. A target below the base gives a wrapped offset,
// which adding it to an address undoes.
uint64_t relocation_offset(Elf_scan_state const& s, uint32_t node, uint64_t min_align)
{
  uint64_t align = s.largest_align < min_align ? Default_alignment : s.largest_align;
  uint64_t base = s.lowest - s.lowest % align;
  uint64_t size = s.highest + 1 - base;
  uint64_t target = mem_manager->find_free_ram(size, 0, ~0ull, highest_bit(align), node);
  if (!target)
    panic("Not enough free memory to load binary");
  return target - base;
}

Elf_scan_state scan_elf_image(Module_desc const& module)
{
  Elf_scan_state s;
  s.module = module;
  // These start values are inverted: without a loadable segment, lowest stays above highest and
  // register_elf_image does not relocate.
  s.lowest = ~0ull;
  s.highest = 0;
  s.largest_align = 1;
  s.has_dynamic = false;
  s.must_move = reloc_requested(module);
  // The header and its table are checked before the walk reads them, so the walk finds
  // nothing left to reject.
  if (char const* error = elf_header_error(module))
    panic("\nCould not gather load section infos (%s)", error);
  check_program_header_table(module);
  char const* message;
  walk_elf_segments(scan_segment, &s, &message, nullptr);
  return s;
}

[[noreturn]] void report_overlap(Region const& region, Region const& conflict)
{
  Libc::printf("  New region for list %s:\t", regions_list.name());
  region.print();
  Libc::printf("  overlaps with:         \t");
  conflict.print();
  regions_list.dump();
  panic("region overlap");
}

[[noreturn]] void report_firmware_overlap(Module_desc const& module, Region const& segment,
                                          Region const& firmware)
{
  // A refused piece is also firmware memory, so it is looked up first to report the firmware's
  // status along with it.
  if (Firmware_refusal const* refusal = firmware_refusal(segment))
    panic("Segment [%llx, %llx] of '%s' lies in RAM the firmware refused to hand over "
          "[%llx, %llx] (status %#lx)",
          segment.begin(), segment.end(), shown_name(module), refusal->piece.begin(),
          refusal->piece.end(), static_cast<unsigned long>(refusal->status));
  panic("Segment [%llx, %llx] of '%s' would overwrite firmware memory [%llx, %llx]",
        segment.begin(), segment.end(), shown_name(module), firmware.begin(), firmware.end());
}

// Reserves the segment's final range, its zero-filled tail included. The conflict check comes
// before the add, so an overlap is reported with both regions and ends the boot. An image that
// cannot move ends here too when its linked place is taken.
int register_segment(Elf_walk_state* walk, uint64_t, uint64_t, uint64_t paddr, uint64_t,
                     uint64_t memsz, uint64_t, uint32_t flags)
{
  Elf_load_state* s = static_cast<Elf_load_state*>(walk);
  if (!is_loadable(memsz, flags))
    return 0;
  Region::Type type = static_cast<Region::Type>(s->region_type);
  Region region =
      Region::start_size(paddr + s->offset, memsz, region_name(s->module), type,
                         type == Region::Root ? Root_sub_type : 0, type != Region::Kern);
  if (Region* conflict = find_conflict(region)) {
    if (conflict->name() == firmware_region_name)
      report_firmware_overlap(s->module, region, *conflict);
    report_overlap(region, *conflict);
  }
  regions_list.add(region, true);
  return 0;
}

[[noreturn]] void report_outside_ram(uint64_t destination, uint64_t memsz)
{
  Libc::printf("To be loaded binary region is out of memory region.\n");
  Libc::printf(" Binary region: %lx - %lx\n", destination, destination + memsz);
  dump_ram(false);
  panic("Binary outside memory");
}

int load_segment(Elf_walk_state* walk, uint64_t offset, uint64_t filesz, uint64_t paddr, uint64_t,
                 uint64_t memsz, uint64_t, uint32_t flags)
{
  Elf_load_state* s = static_cast<Elf_load_state*>(walk);
  if (!is_loadable(memsz, flags))
    return 0;
  uint64_t destination = paddr + s->offset;
  // Checked before the first byte is written, since the copy goes straight to physical addresses.
  if (!ram_list.contains(Region(destination, destination + memsz - 1)))
    report_outside_ram(destination, memsz);
  uint8_t* to = reinterpret_cast<uint8_t*>(destination);
  copy_segment(to, reinterpret_cast<void const*>(s->module.start + offset), filesz);
  // The file holds only the first filesz bytes; the rest must read as zero. With filesz 0x300 and
  // memsz 0x1000, 0xd00 bytes are cleared.
  if (filesz < memsz)
    memset(to + filesz, 0, memsz - filesz);
  // Looks up the region that register_segment entered, by the segment's first byte.
  Region* region = regions_list.find(Region(destination, destination));
  if (!region) {
    Libc::printf("could not find %lx\n", destination);
    regions_list.dump();
    panic("Oops: region for module not found\n");
  }
  region->name(region_name(s->module));
  return 0;
}

void print_loading_line(Module_desc const& module, char const* label, uint64_t offset)
{
  Libc::printf("  Loading ");
  print_short_cmdline(module_name(module), label);
  if (offset) {
    // A move downwards is a wrapped unsigned value: 0xffffffffffe00000 prints as -0x200000.
    int64_t signed_offset = static_cast<int64_t>(offset);
    bool up = signed_offset > 0;
    Libc::printf(" (offset %c0x%lx)", up ? '+' : '-', up ? offset : 0 - offset);
  }
  Libc::printf("\n");
}

void release_module_file(Module_desc const& module)
{
  // The whole last page is given up if the list allows it, otherwise just the file's own bytes.
  // The end is exclusive, hence the - 1.
  if (!regions_list.sub(Region(module.start, page_last(module.end - 1))))
    regions_list.sub(Region(module.start, module.end - 1));
}

} // namespace

// Returns the first region in list order that overlaps the range. Module files and Boot regions of
// the ignored sub-type are passed over, so null does not mean that nothing is registered there.
Region* find_conflict(Region const& range)
{
  for (Region* r = regions_list.begin(); r != regions_list.end(); ++r) {
    if (r->name() == module_region_name)
      continue;
    if (r->type() == Region::Boot && r->sub_type() == Ignored_boot_sub_type)
      continue;
    if (r->overlaps(range))
      return r;
  }
  return nullptr;
}

void register_elf_image(Module_desc const& module, Region::Type type, uint64_t* offset,
                        uint32_t node, uint64_t min_align)
{
  Libc::printf("  Scanning %s\n", shown_name(module));
  Elf_scan_state scan = scan_elf_image(module);
  // Only an image with a dynamic segment is moved. Any other keeps offset 0 even if it should
  // move, and register_segment then stops the boot if its place is taken.
  bool relocate = scan.must_move && scan.has_dynamic && scan.lowest < scan.highest;
  *offset = relocate ? relocation_offset(scan, node, min_align) : 0;

  Elf_load_state s;
  s.module = module;
  s.region_type = type;
  s.offset = *offset;
  char const* message;
  if (walk_elf_segments(register_segment, &s, &message, nullptr) < 0)
    panic("\n\nThis is an invalid binary, fix it (%s).", message);
}

uint64_t load_elf_image(Module_desc const& module, char const* label, uint64_t offset)
{
  print_loading_line(module, label, offset);
  Elf_load_state s;
  s.module = module;
  // load_segment does not read the type; the regions already carry theirs from registration.
  s.region_type = Region::Gap;
  s.offset = offset;
  char const* message;
  uint64_t entry = 0;
  if (walk_elf_segments(load_segment, &s, &message, &entry) < 0)
    panic("Can't load module (%s)\n", message);
  // Only now may the file's range go: the walk reads the headers and the segment bytes from it
  // until the last callback returns.
  release_module_file(module);
  return entry + offset;
}

// The image's end is exclusive, so the region's last byte is one below it.
Region bootstrap_region()
{
  uint64_t first = plat->loader_to_phys(loader_load_address());
  uint64_t end = plat->loader_to_phys(loader_image_info()->loader_end);
  return Region(first, end - 1, ".bootstrap", Region::Boot);
}

// Copies 64-byte blocks, then words, then bytes: 150 bytes go as two blocks, two words and six
// bytes. The ranges must not overlap, as memcpy requires.
void copy_segment(void* destination, void const* source, uint64_t size)
{
  // ORing the addresses tests both at once: a low bit set in either one rules out the 8-byte
  // accesses below.
  if ((reinterpret_cast<uintptr_t>(destination) | reinterpret_cast<uintptr_t>(source)) & 7) {
    memcpy(destination, source, size);
    return;
  }
  uint64_t* to = static_cast<uint64_t*>(destination);
  uint64_t const* from = static_cast<uint64_t const*>(source);
  // All eight words are loaded before any is stored, so the compiler pairs them into the
  // widest moves it has (two-register loads and stores on the board, vector moves on the
  // host); a word-by-word loop stays one load and one store per word. The test at the
  // bottom keeps the loop at one branch per block when optimising for size.
  if (uint64_t blocks = size / 64) {
    do {
      uint64_t w0 = from[0], w1 = from[1], w2 = from[2], w3 = from[3];
      uint64_t w4 = from[4], w5 = from[5], w6 = from[6], w7 = from[7];
      to[0] = w0, to[1] = w1, to[2] = w2, to[3] = w3;
      to[4] = w4, to[5] = w5, to[6] = w6, to[7] = w7;
      to += 8, from += 8;
    } while (--blocks);
  }
  size %= 64;
  for (; size >= 8; size -= 8)
    *to++ = *from++;
  uint8_t* to_byte = reinterpret_cast<uint8_t*>(to);
  uint8_t const* from_byte = reinterpret_cast<uint8_t const*>(from);
  while (size--)
    *to_byte++ = *from_byte++;
}
