// A kernel image through everything the boot does with it: registration (with the
// relocation when it must move), loading into RAM, the kernel info pages and options
// records of two nodes, and the kernel info page's contents. The input is the module's
// bytes, kept in a heap buffer of their own size so that a read past the module is seen.
#include <stddef.h>
#include <string.h>

#include <vector>

#include "boot/startup.h"
#include "elf/elf.h"
#include "elf/elf_loader.h"
#include "fuzz_support.h"
#include "handover/init_kip.h"
#include "handover/kernel_options.h"
#include "handover/kernel_pages.h"
#include "handover/kip_location.h"
#include "memory/region.h"

namespace
{

char const kernel_name[] = "fuzz/kernel";
uint8_t const reloc_attribute[] = {0x80, 5, 1, 'r', 'e', 'l', 'o', 'c', '1', 0};

// The longest zero fill of a segment the loader makes in a run. Its fill writes zeros over
// RAM that is zero still: every run starts from zero RAM, and registration admits no two
// segments that overlap. So where a segment's whole fill lies in the RAM mapped here, the
// loader fills this much of it; the rest of the fill is zero already and could not fault.
// A fill of many MiB would otherwise cost more than the rest of the run many times over.
constexpr uint64_t Fill_window = 0x10000;

// A program header whose memory size the harness lowered for the load, and its own size.
struct Bounded_fill {
  uint64_t field; // offset of the memory size in the module
  uint64_t memsz;
};

bool in_mapped_ram(uint64_t first, uint64_t size)
{
  return first >= Fuzz::Ram_first && first <= Fuzz::Ram_last && size <= Fuzz::Ram_last - first + 1;
}

// Registration checked the ELF header, that the table lies in the module and that no
// segment's file size exceeds its memory size.
template <typename F> void for_each_load_header(std::vector<uint8_t> const& bytes, F const& body)
{
  Fuzz::for_each_load_header(bytes.data(), bytes.size(), body);
}

std::vector<Bounded_fill> bound_zero_fills(std::vector<uint8_t>& bytes, uint64_t offset)
{
  std::vector<Bounded_fill> bounded;
  for_each_load_header(bytes, [&](uint64_t at, Elf64_program_header const& ph) {
    if (ph.memsz - ph.filesz <= Fill_window || !in_mapped_ram(ph.paddr + offset, ph.memsz))
      return;
    uint64_t field = at + offsetof(Elf64_program_header, memsz);
    bounded.push_back({field, ph.memsz});
    uint64_t memsz = ph.filesz + Fill_window;
    memcpy(bytes.data() + field, &memsz, sizeof(memsz));
  });
  return bounded;
}

// Gives the module its own memory sizes back, in its bytes and in the copies the load made
// of them where a segment's file bytes hold its program header table.
void restore_zero_fills(std::vector<uint8_t>& bytes, uint64_t offset,
                        std::vector<Bounded_fill> const& bounded)
{
  for (Bounded_fill const& b : bounded)
    memcpy(bytes.data() + b.field, &b.memsz, sizeof(b.memsz));
  for_each_load_header(bytes, [&](uint64_t, Elf64_program_header const& ph) {
    for (Bounded_fill const& b : bounded) {
      uint64_t first = b.field > ph.offset ? b.field : ph.offset;
      uint64_t end = b.field + sizeof(b.memsz);
      if (end > ph.offset + ph.filesz)
        end = ph.offset + ph.filesz;
      if (first < end)
        memcpy(reinterpret_cast<void*>(ph.paddr + offset + (first - ph.offset)),
               bytes.data() + first, end - first);
    }
  });
}

void set_up_node(Module_desc const& kernel, uint64_t offset, vq_kernel_info_t* first, uint32_t node,
                 boot_info_t* info)
{
  vq_kernel_info_t* kip = node == 0 ? first : find_kip(kernel, offset, node);
  if (!kip)
    return;
  if (kip != first)
    copy_kip_strings(first, kip);
  check_kip_strings(kip, node);
  plat->setup_kernel_config(kip);
  uint8_t* options = find_kernel_options(kernel, offset, node, kip);
  check_kernel_options(options);
  apply_kernel_options("fuzz/kernel -wait -kmemsize=64 -kmo_cmd=go", options);
  fill_feature_placeholders(kip, "abc");
  init_kip(kip, info, nullptr, &ram_list, &regions_list);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  if (size == 0)
    return 0;
  std::vector<uint8_t> bytes(data + 1, data + size);
  // The first byte chooses whether the module asks to be relocated.
  bool reloc = data[0] & 1;
  Fuzz::begin_run();
  Fuzz::run([&] {
    uint64_t start = reinterpret_cast<uint64_t>(bytes.data());
    Module_desc kernel{start, start + bytes.size(), reinterpret_cast<uint64_t>(kernel_name),
                       reloc ? reinterpret_cast<uint64_t>(reloc_attribute) : 0};
    uint64_t offset;
    register_elf_image(kernel, Region::Kern, &offset, 0, 0x200000);
    boot_info_t info{};
    std::vector<Bounded_fill> bounded = bound_zero_fills(bytes, offset);
    info.kernel_entry = load_elf_image(kernel, "[KERNEL]", offset);
    restore_zero_fills(bytes, offset, bounded);
    vq_kernel_info_t* first = find_kip(kernel, offset, 0);
    if (!first)
      return;
    for (uint32_t node = 0; node < 2; ++node)
      set_up_node(kernel, offset, first, node, &info);
  });
  return 0;
}
