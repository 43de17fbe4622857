#include "sim_common.h"

#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iterator>

#include "boot/options.h"
#include "env/board_ram.h"
#include "env/host_load.h"
#include "env/pe_image.h"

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
  std::vector<Host_ram::Range> ram = board_ram(o.platform, o.prr);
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
