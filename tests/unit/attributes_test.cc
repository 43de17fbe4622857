/*
 * Checks the attribute list readers on hand-made bytes. A record is a header byte, a key length, a
 * value length, the key and the value; records follow each other directly, and a zero byte ends
 * the list. The parameterised test covers how the header sets the width of the lengths, and the
 * lookup tests walk whole lists with attr_find().
 */
#include "modules/attributes.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "support/boot_set.h"

namespace
{

struct Width_case {
  uint8_t header;
  uint64_t header_size;
  std::vector<uint8_t> lengths; // the two length fields as stored
  uint64_t key_len;
  uint64_t value_len;
};

// Names a failing case by its header. The conversion to unsigned is needed because a uint8_t would
// print as a character.
void PrintTo(Width_case const& c, std::ostream* os)
{
  *os << "H=0x" << std::hex << unsigned(c.header);
}

class Attribute_widths : public ::testing::TestWithParam<Width_case>
{
};

TEST_P(Attribute_widths, LengthsAndNextRecordFollowTheWidthCodes)
{
  Width_case const& c = GetParam();
  std::vector<uint8_t> record = {c.header};
  record.insert(record.end(), c.lengths.begin(), c.lengths.end());
  record.resize(record.size() + c.key_len + c.value_len, 'k');
  // The zero header behind the record is where attr_next() has to land, and attr_present() must
  // refuse it.
  record.push_back(0);

  EXPECT_EQ(attr_header_size(record.data()), c.header_size);
  EXPECT_EQ(attr_key_len(record.data()), c.key_len);
  EXPECT_EQ(attr_value_len(record.data()), c.value_len);
  EXPECT_EQ(attr_key(record.data()), record.data() + c.header_size);
  EXPECT_EQ(attr_value(record.data()), record.data() + c.header_size + c.key_len);
  EXPECT_EQ(attr_next(record.data()), &record.back());
  EXPECT_FALSE(attr_present(attr_next(record.data())));
}

// Bits 0 and 1 code the key length's width, bits 2 and 3 the value length's, as 1 << code bytes.
// 0x88 has codes 0 and 2: 1 + 1 + 4 = 6 header bytes.
INSTANTIATE_TEST_SUITE_P(
    Headers, Attribute_widths,
    ::testing::Values(Width_case{0x80, 3, {5, 1}, 5, 1},
                      // 2-byte key and value lengths, little-endian
                      Width_case{0x85, 5, {0x05, 0x00, 0x02, 0x01}, 5, 0x102},
                      // 8-byte lengths
                      Width_case{0x8f, 17, {3, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}, 3, 4},
                      // 1-byte key length, 4-byte value length
                      Width_case{0x88, 6, {2, 0x10, 0, 0, 0}, 2, 0x10},
                      // bits 4 to 6 are not interpreted
                      Width_case{0xf1, 4, {1, 0, 2}, 1, 2}));

// Drops the 4-byte tag in front of the block, since the readers start at the first record.
std::vector<uint8_t> list_of(std::vector<std::pair<std::string, std::string>> const& attrs)
{
  std::vector<uint8_t> block = attr_block(attrs);
  return std::vector<uint8_t>(block.begin() + 4, block.end());
}

uint8_t const* find(std::vector<uint8_t> const& list, char const* key)
{
  return attr_find(list.data(), key, strlen(key));
}

TEST(Attribute_lookup, MatchesOnlyTheExactKey)
{
  // "nodesx" and "node" stand before "nodes" so that a comparison of just the shared letters would
  // pick the wrong record.
  std::vector<uint8_t> list =
      list_of({{"nodesx", "a"}, {"node", "b"}, {"reloc", ""}, {"nodes", "c"}, {"nodes", "d"}});
  uint8_t const* nodes = find(list, "nodes");
  ASSERT_NE(nodes, nullptr);
  EXPECT_EQ(*attr_value(nodes), 'c') << "the first of two equal keys wins";

  uint8_t const* reloc = find(list, "reloc");
  ASSERT_NE(reloc, nullptr);
  EXPECT_EQ(attr_value_len(reloc), 0u);

  // Skips the first record: 3 header bytes, the 6 of "nodesx" and 1 of value.
  EXPECT_EQ(find(list, "node"), list.data() + 3 + 6 + 1);
  EXPECT_EQ(find(list, "nod"), nullptr);
  EXPECT_EQ(find(list, "reloc2"), nullptr);
}

TEST(Attribute_lookup, EmptyListHasNoKeys)
{
  std::vector<uint8_t> list = {0};
  EXPECT_EQ(find(list, "nodes"), nullptr);
  // An empty key must not match the end byte.
  EXPECT_EQ(find(list, ""), nullptr);
}

TEST(Attribute_lookup, KeyWithWideLengthFieldsMatches)
{
  // Key length 5 and value length 1, each stored in two bytes; the match depends on the length,
  // not on its stored width.
  std::vector<uint8_t> list = {0x85, 5, 0, 1, 0, 'n', 'o', 'd', 'e', 's', '3', 0};
  uint8_t const* nodes = find(list, "nodes");
  ASSERT_EQ(nodes, list.data());
  EXPECT_EQ(*attr_value(nodes), '3');
}

} // namespace
