/*
 * Finds the loader's options in a command line by text search and turns their values into numbers.
 * read_loader_options() gathers them through find_option() and option_value(); a null command line
 * matches nothing and leaves the defaults. The "-mem=" definitions are not collected: the result
 * points into the command line, which must therefore outlive it, and next_ram_definition() and
 * parse_ram_definition() walk them there.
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
    // A factor of 1 also tells parse_size() that there is no suffix to skip.
    return 1;
  }
}

} // namespace

char const* find_option(char const* cmdline, char const* option, Option_match match)
{
  if (!cmdline)
    return nullptr;
  // The test for the line's start must precede p[-1], which would otherwise read ahead of the
  // text. A rejected match resumes one character later; option must not be empty.
  for (char const* p = strstr(cmdline, option); p; p = strstr(p + 1, option))
    if (match == Option_match::Anywhere || p == cmdline || Libc::is_white_space(p[-1]))
      return p;
  return nullptr;
}

char const* option_value(char const* cmdline, char const* option, Option_match match)
{
  char const* found = find_option(cmdline, option, match);
  return found ? found + strlen(option) : nullptr;
}

bool parse_size(char const* text, unsigned long long* value, char const** end)
{
  char* stop;
  *value = Libc::strtoul(text, &stop, 0);
  // On this path value is already overwritten, but end is not set.
  if (*value == ~0ull)
    return false;
  unsigned long long const factor = size_suffix_factor(*stop);
  if (factor != 1) {
    *value *= factor;
    ++stop;
  }
  *end = stop;
  return true;
}

bool parse_ram_definition(char const* text, unsigned long long* size, unsigned long long* offset,
                          char const** end)
{
  // The order matters, as end is set only once the first parse_size() succeeds. "64M@0x1000" gives
  // size 67108864, leaves end at the '@', then reads offset 4096.
  return parse_size(text, size, end) && *size != 0 && **end == '@' &&
         parse_size(*end + 1, offset, end);
}

char const* next_ram_definition(char const* text)
{
  return option_value(text, "-mem=", Option_match::Word_start);
}

namespace
{

Modaddr_option modaddr_option(char const* cmdline)
{
  Modaddr_option modaddr;
  char const* value = option_value(cmdline, "-modaddr", Option_match::Word_start);
  modaddr.given = value != nullptr;
  // At the line's end value points at the NUL, and value + 1 would lie beyond the text.
  modaddr.has_value = value && *value != '\0';
  // The value follows one separating character, blank or '='.
  if (modaddr.has_value)
    modaddr.offset = Libc::strtoul(value + 1, nullptr, 0);
  return modaddr;
}

Preset_option preset_option(char const* cmdline)
{
  Preset_option preset;
  if (char const* value = option_value(cmdline, "-presetmem=", Option_match::Word_start)) {
    preset.on = true;
    // The cast keeps the low eight bits: 0x1ff becomes 0xff. Since 0 is a possible fill byte, only
    // the flag tells whether the option was given.
    preset.byte = static_cast<uint8_t>(Libc::strtoul(value, nullptr, 0));
  }
  return preset;
}

} // namespace

Loader_options read_loader_options(char const* cmdline)
{
  Loader_options options;
  options.noserial = find_option(cmdline, "-noserial", Option_match::Word_start) != nullptr;
  options.wait = find_option(cmdline, "-wait", Option_match::Word_start) != nullptr;
  // The number is decimal and counts MiB: 512 becomes 536870912 bytes.
  if (char const* value = option_value(cmdline, "-maxmem=", Option_match::Word_start))
    options.ram_size_limit = static_cast<unsigned long long>(Libc::strtoul(value, nullptr, 10))
                             << 20;
  options.ram_definitions = next_ram_definition(cmdline);
  options.modaddr = modaddr_option(cmdline);
  options.preset = preset_option(cmdline);
  return options;
}

void print_short_cmdline(char const* cmdline, char const* label)
{
  if (!cmdline) {
    Libc::printf("%s", label);
    return;
  }
  size_t length = strcspn(cmdline, " ");
  char const* word = cmdline;
  if (length > Short_cmdline_length) {
    // A word of 60 characters is printed from its fifth on, which keeps its end.
    word += length - Short_cmdline_length;
    length = Short_cmdline_length;
  }
  Libc::printf("%.*s", static_cast<int>(length), word);
}
