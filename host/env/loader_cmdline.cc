/*
 * Finds the command line stored inside a loader image and turns its RAM definitions into address
 * ranges. The image info record leads to the Modinfo header and that header to the line; only the
 * record must lie in the bytes at hand, since the rest comes through the caller's reader.
 */
#include "env/loader_cmdline.h"

#include <string.h>

#include <algorithm>

#include "base/options.h"
#include "env/host_load.h"
#include "modules/image_format.h"

std::string loader_cmdline_through(uint8_t* known, uint64_t known_size, Image_bytes const& read)
{
  // Read in pieces: a line without its NUL runs to the image's end.
  constexpr uint64_t Piece = 4096;
  Image_info* info = find_image_info(known, known_size);
  if (!info || !info->processed)
    return "";
  std::vector<uint8_t> bytes = read(info->header_offset, sizeof(Modinfo_header));
  if (bytes.size() != sizeof(Modinfo_header))
    return "";
  Modinfo_header header;
  memcpy(&header, bytes.data(), sizeof(header));
  std::string line;
  // The line's offset counts from the Modinfo header, not from the start of the image.
  for (uint64_t at = info->header_offset + header.loader_cmdline_offset;; at += Piece) {
    std::vector<uint8_t> piece = read(at, Piece);
    auto end = std::find(piece.begin(), piece.end(), 0);
    line.append(piece.begin(), end);
    if (end != piece.end() || piece.size() < Piece)
      return line;
  }
}

std::string loader_cmdline_of(uint8_t* image, uint64_t size)
{
  return loader_cmdline_through(image, size, [&](uint64_t at, uint64_t n) {
    // Checked first, because size - at would wrap for an offset beyond the end.
    if (at > size)
      return std::vector<uint8_t>();
    return std::vector<uint8_t>(image + at, image + at + std::min(n, size - at));
  });
}

std::vector<Host_ram::Range> ram_definitions(std::string const& cmdline)
{
  std::vector<Host_ram::Range> ram;
  for (char const* v = read_loader_options(cmdline.c_str()).ram_definitions; v;
       v = next_ram_definition(v)) {
    unsigned long long size, offset;
    char const* end;
    // Ranges include their last byte, so 0x1000 bytes at 0x80000000 end at 0x80000fff. A
    // definition that wraps past the top of the address space is dropped.
    if (parse_ram_definition(v, &size, &offset, &end) && offset + (size - 1) >= offset)
      ram.push_back({offset, offset + size - 1});
  }
  return ram;
}
