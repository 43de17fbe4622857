/*
 * Lays out a boot module table, its strings and the module bytes at fixed addresses in RAM, and
 * makes the byte blocks that tests put into it. write_boot_set moves one cursor through the
 * attribute blocks and then the strings, so the records are kept aside until their offsets are
 * known. The RAM at load_address and at each module's address must be mapped beforehand.
 */
#include "support/boot_set.h"

#include <string.h>

#include <algorithm>

#include "env/host_image.h"
#include "modules/image_format.h"

namespace
{

template <typename T> void put(uint64_t address, T const& value)
{
  memcpy(reinterpret_cast<void*>(address), &value, sizeof(T));
}

// Returns where the data begins and moves the cursor right behind it, without padding: 5 bytes at
// 0x100 give 0x100 and leave 0x105.
uint64_t put_bytes(uint64_t* cursor, void const* data, size_t size)
{
  uint64_t at = *cursor;
  memcpy(reinterpret_cast<void*>(at), data, size);
  *cursor += size;
  return at;
}

uint64_t put_string(uint64_t* cursor, std::string const& s)
{
  return put_bytes(cursor, s.c_str(), s.size() + 1);
}

} // namespace

uint64_t write_boot_set(Test_boot_set const& set)
{
  uint64_t header = set.load_address + set.header_offset;
  uint64_t first_record = header + sizeof(Modinfo_header);
  uint64_t cursor = first_record + set.modules.size() * sizeof(Modinfo_module);

  std::vector<Modinfo_module> records(set.modules.size());
  for (size_t i = 0; i < set.modules.size(); ++i) {
    Test_module const& m = set.modules[i];
    uint64_t at = first_record + i * sizeof(Modinfo_module);
    Modinfo_module& r = records[i];
    memset(&r, 0, sizeof(r));
    memcpy(r.magic, MODINFO_MOD_MAGIC, sizeof(r.magic));
    r.flags = m.flags;
    // Offsets in a record count from the record itself, not from the header; a module below its
    // record gets a negative one through the wrapping subtraction.
    r.data_offset = static_cast<int64_t>(m.address - at);
    r.size = r.size_alt = m.size_override ? m.size_override : static_cast<uint32_t>(m.bytes.size());
    if (!m.attrs.empty())
      r.attr_offset = put_bytes(&cursor, m.attrs.data(), m.attrs.size()) - at;
  }

  Modinfo_header h;
  memset(&h, 0, sizeof(h));
  memcpy(h.magic, MODINFO_HDR_MAGIC, sizeof(h.magic));
  h.num_mods = static_cast<uint32_t>(set.modules.size());
  h.mods_offset = sizeof(Modinfo_header);
  h.loader_cmdline_offset = put_string(&cursor, set.loader_cmdline) - header;
  put(header, h);

  for (size_t i = 0; i < set.modules.size(); ++i) {
    Test_module const& m = set.modules[i];
    uint64_t at = first_record + i * sizeof(Modinfo_module);
    Modinfo_module& r = records[i];
    r.name_offset = put_string(&cursor, m.name) - at;
    r.cmdline_offset = put_string(&cursor, m.cmdline.empty() ? m.name : m.cmdline) - at;
    r.md5_alt_offset = put_string(&cursor, m.md5) - at;
    r.md5_offset = put_string(&cursor, m.md5) - at;
    put(at, r);
    if (!m.bytes.empty())
      memcpy(reinterpret_cast<void*>(m.address), m.bytes.data(), m.bytes.size());
  }

  Image_info info;
  memset(&info, 0, sizeof(info));
  memcpy(info.magic, IMAGE_INFO_MAGIC, sizeof(info.magic));
  info.processed = 1;
  info.loader_end = set.header_offset;
  info.image_data = set.header_offset;
  info.header_offset = set.header_offset;
  info.image_attr_offset = set.header_offset;
  put(set.load_address, info);
  set_loader_image(set.load_address, reinterpret_cast<Image_info*>(set.load_address));
  return cursor;
}

std::vector<uint8_t> attr_block(std::vector<std::pair<std::string, std::string>> const& attrs)
{
  std::vector<uint8_t> out = {'A', 'T', 'T', 'R'};
  for (auto const& [key, value] : attrs) {
    out.push_back(0x80);
    // Each length must fit one byte. The pair "a", "bc" is stored as 0x80, 1, 2, 'a', 'b', 'c'.
    out.push_back(static_cast<uint8_t>(key.size()));
    out.push_back(static_cast<uint8_t>(value.size()));
    out.insert(out.end(), key.begin(), key.end());
    out.insert(out.end(), value.begin(), value.end());
  }
  out.push_back(0);
  return out;
}

std::vector<uint8_t> pattern_bytes(size_t size, unsigned seed)
{
  std::vector<uint8_t> out(size);
  // The same seed gives the same bytes, and a shorter block is the start of a longer one. Seed 0
  // starts x at 1, so the first step gives 0x41c67ea6 and the byte 0xc6.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

std::vector<uint8_t> program_bytes(size_t size, unsigned seed)
{
  std::vector<uint8_t> out = pattern_bytes(size, seed);
  static uint8_t const ident[] = {0x7f, 'E', 'L', 'F', 2, 1};
  std::copy(ident, ident + sizeof(ident), out.begin());
  // The ELF machine field, low byte first: 183 is AArch64.
  out[18] = 183;
  out[19] = 0;
  return out;
}
