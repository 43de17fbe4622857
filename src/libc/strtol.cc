/*
 * Converts text to unsigned or signed long in two stages. One shared scan yields sign, magnitude,
 * overflow flag and stop position; each public function then applies its own range to them. The
 * error number is set just on a range error and is otherwise left alone.
 */
#include "libc/libc.h"

namespace
{

constexpr int Erange = 34;

int digit_value(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z')
    return c - 'A' + 10;
  // Larger than any base up to 36, so one comparison with the base rejects non-digits and
  // too-large digits alike.
  return 99;
}

struct Conversion {
  unsigned long magnitude = 0;
  bool negative = false;
  bool overflow = false;
  const char* end = nullptr;
};

// Reads sign, prefix and digits; `end` is the text itself when no digit was read.
Conversion convert(const char* text, int base)
{
  Conversion r;
  r.end = text;
  if (base < 0 || base == 1 || base > 36)
    return r;
  const char* p = text;
  while (Libc::is_white_space(*p))
    ++p;
  if (*p == '+' || *p == '-')
    r.negative = *p++ == '-';
  // The prefix counts just when a hex digit follows: "0xg" reads as 0 and stops at the x.
  if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
      digit_value(p[2]) < 16) {
    p += 2;
    base = 16;
  } else if (base == 0) {
    base = *p == '0' ? 8 : 10;
  }
  const char* first_digit = p;
  unsigned long const limit = ~0ul / base;
  // Digits are still consumed after an overflow, so that the end lies behind the whole number.
  for (; digit_value(*p) < base; ++p) {
    unsigned long d = digit_value(*p);
    if (r.magnitude > limit || (r.magnitude == limit && d > ~0ul % base))
      r.overflow = true;
    else
      r.magnitude = r.magnitude * base + d;
  }
  if (p != first_digit)
    r.end = p;
  return r;
}

void store_end(char** end, const char* where)
{
  if (end)
    *end = const_cast<char*>(where);
}

} // namespace

namespace Libc
{

unsigned long strtoul(const char* text, char** end, int base)
{
  Conversion r = convert(text, base);
  store_end(end, r.end);
  if (r.overflow) {
    set_error_number(Erange);
    return ~0ul;
  }
  return r.negative ? 0ul - r.magnitude : r.magnitude;
}

long strtol(const char* text, char** end, int base)
{
  Conversion r = convert(text, base);
  store_end(end, r.end);
  unsigned long const max_positive = ~0ul >> 1;
  if (!r.negative && (r.overflow || r.magnitude > max_positive)) {
    set_error_number(Erange);
    return static_cast<long>(max_positive);
  }
  // The negative range reaches one further: a magnitude of max_positive + 1 is still valid and
  // yields the smallest long.
  if (r.negative && (r.overflow || r.magnitude > max_positive + 1)) {
    set_error_number(Erange);
    return static_cast<long>(max_positive + 1);
  }
  return r.negative ? static_cast<long>(0ul - r.magnitude) : static_cast<long>(r.magnitude);
}

} // namespace Libc
