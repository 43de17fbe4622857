#pragma once
// UTF-8 as the JSON outputs accept it. Freestanding, so that the demo kernel's report
// treats text exactly as bootsim's does.
#include <stddef.h>
#include <stdint.h>

// The length of the well-formed UTF-8 sequence at `p` (at most `n` bytes available), or 0
// when the bytes there are no such sequence: a stray continuation byte, a truncated
// sequence, an overlong form, a surrogate or a value above U+10FFFF.
inline size_t utf8_sequence(unsigned char const* p, size_t n)
{
  if (n == 0)
    return 0;
  unsigned char c = p[0];
  if (c < 0x80)
    return 1;
  size_t len = c >= 0xc2 && c <= 0xdf   ? 2
               : c >= 0xe0 && c <= 0xef ? 3
               : c >= 0xf0 && c <= 0xf4 ? 4
                                        : 0;
  if (len == 0 || len > n)
    return 0;
  for (size_t i = 1; i < len; ++i)
    if ((p[i] & 0xc0) != 0x80)
      return 0;
  // The second byte's range excludes overlong forms, surrogates and values past U+10FFFF.
  unsigned char low = 0x80, high = 0xbf;
  if (c == 0xe0)
    low = 0xa0;
  else if (c == 0xed)
    high = 0x9f;
  else if (c == 0xf0)
    low = 0x90;
  else if (c == 0xf4)
    high = 0x8f;
  return p[1] >= low && p[1] <= high ? len : 0;
}
