/*
 * Finds options in a command line by text search and converts their values. option_value builds on
 * find_option and steps over the name; the parsers read from there and hand back where they
 * stopped, so that a caller can read on. Nothing is copied: the pointers returned point into the
 * caller's string.
 */
#include "base/options.h"

#include <string.h>

#include "libc/libc.h"

namespace
{

constexpr unsigned Short_cmdline_length = 56;

unsigned long long size_suffix_factor(char c)
{
  switch (c) {
  case 'k':
  case 'K':
    return 1ull << 10;
  case 'M':
    return 1ull << 20;
  case 'G':
    return 1ull << 30;
  default:
    return 1;
  }
}

} // namespace

char const* find_option(char const* cmdline, char const* option)
{
  if (!cmdline)
    return nullptr;
  // Only the character before a match is checked, so "-mem=" is passed over inside "x-mem=".
  for (char const* p = strstr(cmdline, option); p; p = strstr(p + 1, option))
    if (p == cmdline || Libc::is_white_space(p[-1]))
      return p;
  return nullptr;
}

char const* option_value(char const* cmdline, char const* option)
{
  char const* found = find_option(cmdline, option);
  return found ? found + strlen(option) : nullptr;
}

bool parse_size(char const* text, unsigned long long* value, char const** end)
{
  char* stop;
  *value = Libc::strtoul(text, &stop, 0);
  // Tested before scaling, while all ones still means a failed conversion; end is not written in
  // this case.
  if (*value == ~0ull)
    return true;
  unsigned long long const factor = size_suffix_factor(*stop);
  // "64M" gives 64 * 2^20 = 0x4000000 and steps over the M; without a suffix, stop already points
  // behind the number.
  if (factor != 1) {
    *value *= factor;
    ++stop;
  }
  *end = stop;
  return false;
}

bool parse_ram_definition(char const* text, unsigned long long* size, unsigned long long* offset,
                          char const** end)
{
  // The order matters: end may be read only after parse_size has succeeded and set it.
  return !parse_size(text, size, end) && *size != 0 && **end == '@' &&
         !parse_size(*end + 1, offset, end);
}

void print_short_cmdline(char const* cmdline, char const* label)
{
  if (!cmdline) {
    Libc::printf("%s", label);
    return;
  }
  size_t length = strcspn(cmdline, " ");
  char const* word = cmdline;
  // A long word keeps its tail: of 60 characters the first 4 are dropped.
  if (length > Short_cmdline_length) {
    word += length - Short_cmdline_length;
    length = Short_cmdline_length;
  }
  Libc::printf("%.*s", static_cast<int>(length), word);
}
