#include "sim_common.h"

#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iterator>

#include "boot/options.h"
#include "env/host_load.h"
#include "env/pe_image.h"

namespace
{

// QEMU's virt board with the 2 GiB that scripts/qemu-boot gives it. The loader takes only
// the part from 0x48000000 on as its RAM; the firmware keeps the part below and loads the
// image near the top, where bootsim must be able to load it too.
constexpr Host_ram::Range Qemu_virt_ram = {0x40000000, 0xbfffffff};

std::vector<Host_ram::Range> board_ram(Sim_options const& o)
{
  if (o.platform == "qemu-virt")
    return {Qemu_virt_ram};
  if (o.platform != "rcar3")
    return {Host_ram::Bank_1};
  std::vector<Host_ram::Range> ram = {Host_ram::Bank_1, Host_ram::Bank_2};
  if (((o.prr >> 8) & 0xff) == 0x4f)
    ram.insert(ram.end(), {Host_ram::Bank_3, Host_ram::Bank_4});
  return ram;
}

} // namespace

std::vector<uint8_t> read_file(std::string const& path)
{
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw Pe::Error("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string loader_cmdline_of(std::vector<uint8_t>& image)
{
  Image_info* info = find_image_info(image.data(), image.size());
  if (!info || !info->processed || info->header_offset + sizeof(Modinfo_header) > image.size())
    return "";
  Modinfo_header header;
  memcpy(&header, image.data() + info->header_offset, sizeof(header));
  std::string line;
  for (uint64_t at = info->header_offset + header.loader_cmdline_offset;
       at < image.size() && image[at]; ++at)
    line += static_cast<char>(image[at]);
  return line;
}

std::vector<Host_ram::Range> ram_of(Sim_options const& o, std::string const& cmdline)
{
  std::vector<Host_ram::Range> ram = board_ram(o);
  for (char const* p = find_option(cmdline.c_str(), "-mem="); p; p = find_option(p + 5, "-mem=")) {
    unsigned long long size, offset;
    char const* end;
    if (parse_size(p + 5, &size, &end) || !size || *end != '@' ||
        parse_size(end + 1, &offset, &end) || offset + (size - 1) < offset)
      continue;
    ram.push_back({offset, offset + size - 1});
  }
  return ram;
}

void firmware_console(char16_t c)
{
  static bool line_start = true;
  if (line_start)
    fputs("[firmware] ", stderr);
  fputc(c < 0x100 ? static_cast<int>(c) : '?', stderr);
  line_start = c == '\n';
}

std::string run_description(Sim_options const& o)
{
  char text[160];
  if (o.platform == "rcar3")
    snprintf(text, sizeof(text), "%s, product register 0x%08x, EL%u, image %s loaded at 0x%llx",
             o.platform.c_str(), o.prr, o.el, o.image.c_str(),
             static_cast<unsigned long long>(o.load_address));
  else
    snprintf(text, sizeof(text), "%s, EL%u, image %s loaded at 0x%llx", o.platform.c_str(), o.el,
             o.image.c_str(), static_cast<unsigned long long>(o.load_address));
  return text;
}
