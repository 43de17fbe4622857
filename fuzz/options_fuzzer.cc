// The two command lines: the loader's options as the boot sequence looks for and reads
// them, and the kernel options written into an options record and a kernel info page's
// feature placeholders. The input is the command line.
#include <string.h>

#include <string>
#include <vector>

#include "base/options.h"
#include "boot/startup.h"
#include "fuzz_support.h"
#include "handover/kernel_options.h"
#include "handover/kernel_pages.h"
#include "kernel_info_page.h"
#include "kernel_options_page.h"

namespace
{

void read_ram_definitions(char const* first)
{
  for (char const* v = first; v; v = next_ram_definition(v)) {
    unsigned long long size, offset;
    char const* end;
    parse_ram_definition(v, &size, &offset, &end);
  }
}

// A page with the fixture kernel's string area: a version, a placeholder, a feature.
std::vector<uint8_t> kernel_info_page()
{
  std::vector<uint8_t> page(Kip_page_size);
  vq_kernel_info_t* kip = reinterpret_cast<vq_kernel_info_t*>(page.data());
  kip->offset_version_strings = 0xe0;
  static char const strings[] = "release 2\0utest_opts=XXXXXXXX\0feat\0";
  memcpy(page.data() + 0xe00, strings, sizeof(strings));
  return page;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  std::string cmdline(reinterpret_cast<char const*>(data), size);
  Fuzz::begin_run();
  Fuzz::run([&] {
    char const* line = cmdline.c_str();
    read_ram_definitions(read_loader_options(line).ram_definitions);
    print_short_cmdline(line, "[KERNEL]");

    std::vector<uint8_t> record(sizeof(vq_kernel_options_t));
    apply_kernel_options(line, record.data());
    std::vector<uint8_t> page = kernel_info_page();
    if (char const* value = option_value(line, "-utest_opts=", Option_match::Word_start))
      fill_feature_placeholders(reinterpret_cast<vq_kernel_info_t*>(page.data()), value);
  });
  return 0;
}
