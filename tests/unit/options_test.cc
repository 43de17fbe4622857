/*
 * Exercises command line parsing from the bottom up: finding an option, reading a size, reading a
 * size with its offset, collecting the options into one Loader_options, and printing a short form
 * of the line's first word. Results that point at text point into the caller's own line, so the
 * tables give offsets, the tests compare addresses, and the line has to outlive what was read from
 * it.
 */
#include "base/options.h"

#include <gtest/gtest.h>

#include <string>

#include "support/console_capture.h"

namespace
{

// At a word start only the character before the option counts: it must be white space, or the
// option must open the line. What follows is not looked at, so "-wait" is found in "-waiting". A
// refused occurrence does not end the search: "x-wait -wait" passes over offset 1 and gives 7.
TEST(Find_option, AtWordStartOnlyBehindWhiteSpaceAnywhereTheFirstOccurrence)
{
  constexpr Option_match Word = Option_match::Word_start;
  constexpr Option_match Any = Option_match::Anywhere;
  struct Case {
    char const* cmdline;
    char const* option;
    Option_match match;
    long offset; // -1: not found
  };
  Case const cases[] = {
      {"-wait", "-wait", Word, 0},
      {" -wait", "-wait", Word, 1},
      {"\t-wait", "-wait", Word, 1},
      {"a\n-wait", "-wait", Word, 2},
      {"a\v-wait", "-wait", Word, 2},
      {"a\f-wait", "-wait", Word, 2},
      {"a\r-wait", "-wait", Word, 2},
      {"--wait", "-wait", Word, -1},
      {"x-wait", "-wait", Word, -1},
      {"x-wait -wait", "-wait", Word, 7},
      {"--wait -x -wait", "-wait", Word, 10},
      {"-waiting", "-wait", Word, 0},
      {"-noserial -wait", "-wait", Word, 10},
      {"a-mem=1 -mem=2", "-mem=", Word, 8},
      {"", "-wait", Word, -1},
      {"-wai", "-wait", Word, -1},
      {"kernel -wait", " -wait", Any, 6},
      {"kernel x -waiting", " -wait", Any, 8},
      {"kernel--comport", "-comport", Any, 7},
      {"x-wait -wait", "-wait", Any, 1},
      {"kernel", " -wait", Any, -1},
  };
  for (Case const& c : cases) {
    // Printed with escapes, because tabs and line ends in these lines would be hard to tell apart
    // in a failure message.
    SCOPED_TRACE(testing::PrintToString(std::string(c.cmdline)));
    char const* found = find_option(c.cmdline, c.option, c.match);
    if (c.offset < 0)
      EXPECT_EQ(found, nullptr);
    else
      EXPECT_EQ(found, c.cmdline + c.offset);
  }
}

TEST(Find_option, NullCommandLineHasNoOptions)
{
  EXPECT_EQ(find_option(nullptr, "-wait", Option_match::Word_start), nullptr);
  EXPECT_EQ(find_option(nullptr, "-wait", Option_match::Anywhere), nullptr);
}

// K, k, M and G scale the number; m and g do not, so "64m@0" reads 64 and stops at the m. A
// leading 0 means octal and 0x hexadecimal. "-2" wraps to 2^64 - 2 and is read, while "-1" gives
// the all-ones value that also reports overflow, and fails. Text without digits reads as 0 with
// the end at its first character.
TEST(Parse_size, ReadsNumbersWithTheirSuffix)
{
  struct Case {
    char const* text;
    bool read;
    unsigned long long value;
    long consumed; // characters up to the stored end; unused on failure
  };
  Case const cases[] = {
      {"1G@0x48000000", true, 0x40000000, 2},
      {"0x40000000@0", true, 0x40000000, 10},
      {"1k@0", true, 0x400, 2},
      {"1K", true, 0x400, 2},
      {"16M", true, 0x1000000, 3},
      {"64m@0", true, 64, 2},
      {"3g", true, 3, 1},
      {"010", true, 8, 3},
      {"0", true, 0, 1},
      {"x@0", true, 0, 0},
      {"-2@0", true, 0xfffffffffffffffe, 2},
      {"0xffffffffffffffff@0", false, ~0ull, 0},
      {"99999999999999999999", false, ~0ull, 0},
      {"-1", false, ~0ull, 0},
      {"0x400000000000G", true, 0, 15},
      {" 12k", true, 12 << 10, 4},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.text);
    // No case expects 1, so a value that was not stored shows up.
    unsigned long long value = 1;
    char const* end = nullptr;
    EXPECT_EQ(parse_size(c.text, &value, &end), c.read);
    EXPECT_EQ(value, c.value);
    // A failed read still stores all ones as the value but leaves the end pointer as it was, here
    // null.
    if (!c.read)
      EXPECT_EQ(end, nullptr);
    else
      EXPECT_EQ(end, c.text + c.consumed);
  }
}

TEST(Option_value, PointsBehindTheAcceptedOccurrence)
{
  char const* line = "x-mem=1 -mem=2M@0 -mem=3";
  // The first "-mem=" stands behind an x and is refused, so the value is that of the second one.
  char const* first = option_value(line, "-mem=", Option_match::Word_start);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::string(first), "2M@0 -mem=3");
  // Takes the previous value rather than an option, so calls can be chained through all
  // definitions until one returns null.
  char const* second = next_ram_definition(first);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(std::string(second), "3");
  EXPECT_EQ(next_ram_definition(second), nullptr);
  EXPECT_EQ(option_value(nullptr, "-mem=", Option_match::Word_start), nullptr);
  EXPECT_EQ(std::string(option_value(line, "-mem=", Option_match::Anywhere)), "1 -mem=2M@0 -mem=3");
}

// Taken only if a nonzero size, an '@' right behind it and an offset can all be read. "16M@2G
// rest" gives 16 MiB at 2 GiB and ends after six characters, at the blank.
TEST(Parse_ram_definition, TakesSizeAtOffsetOnly)
{
  struct Case {
    char const* text;
    bool taken;
    unsigned long long size, offset;
    long consumed; // characters up to the stored end when taken
  };
  Case const cases[] = {
      {"1G@0x48000000", true, 1ull << 30, 0x48000000, 13},
      {"16M@2G rest", true, 16ull << 20, 2ull << 30, 6},
      {"0@0x48000000", false, 0, 0, 0},
      {"1G", false, 0, 0, 0},
      {"1G:0x48000000", false, 0, 0, 0},
      {"1G@-1", false, 0, 0, 0},
      {"-1@0", false, 0, 0, 0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.text);
    unsigned long long size = 7, offset = 7;
    char const* end = nullptr;
    EXPECT_EQ(parse_ram_definition(c.text, &size, &offset, &end), c.taken);
    // For a refused text only the return value counts; the zeros in its row are not compared.
    if (!c.taken)
      continue;
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(end, c.text + c.consumed);
  }
}

// The limit is given in MiB and in decimal, so 512 becomes 512 << 20 and "0x10" stops at the x and
// gives 0. The preset value takes hexadecimal but keeps only its low byte: 0x1a5 becomes 0xa5.
// When "-modaddr" comes twice the first one counts, and its value may follow a blank or an equals
// sign.
TEST(Read_loader_options, ReadsEachOptionOnceIntoItsField)
{
  struct Case {
    char const* cmdline;
    bool noserial, wait;
    unsigned long long ram_size_limit;
    // In "a-mem=1 -mem=1G@0" the accepted option starts at 8 and its value 5 characters later, at
    // 13.
    long ram_definitions; // offset of the first "-mem=" value; -1: none
    // Two flags, because a bare "-modaddr" is given without a value, which must stay distinct from
    // a value of 0.
    bool modaddr_given, modaddr_has_value;
    uint64_t modaddr_offset;
    bool preset_on;
    uint8_t preset_byte;
  };
  Case const cases[] = {
      {"", false, false, ~0ull, -1, false, false, 0, false, 0},
      {"-noserial -wait", true, true, ~0ull, -1, false, false, 0, false, 0},
      {"x-noserial x-wait", false, false, ~0ull, -1, false, false, 0, false, 0},
      {"-maxmem=512", false, false, 512ull << 20, -1, false, false, 0, false, 0},
      {"-maxmem=0x10", false, false, 0, -1, false, false, 0, false, 0},
      {"a-mem=1 -mem=1G@0 -mem=2", false, false, ~0ull, 13, false, false, 0, false, 0},
      {"-modaddr", false, false, ~0ull, -1, true, false, 0, false, 0},
      {"-modaddr=0x200000", false, false, ~0ull, -1, true, true, 0x200000, false, 0},
      {"-modaddr 16 -modaddr=1", false, false, ~0ull, -1, true, true, 16, false, 0},
      {"-presetmem=0x1a5", false, false, ~0ull, -1, false, false, 0, true, 0xa5},
      {"-presetmem=", false, false, ~0ull, -1, false, false, 0, true, 0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.cmdline);
    Loader_options const o = read_loader_options(c.cmdline);
    EXPECT_EQ(o.noserial, c.noserial);
    EXPECT_EQ(o.wait, c.wait);
    EXPECT_EQ(o.ram_size_limit, c.ram_size_limit);
    EXPECT_EQ(o.ram_definitions, c.ram_definitions < 0 ? nullptr : c.cmdline + c.ram_definitions);
    EXPECT_EQ(o.modaddr.given, c.modaddr_given);
    EXPECT_EQ(o.modaddr.has_value, c.modaddr_has_value);
    EXPECT_EQ(o.modaddr.offset, c.modaddr_offset);
    EXPECT_EQ(o.preset.on, c.preset_on);
    EXPECT_EQ(o.preset.byte, c.preset_byte);
  }
}

// Only a blank ends the first word; a tab is part of it. At most its last 56 characters are
// printed, so the 70-character word loses its 14 leading a's. An empty first word prints nothing,
// and a null line prints the fallback name.
TEST(Print_short_cmdline, PrintsTheTailOfTheFirstWord)
{
  std::string const word_70 = std::string(14, 'a') + std::string(56, 'b');
  std::string const word_56(56, 'c');
  // Needs a name of its own: the table keeps only a pointer into it, which a temporary would leave
  // dangling.
  std::string const long_cmdline = word_70 + " -opt";
  struct Case {
    char const* cmdline;
    std::string expected;
  };
  Case const cases[] = {
      {"boot/kernel -opt", "boot/kernel"},
      {long_cmdline.c_str(), std::string(56, 'b')},
      {word_56.c_str(), word_56},
      {"", ""},
      {" leading blank", ""},
      {"tab\tdoes-not-end", "tab\tdoes-not-end"},
      {nullptr, "[KERNEL]"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.expected);
    Console_capture console;
    print_short_cmdline(c.cmdline, "[KERNEL]");
    EXPECT_EQ(console.text(), c.expected);
  }
}

} // namespace
