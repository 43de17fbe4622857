#pragma once
// The attribute encoding of the appended image: "ATTR", then records that each begin with
// a header byte (bit 7 set), the key length and the value length in widths chosen by that
// byte, the key bytes and the value bytes; a byte with bit 7 clear ends the list. Nothing
// is aligned, so every field is read byte by byte.
#include <stdint.h>

#include "modules/image_format.h"

// Whether `record` is an attribute record rather than the end of the list.
inline bool attr_present(uint8_t const* record)
{
  return (*record & 0x80) != 0;
}

uint64_t attr_header_size(uint8_t const* record);
uint64_t attr_key_len(uint8_t const* record);
uint64_t attr_value_len(uint8_t const* record);
uint8_t const* attr_key(uint8_t const* record);
uint8_t const* attr_value(uint8_t const* record);
uint8_t const* attr_next(uint8_t const* record);

// The first record of the list at `first` whose key is exactly the `key_len` bytes at
// `key`; null when the key is absent.
uint8_t const* attr_find(uint8_t const* first, char const* key, uint64_t key_len);

// The first record of a module's attribute list (just behind "ATTR"), or null when the
// module has no attribute block.
uint8_t const* module_attrs(Modinfo_module const* record);
