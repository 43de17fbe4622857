/*
 * Sends strings and numbers character by character through `put`, which busy-waits while the
 * transmitter is full.
 */
#include "console.h"

namespace
{

// Byte offsets divided by 4 index the 32-bit `_regs`: 0x018 becomes 6.
enum : unsigned { Data = 0x000 / 4, Flags = 0x018 / 4, Transmit_full = 1u << 5 };

} // namespace

void Console::put(char c)
{
  // A serial terminal needs a carriage return before each line feed.
  if (c == '\n')
    put('\r');
  while (_regs[Flags] & Transmit_full)
    ;
  _regs[Data] = static_cast<unsigned char>(c);
}

void Console::text(char const* text, size_t length)
{
  for (size_t i = 0; i < length && text[i]; ++i)
    put(text[i]);
}

Console& Console::operator<<(char const* text)
{
  while (*text)
    put(*text++);
  return *this;
}

Console& Console::operator<<(uint64_t value)
{
  *this << "0x";
  int shift = 60;
  // Skips leading zeros but keeps the last digit: 0x1a0 starts at shift 8, 0 prints 0x0.
  while (shift > 0 && (value >> shift) == 0)
    shift -= 4;
  for (; shift >= 0; shift -= 4)
    put("0123456789abcdef"[(value >> shift) & 0xf]);
  return *this;
}

void Console::decimal(uint64_t value)
{
  // Enough for 2^64 - 1; digits arrive lowest first.
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  while (n > 0)
    put(digits[--n]);
}
