// The loader a packed image was made from: packing appends one section and fills a few
// header fields and the image info record, and each of them can be taken back.
#include <string.h>

#include <algorithm>

#include "bootimage.h"
#include "env/pe_image.h"
#include "modules/image_format.h"

namespace Bootimage
{

namespace
{

constexpr char Modules_section[8] = {'.', 'm', 'o', 'd', 'u', 'l', 'e', 's'};

uint64_t round_up(uint64_t value, uint64_t align)
{
  return align ? (value + align - 1) / align * align : value;
}

template <typename T> void store(std::vector<uint8_t>& out, uint64_t offset, T const& value)
{
  memcpy(out.data() + offset, &value, sizeof(T));
}

// The loader's own record, with every field that packing fills back at zero, as the
// loader's link leaves them.
void clear_image_info(std::vector<uint8_t>& loader)
{
  static char const magic[] = IMAGE_INFO_MAGIC;
  auto at = std::search(loader.begin(), loader.end(), magic, magic + sizeof(magic));
  if (loader.end() - at < ptrdiff_t(sizeof(Image_info)))
    throw Error("carries no image info record in its loader");
  Image_info info;
  memcpy(&info, &*at, sizeof(info));
  info.processed = 0;
  info.base = info.loader_end = info.image_data = info.extra_addr = 0;
  info.header_offset = info.image_attr_offset = 0;
  memcpy(&*at, &info, sizeof(info));
}

} // namespace

std::vector<uint8_t> unpacked_loader(std::vector<uint8_t> const& packed)
{
  Pe::Layout l;
  try {
    l = Pe::read_layout(packed);
  } catch (Pe::Error const& e) {
    throw Error(std::string("is ") + e.what());
  }
  if (l.sections.empty() ||
      memcmp(l.sections.back().name, Modules_section, sizeof(Modules_section)) != 0)
    throw Error("is not packed: its last section is not the modules' section");
  Pe::Section_header modules = l.sections.back();
  l.sections.pop_back();

  uint64_t raw_end = Pe::file_data_end(l), va_end = l.optional.size_of_headers;
  for (Pe::Section_header const& s : l.sections)
    va_end = std::max<uint64_t>(va_end, uint64_t(s.virtual_address) +
                                            (s.virtual_size ? s.virtual_size : s.size_of_raw_data));
  if (raw_end > modules.pointer_to_raw_data || raw_end > packed.size())
    throw Error("is damaged: the loader's sections reach into the modules' section");
  // The header packing added lay in the header padding, behind every other header.
  size_t header_at = l.section_table_offset + l.sections.size() * sizeof(Pe::Section_header);
  if (raw_end < header_at + sizeof(Pe::Section_header))
    throw Error("is damaged: the loader's file data ends at " + std::to_string(raw_end) +
                ", inside its headers; copy or pack it again");
  std::vector<uint8_t> loader(packed.begin(), packed.begin() + ptrdiff_t(raw_end));

  // Its bytes there are gone.
  memset(loader.data() + header_at, 0, sizeof(Pe::Section_header));
  Pe::Coff_header coff = l.coff;
  --coff.number_of_sections;
  store(loader, l.coff_offset, coff);
  Pe::Optional_header opt = l.optional;
  opt.size_of_image = static_cast<uint32_t>(round_up(va_end, opt.section_alignment));
  opt.size_of_initialized_data -= modules.size_of_raw_data;
  // A signing tool fills the checksum in; only in an unsigned image is it the loader's.
  bool had_checksum =
      opt.checksum != 0 && !Pe::directory(packed, l, Pe::Certificate_directory).size;
  opt.checksum = 0;
  store(loader, l.optional_offset, opt);
  // A signature covered the packed image; the loader alone carries none.
  if (l.optional.number_of_rva_and_sizes > Pe::Certificate_directory)
    store(loader, l.directory_offset(Pe::Certificate_directory), Pe::Data_directory{0, 0});
  clear_image_info(loader);
  if (had_checksum) {
    size_t at = l.optional_offset + offsetof(Pe::Optional_header, checksum);
    store(loader, at, pe_checksum(loader, at));
  }
  return loader;
}

} // namespace Bootimage
