/*
 * Checks the JSON output from the bottom up: how one string is quoted, how a UTF-8 sequence is
 * measured, and how a whole document is laid out. Quoting has to give valid UTF-8 for arbitrary
 * bytes. The writer is used as a chain in which key() names the next value and close() ends the
 * innermost object or array.
 */
#include "json_writer.h"

#include <gtest/gtest.h>

#include "utf8.h"

namespace
{

// Each byte that starts no valid sequence is replaced by one U+FFFD (ef bf bd) and reading goes on
// at the next byte. The cut-off pair e2 82 therefore gives two replacements, and the surrogate ed
// a0 80 gives three.
TEST(Json_writer, TextIsValidUtf8JsonWhateverTheBytes)
{
  struct Case {
    char const* what;
    std::string in, out;
  } const cases[] = {
      {"ASCII", "boot/kernel -v", "\"boot/kernel -v\""},
      {"two-byte sequence passes", "na\xc3\xafve", "\"na\xc3\xafve\""},
      {"three- and four-byte sequences pass", "\xe2\x82\xac \xf0\x9f\x98\x80",
       "\"\xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"control characters and DEL", std::string("a\nb\x01\x7f", 5), "\"a\\u000ab\\u0001\\u007f\""},
      {"NUL inside", std::string("a\0b", 3), "\"a\\u0000b\""},
      {"Latin-1 byte", "na\xefve", "\"na\xef\xbf\xbdve\""},
      {"stray continuation byte", "\x80x", "\"\xef\xbf\xbdx\""},
      {"truncated sequence at the end", "ab\xe2\x82", "\"ab\xef\xbf\xbd\xef\xbf\xbd\""},
      {"overlong form of '/'", "\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"overlong three-byte form", "\xe0\x80\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"surrogate", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80",
       "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"highest code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
  };
  for (Case const& c : cases)
    EXPECT_EQ(Schema::quoted(c.in), c.out) << c.what;
}

// A length of 0 means that no valid sequence starts here. The pairs sit on both sides of a limit:
// e0 a0 80 is U+0800, the first code point that needs three bytes, while e0 9f bf would be U+07FF
// in an overlong form. U+D7FF and U+E000 enclose the surrogates.
TEST(Json_writer, SequenceLengthsAtTheEdgesOfEachForm)
{
  struct Case {
    std::string bytes;
    size_t length;
  } const cases[] = {
      {"\x7f", 1},
      {"\xc2\x80", 2},
      {"\xc1\xbf", 0},
      {"\xdf\xbf", 2},
      {"\xe0\xa0\x80", 3},
      {"\xe0\x9f\xbf", 0},
      {"\xed\x9f\xbf", 3},
      {"\xee\x80\x80", 3},
      {"\xf0\x90\x80\x80", 4},
      {"\xf0\x8f\xbf\xbf", 0},
      {"\xf5\x80\x80\x80", 0},
      {"\xc3", 0},
      {"\xc3x", 0},
  };
  for (Case const& c : cases)
    EXPECT_EQ(utf8_sequence(reinterpret_cast<unsigned char const*>(c.bytes.data()), c.bytes.size()),
              c.length)
        << testing::PrintToString(c.bytes);
}

TEST(Json_writer, DocumentsCarryTheSchemaAndInclusiveRanges)
{
  Schema::Writer json("report");
  // The last address is inclusive: 0x48201000 + 4096 - 1 = 0x48201fff. An empty range has no last
  // address, hence the null in the next object.
  json.key("page").open_object().range(0x48201000, 4096).close();
  json.key("empty").open_object().range(0x1000, 0).close();
  json.key("list").open_array().number(1).text("x").close();
  json.key("none").open_array().close();
  Schema::Writer inner("check");
  inner.key("bootable").boolean(true);
  std::string nested = inner.finish();
  // finish() ends a document with a newline, which would leave a blank line inside the outer one.
  // In the outer document the nested lines come out two spaces deeper.
  nested.pop_back();
  json.key("nested").raw(nested);
  EXPECT_EQ(json.finish(), "{\n"
                           "  \"schema\": \"bootset/1\",\n"
                           "  \"document\": \"report\",\n"
                           "  \"page\": {\n"
                           "    \"first\": \"0x48201000\",\n"
                           "    \"last\": \"0x48201fff\",\n"
                           "    \"size\": 4096\n"
                           "  },\n"
                           "  \"empty\": {\n"
                           "    \"first\": \"0x1000\",\n"
                           "    \"last\": null,\n"
                           "    \"size\": 0\n"
                           "  },\n"
                           "  \"list\": [\n"
                           "    1,\n"
                           "    \"x\"\n"
                           "  ],\n"
                           "  \"none\": [],\n"
                           "  \"nested\": {\n"
                           "    \"schema\": \"bootset/1\",\n"
                           "    \"document\": \"check\",\n"
                           "    \"bootable\": true\n"
                           "  }\n"
                           "}\n");
}

} // namespace
