#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <iomanip>
#include <ostream>

#include "bootimage.h"
#include "env/pe_image.h"
#include "md5/md5.h"
#include "modules/image_format.h"

namespace Bootimage
{

namespace
{

// Reads an image as it lies in memory, refusing every access beyond its end.
class Image_view
{
public:
  explicit Image_view(std::vector<uint8_t> image) : _image(std::move(image)) {}

  uint8_t const* bytes(uint64_t offset, uint64_t size) const
  {
    if (offset > _image.size() || _image.size() - offset < size)
      throw Error("damaged image: offset " + std::to_string(offset) + " (" + std::to_string(size) +
                  " bytes) lies outside the image");
    return _image.data() + offset;
  }

  template <typename T> T read(uint64_t offset) const
  {
    T value;
    memcpy(&value, bytes(offset, sizeof(T)), sizeof(T));
    return value;
  }

  uint64_t read_le(uint64_t offset, unsigned width) const
  {
    uint8_t const* p = bytes(offset, width);
    uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i)
      value |= uint64_t(p[i]) << (8 * i);
    return value;
  }

  std::string string(uint64_t offset) const
  {
    bytes(offset, 0);
    auto begin = _image.begin() + ptrdiff_t(offset);
    auto nul = std::find(begin, _image.end(), 0);
    if (nul == _image.end())
      throw Error("damaged image: unterminated string at offset " + std::to_string(offset));
    return std::string(begin, nul);
  }

  uint64_t find_image_info() const
  {
    static char const magic[] = IMAGE_INFO_MAGIC;
    auto at = std::search(_image.begin(), _image.end(), magic, magic + sizeof(magic));
    if (at == _image.end())
      throw Error("the image carries no image info record");
    return uint64_t(at - _image.begin());
  }

private:
  std::vector<uint8_t> _image;
};

// Attributes as the loader walks them: absent unless the block begins with "ATTR".
Attributes decode_attributes(Image_view const& v, uint64_t at)
{
  Attributes attrs;
  if (memcmp(v.bytes(at, 4), "ATTR", 4) != 0)
    return attrs;
  for (at += 4; v.read<uint8_t>(at) & 0x80;) {
    uint8_t h = v.read<uint8_t>(at);
    unsigned kw = 1u << (h & 3), vw = 1u << ((h >> 2) & 3);
    uint64_t klen = v.read_le(at + 1, kw), vlen = v.read_le(at + 1 + kw, vw);
    uint64_t key = at + 1 + kw + vw;
    char const* k = reinterpret_cast<char const*>(v.bytes(key, klen));
    char const* val = reinterpret_cast<char const*>(v.bytes(key + klen, vlen));
    attrs.emplace_back(std::string(k, klen), std::string(val, vlen));
    at = key + klen + vlen;
  }
  return attrs;
}

Listed_module read_module(Image_view const& v, uint64_t at, unsigned index)
{
  Modinfo_module r = v.read<Modinfo_module>(at);
  Listed_module m;
  m.index = index;
  m.type = static_cast<unsigned>(r.flags & 7);
  m.name = v.string(at + r.name_offset);
  m.cmdline = v.string(at + r.cmdline_offset);
  m.md5 = v.string(at + r.md5_offset);
  m.md5_alt = v.string(at + r.md5_alt_offset);
  m.size = r.size;
  m.size_alt = r.size_alt;
  m.offset = at + static_cast<uint64_t>(r.data_offset);
  m.attrs = r.attr_offset ? decode_attributes(v, at + r.attr_offset) : Attributes{};
  m.actual_md5 = md5_hex_of(v.bytes(m.offset, m.size), m.size);
  return m;
}

char const* type_name(unsigned type)
{
  static char const* const names[] = {"other", "kernel", "pager0", "roottask"};
  return type < 4 ? names[type] : "unnamed";
}

std::string printable(std::string const& text)
{
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f) {
      out += char(c);
    } else {
      char hex[5];
      snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

std::string signature_text(Image_contents const& c)
{
  if (!c.is_signed)
    return "none";
  if (c.signers.empty())
    return "signed" + (c.signer_note.empty() ? "" : " (" + c.signer_note + ")");
  std::string text = "signed by ";
  for (size_t i = 0; i < c.signers.size(); ++i)
    text += (i ? "; " : "") + printable(c.signers[i]);
  return text;
}

} // namespace

Image_contents read_image(std::vector<uint8_t> const& file)
{
  std::vector<uint8_t> memory;
  try {
    memory = Pe::memory_image(file);
  } catch (Pe::Error const& e) {
    throw Error(e.what());
  }
  Image_view v(std::move(memory));
  uint64_t info_at = v.find_image_info();
  Image_info info = v.read<Image_info>(info_at);
  if (!info.processed)
    throw Error("the image is not packed: its image info record was never filled");

  uint64_t header_at = info.header_offset;
  Modinfo_header h = v.read<Modinfo_header>(header_at);
  Image_contents c;
  c.is_signed = is_signed(file);
  c.loader_cmdline = v.string(header_at + h.loader_cmdline_offset);
  c.image_attrs = decode_attributes(v, info.image_attr_offset);
  for (unsigned i = 0; i < h.num_mods; ++i)
    c.modules.push_back(
        read_module(v, header_at + h.mods_offset + uint64_t(i) * sizeof(Modinfo_module), i));
  return c;
}

void print_list(Image_contents const& c, std::ostream& out)
{
  out << "loader command line: " << printable(c.loader_cmdline) << "\n";
  for (auto const& [key, value] : c.image_attrs)
    out << "image " << printable(key) << ": " << printable(value) << "\n";
  out << "signature: " << signature_text(c) << "\n";
  out << c.modules.size() << " module" << (c.modules.size() == 1 ? "" : "s") << "\n";
  for (Listed_module const& m : c.modules) {
    out << "module " << m.index << ": " << printable(m.name) << "\n"
        << "  type:    " << m.type << " (" << type_name(m.type) << ")\n"
        << "  size:    " << m.size << "\n"
        << "  offset:  0x" << std::hex << m.offset << std::dec << "\n"
        << "  cmdline: " << printable(m.cmdline) << "\n"
        << "  md5:     " << printable(m.md5) << "\n";
    for (auto const& [key, value] : m.attrs)
      out << "  attr:    " << printable(key) << "=" << printable(value) << "\n";
  }
}

bool print_verify(Image_contents const& c, std::ostream& out)
{
  bool all = true;
  for (Listed_module const& m : c.modules) {
    bool ok = m.md5 == m.actual_md5 && m.md5_alt == m.actual_md5;
    all = all && ok;
    out << "module " << m.index << " " << printable(m.name) << ": "
        << (ok ? "ok" : "MISMATCH (table " + printable(m.md5) + ", bytes " + m.actual_md5 + ")")
        << "\n";
  }
  return all;
}

std::vector<uint8_t> verified_module_bytes(std::vector<uint8_t> const& file, Listed_module const& m)
{
  if (m.md5 != m.actual_md5 || m.md5_alt != m.actual_md5)
    throw Error("module " + std::to_string(m.index) + " '" + printable(m.name) +
                "' does not match its digest (table " + printable(m.md5) + ", bytes " +
                m.actual_md5 + ")");
  std::vector<uint8_t> memory = Pe::memory_image(file);
  auto begin = memory.begin() + ptrdiff_t(m.offset);
  return std::vector<uint8_t>(begin, begin + m.size);
}

std::string md5_hex_of(uint8_t const* data, size_t size)
{
  unsigned char digest[16];
  char hex[33];
  md5_digest(data, size, digest);
  md5_hex(digest, hex);
  return hex;
}

} // namespace Bootimage
