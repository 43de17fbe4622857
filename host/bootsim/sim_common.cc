#include "sim_common.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "boot/options.h"
#include "env/board_ram.h"
#include "env/host_load.h"
#include "env/pe_image.h"

namespace
{

// What the guarded firmware memory is filled with.
constexpr uint8_t Guard_byte = 0x5a;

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
  std::vector<Host_ram::Range> ram = board_ram(o.platform, o.prr, firmware_layout_of(o).ram_last);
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

Firmware_layout::Layout firmware_layout_of(Sim_options const& o)
{
  std::string name = o.firmware.empty() ? Firmware_layout::default_name(o.platform) : o.firmware;
  return Firmware_layout::parse(o.platform, name);
}

uint64_t load_address_for(Sim_options const& o, std::vector<uint8_t> const& file)
{
  uint64_t size = Pe::memory_image(file).size();
  uint64_t alignment = Pe::read_layout(file).optional.section_alignment;
  Host_ram::Range bank = board_ram(o.platform, o.prr, firmware_layout_of(o).ram_last).front();
  uint64_t address = Firmware_layout::load_address(firmware_layout_of(o), bank, size, alignment);
  if (!address) {
    char text[160];
    snprintf(text, sizeof(text),
             "the image (%#llx bytes) does not fit into the first RAM bank [%#llx, %#llx] beside "
             "the firmware",
             static_cast<unsigned long long>(size), static_cast<unsigned long long>(bank.first),
             static_cast<unsigned long long>(bank.last));
    throw Pe::Error(text);
  }
  return address;
}

Firmware_guard::Firmware_guard(std::vector<Host_ram::Range> ranges, Write const& write)
    : _ranges(std::move(ranges))
{
  for (Host_ram::Range const& r : _ranges)
    write(r.first, std::vector<uint8_t>(r.last - r.first + 1, Guard_byte));
}

int Firmware_guard::checked(int status, Read const& read) const
{
  for (Host_ram::Range const& r : _ranges) {
    std::vector<uint8_t> bytes = read(r.first, r.last - r.first + 1);
    auto changed =
        std::find_if(bytes.begin(), bytes.end(), [](uint8_t b) { return b != Guard_byte; });
    if (changed == bytes.end())
      continue;
    auto last =
        std::find_if(bytes.rbegin(), bytes.rend(), [](uint8_t b) { return b != Guard_byte; });
    fprintf(stderr,
            "bootsim: the loader wrote firmware memory [%#llx, %#llx], within [%#llx, %#llx]\n",
            static_cast<unsigned long long>(r.first + (changed - bytes.begin())),
            static_cast<unsigned long long>(r.last - (last - bytes.rbegin())),
            static_cast<unsigned long long>(r.first), static_cast<unsigned long long>(r.last));
    return Sim_error;
  }
  return status;
}
