/*
 * Walks attribute records by deriving each field's address from the lengths before it: header,
 * key, value, next record. Nothing here knows the size of the list, so the walk relies on its end
 * byte.
 */
#include "modules/attributes.h"

#include <string.h>

namespace
{

uint64_t read_le(uint8_t const* p, unsigned width)
{
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i)
    value |= static_cast<uint64_t>(p[i]) << (8 * i);
  return value;
}

unsigned key_width(uint8_t const* record)
{
  // The two lowest bits give the width as a power of two, 1 to 8 bytes; the next two do so for the
  // value. Header 0x84 means a one-byte key length and a two-byte value length, so the key begins
  // 4 bytes in.
  return 1u << (*record & 3);
}

unsigned value_width(uint8_t const* record)
{
  return 1u << ((*record >> 2) & 3);
}

} // namespace

uint64_t attr_header_size(uint8_t const* record)
{
  return 1 + key_width(record) + value_width(record);
}

uint64_t attr_key_len(uint8_t const* record)
{
  return read_le(record + 1, key_width(record));
}

uint64_t attr_value_len(uint8_t const* record)
{
  return read_le(record + 1 + key_width(record), value_width(record));
}

uint8_t const* attr_key(uint8_t const* record)
{
  return record + attr_header_size(record);
}

uint8_t const* attr_value(uint8_t const* record)
{
  return attr_key(record) + attr_key_len(record);
}

uint8_t const* attr_next(uint8_t const* record)
{
  return attr_value(record) + attr_value_len(record);
}

uint8_t const* attr_find(uint8_t const* first, char const* key, uint64_t key_len)
{
  // Comparing the lengths first keeps a mere prefix from matching and memcmp within the stored
  // key.
  for (uint8_t const* r = first; attr_present(r); r = attr_next(r))
    if (attr_key_len(r) == key_len && memcmp(attr_key(r), key, key_len) == 0)
      return r;
  return nullptr;
}

uint8_t const* module_attrs(Modinfo_module const* record)
{
  // The offset counts from the record itself.
  uint8_t const* block =
      reinterpret_cast<uint8_t const*>(reinterpret_cast<uint64_t>(record) + record->attr_offset);
  if (memcmp(block, "ATTR", 4) != 0)
    return nullptr;
  return block + 4;
}
