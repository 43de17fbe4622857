#pragma once
#include <stdint.h>

// The pages the kernel reads are little-endian and byte-packed, so their fields are
// written a byte at a time whatever the alignment.
inline void store_le(uint8_t* where, uint64_t value, unsigned bytes)
{
  for (unsigned i = 0; i < bytes; ++i)
    where[i] = static_cast<uint8_t>(value >> (8 * i));
}
