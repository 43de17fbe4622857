/*
 * Runs tables of command lines through the option parsers and compares the results with offsets
 * counted by hand. The parsers answer with pointers into the text they were given, so a case names
 * a distance from its start and the check compares addresses, not copies. That is also what lets a
 * caller go on searching from the value it found last. The last test captures the console instead,
 * because that function prints its result.
 */
#include "base/options.h"

#include <gtest/gtest.h>

#include <string>

#include "support/console_capture.h"

namespace
{

TEST(Find_option, AcceptsOccurrencesAtTheStartOrBehindWhiteSpace)
{
  struct Case {
    char const* cmdline;
    char const* option;
    long offset; // -1: not found
  };
  // An occurrence counts at the start of the line or behind white space, and a refused one does
  // not end the search: in "x-wait -wait" the match at 1 is passed over for the one at 7. Nothing
  // is asked of what follows the option, so "-waiting" matches "-wait".
  Case const cases[] = {
      {"-wait", "-wait", 0},
      {" -wait", "-wait", 1},
      {"\t-wait", "-wait", 1},
      {"a\n-wait", "-wait", 2},
      {"a\v-wait", "-wait", 2},
      {"a\f-wait", "-wait", 2},
      {"a\r-wait", "-wait", 2},
      {"--wait", "-wait", -1},
      {"x-wait", "-wait", -1},
      {"x-wait -wait", "-wait", 7},
      {"--wait -x -wait", "-wait", 10},
      {"-waiting", "-wait", 0},
      {"-noserial -wait", "-wait", 10},
      {"a-mem=1 -mem=2", "-mem=", 8},
      {"", "-wait", -1},
      {"-wai", "-wait", -1},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.cmdline)));
    char const* found = find_option(c.cmdline, c.option);
    if (c.offset < 0)
      EXPECT_EQ(found, nullptr);
    else
      EXPECT_EQ(found, c.cmdline + c.offset);
  }
}

TEST(Find_option, NullCommandLineHasNoOptions)
{
  EXPECT_EQ(find_option(nullptr, "-wait"), nullptr);
}

// The function returns true on failure, and then stores all ones as the value and leaves the end
// pointer null.
TEST(Parse_size, ReadsNumbersWithTheirSuffix)
{
  struct Case {
    char const* text;
    bool failed;
    unsigned long long value;
    long consumed; // characters up to the stored end; unused on failure
  };
  // The prefix picks the base, so "010" is octal 8. Lower case k is a suffix but m and g are not:
  // "64m" gives 64 and stops at the m. "-2" wraps to 2^64 - 2 and is taken, while "-1" wraps to
  // the value that marks a failure and fails. Text without digits gives 0 with nothing consumed.
  Case const cases[] = {
      {"1G@0x48000000", false, 0x40000000, 2},
      {"0x40000000@0", false, 0x40000000, 10},
      {"1k@0", false, 0x400, 2},
      {"1K", false, 0x400, 2},
      {"16M", false, 0x1000000, 3},
      {"64m@0", false, 64, 2},
      {"3g", false, 3, 1},
      {"010", false, 8, 3},
      {"0", false, 0, 1},
      {"x@0", false, 0, 0},
      {"-2@0", false, 0xfffffffffffffffe, 2},
      {"0xffffffffffffffff@0", true, ~0ull, 0},
      {"99999999999999999999", true, ~0ull, 0},
      {"-1", true, ~0ull, 0},
      {"0x400000000000G", false, 0, 15},
      {" 12k", false, 12 << 10, 4},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting at 1, a value no case expects, shows that the result was really written, even when
    // it is 0.
    unsigned long long value = 1;
    char const* end = nullptr;
    EXPECT_EQ(parse_size(c.text, &value, &end), c.failed);
    EXPECT_EQ(value, c.value);
    if (c.failed)
      EXPECT_EQ(end, nullptr);
    else
      EXPECT_EQ(end, c.text + c.consumed);
  }
}

TEST(Option_value, PointsBehindTheAcceptedOccurrence)
{
  char const* line = "x-mem=1 -mem=2M@0 -mem=3";
  char const* first = option_value(line, "-mem=");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::string(first), "2M@0 -mem=3");
  // Searching again from the value just found gives the next occurrence, which is how a repeated
  // option is walked until null comes back.
  char const* second = option_value(first, "-mem=");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(std::string(second), "3");
  EXPECT_EQ(option_value(second, "-mem="), nullptr);
  EXPECT_EQ(option_value(nullptr, "-mem="), nullptr);
}

TEST(Parse_ram_definition, TakesSizeAtOffsetOnly)
{
  struct Case {
    char const* text;
    bool taken;
    unsigned long long size, offset;
    long consumed; // characters up to the stored end when taken
  };
  // Both numbers and the @ between them are required, and a size of zero is refused. The stored
  // end lies behind the offset's suffix: "16M@2G rest" stops after 6 characters, at the blank.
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
    if (!c.taken)
      continue;
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(end, c.text + c.consumed);
  }
}

TEST(Print_short_cmdline, PrintsTheTailOfTheFirstWord)
{
  // Of a word longer than 56 characters only the last 56 are printed, so here the 14 a's drop out
  // and the b's remain. A word of exactly 56 is printed whole.
  std::string const word_70 = std::string(14, 'a') + std::string(56, 'b');
  std::string const word_56(56, 'c');
  std::string const long_cmdline = word_70 + " -opt";
  struct Case {
    char const* cmdline;
    std::string expected;
  };
  // Only a blank ends the first word, not a tab. A null command line prints the given substitute,
  // but an empty one prints nothing.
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
