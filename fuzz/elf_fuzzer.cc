// A kernel image through everything the boot does with it: registration (with the
// relocation when it must move), loading into RAM, the kernel info pages and options
// records of two nodes, and the kernel info page's contents. The input is the module's
// bytes, kept in a heap buffer of their own size so that a read past the module is seen.
#include <vector>

#include "boot/startup.h"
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
    info.kernel_entry = load_elf_image(kernel, "[KERNEL]", offset);
    vq_kernel_info_t* first = find_kip(kernel, offset, 0);
    if (!first)
      return;
    for (uint32_t node = 0; node < 2; ++node)
      set_up_node(kernel, offset, first, node, &info);
  });
  return 0;
}
