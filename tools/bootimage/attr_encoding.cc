/*
 * Writes attribute lists as the byte block stored in the image, and checks the syntax of a "nodes"
 * value, with no state kept between calls.
 */
#include "bootimage.h"

namespace Bootimage
{

namespace
{

// The width code c of a length field of 2^c bytes that holds `length`.
unsigned width_code(uint64_t length)
{
  if (length <= 0xff)
    return 0;
  if (length <= 0xffff)
    return 1;
  if (length <= 0xffffffff)
    return 2;
  return 3;
}

void put_le(std::vector<uint8_t>& out, uint64_t value, unsigned bytes)
{
  for (unsigned i = 0; i < bytes; ++i)
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

bool digits_only(std::string const& text)
{
  return text.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

std::vector<uint8_t> encode_attributes(Attributes const& attrs)
{
  std::vector<uint8_t> out = {'A', 'T', 'T', 'R'};
  for (auto const& [key, value] : attrs) {
    unsigned k = width_code(key.size());
    unsigned v = width_code(value.size());
    // Bit 7 marks a record, so the zero byte after the last one cannot be taken for another. A
    // 4-byte key with a 300-byte value gives k = 0, v = 1 and the byte 0x84, then lengths 04 and
    // 2c 01.
    out.push_back(static_cast<uint8_t>(0x80 | k | (v << 2)));
    put_le(out, key.size(), 1u << k);
    put_le(out, value.size(), 1u << v);
    out.insert(out.end(), key.begin(), key.end());
    out.insert(out.end(), value.begin(), value.end());
  }
  out.push_back(0);
  return out;
}

bool valid_nodes_value(std::string const& value, std::string* problem)
{
  size_t begin = 0;
  for (;;) {
    size_t colon = value.find(':', begin);
    std::string item = value.substr(begin, colon == std::string::npos ? colon : colon - begin);
    size_t dash = item.find('-');
    // An empty string passes digits_only, so "", "-3" and "2-" are accepted. "1-2-3" is split at
    // its first dash and fails on "2-3".
    bool ok = dash == std::string::npos
                  ? digits_only(item)
                  : digits_only(item.substr(0, dash)) && digits_only(item.substr(dash + 1));
    if (!ok) {
      *problem = item;
      return false;
    }
    if (colon == std::string::npos)
      return true;
    begin = colon + 1;
  }
}

} // namespace Bootimage
