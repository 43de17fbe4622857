/*
 * Builds small loader images in memory and checks that the command line is found by following two
 * offsets: the record at the image's start leads to the module-info header, and the header leads
 * to the line. Offsets that leave the image must give an empty line instead of a read outside it.
 * A second reader starts with only the first bytes and fetches the others through a callback. The
 * last test turns -mem= options from such a line into address ranges.
 */
#include "env/loader_cmdline.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "modules/image_format.h"

namespace
{

constexpr uint64_t Image_size = 0x2000;
constexpr uint64_t Header_offset = 0x1000;
constexpr uint64_t Line_offset = Header_offset + 0x100;

// An image with its record at the start and the module-info header at Header_offset,
// whose command line starts `cmdline_offset` bytes behind the header.
struct Image {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(Image_size);

  explicit Image(uint64_t cmdline_offset, uint64_t header_offset = Header_offset,
                 uint32_t processed = 1)
  {
    Image_info info{};
    memcpy(info.magic, IMAGE_INFO_MAGIC, sizeof(IMAGE_INFO_MAGIC));
    info.processed = processed;
    info.header_offset = header_offset;
    memcpy(bytes.data(), &info, sizeof(info));
    // Subtracting on the constant side keeps a header_offset near 2^64 from wrapping past the
    // check. An image whose header does not fit still carries the offset in its record, but no
    // header is written.
    if (header_offset <= Image_size - sizeof(Modinfo_header)) {
      Modinfo_header header{};
      header.loader_cmdline_offset = cmdline_offset;
      memcpy(bytes.data() + header_offset, &header, sizeof(header));
    }
  }
  // The text has to fit into the image. Without the terminator it may run up to the very last
  // byte; with it, one more byte must be free.
  void put(uint64_t at, std::string const& text, bool terminated = true)
  {
    std::copy(text.begin(), text.end(), bytes.begin() + ptrdiff_t(at));
    if (terminated)
      bytes[at + text.size()] = 0;
  }
};

std::string line_of_length(size_t length)
{
  std::string line;
  while (line.size() < length)
    line += "-wait ";
  return line.substr(0, length);
}

TEST(Loader_cmdline, ReadsTheLineTheTableLeadsTo)
{
  std::string const long_line = line_of_length(700);
  // Exactly 300 bytes remain from here, so a line of 300 characters leaves no room for a NUL.
  uint64_t const at_end = Image_size - 300;
  struct Case {
    char const* what;
    Image image;
    std::string expected;
  };
  // Takes the image by value and hands back the changed copy, so each row of the table owns its
  // bytes.
  auto with = [](Image image, uint64_t at, std::string const& text, bool terminated = true) {
    image.put(at, text, terminated);
    return image;
  };
  // In the wrapping row, the header at 0x1000 plus ~0ull - 0x1000 + 0x201 is 2^64 + 0x200, which
  // leaves 0x200. The header past the image starts one byte too late, so its last byte would fall
  // outside.
  Case const cases[] = {
      {"a short line", with(Image(0x100), Line_offset, "-wait -mem=64M@0x50000000"),
       "-wait -mem=64M@0x50000000"},
      {"an empty line", with(Image(0x100), Line_offset, ""), ""},
      {"a line longer than one read", with(Image(0x100), Line_offset, long_line), long_line},
      {"a line whose NUL starts the next read",
       with(Image(0x100), Line_offset, line_of_length(256)), line_of_length(256)},
      {"a line without its NUL ends with the image",
       with(Image(at_end - Header_offset), at_end, line_of_length(300), false),
       line_of_length(300)},
      {"an offset past the image", Image(Image_size - Header_offset), ""},
      {"an offset far past the image", Image(~0ull / 2), ""},
      // The loader adds the offset to the header's address as the processor does.
      {"an offset that wraps around to the image's start",
       with(Image(~0ull - Header_offset + 0x201), 0x200, "-wrapped"), "-wrapped"},
      {"a header past the image", Image(0x100, Image_size - sizeof(Modinfo_header) + 1), ""},
      {"a header offset far past the image", Image(0x100, ~0ull - 8), ""},
      {"a record the image tool has not filled",
       with(Image(0x100, Header_offset, 0), Line_offset, "-wait"), ""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = c.image.bytes;
    EXPECT_EQ(loader_cmdline_of(bytes.data(), bytes.size()), c.expected);
  }
}

// bootsim knows only the loader's own sections and asks for the rest, the table among it.
TEST(Loader_cmdline, AsksForWhatLiesBeyondTheKnownBytes)
{
  Image image(0x100);
  image.put(Line_offset, "-presetmem=0");
  // Just the record is known at first, so both the header and the line have to come through the
  // callback.
  std::vector<uint8_t> known(image.bytes.begin(), image.bytes.begin() + sizeof(Image_info));
  std::string line =
      loader_cmdline_through(known.data(), known.size(), [&](uint64_t at, uint64_t size) {
        // The check comes before Image_size - at, which would wrap for a larger at. A request that
        // crosses the end is answered with the bytes that exist.
        if (at > Image_size)
          return std::vector<uint8_t>();
        auto from = image.bytes.begin() + ptrdiff_t(at);
        return std::vector<uint8_t>(from, from + ptrdiff_t(std::min(size, Image_size - at)));
      });
  EXPECT_EQ(line, "-presetmem=0");
}

TEST(Ram_definitions, TakesTheDefinitionsTheLoaderTakes)
{
  struct Case {
    char const* cmdline;
    std::vector<Host_ram::Range> expected;
  };
  // Ranges include their last address: 64M at 0x50000000 ends at 0x53ffffff. A zero size, a
  // missing address or an option that does not start its word gives no range, and a malformed one
  // does not stop the next from being read. 8M at 0xffffffffff800000 ends exactly at the top of
  // the address space; 16M would wrap and is dropped.
  Case const cases[] = {
      {"", {}},
      {"-mem=64M@0x50000000", {{0x50000000, 0x53ffffff}}},
      {"-wait -mem=1M@0x60000000 -mem=0x1000@0x1000", {{0x60000000, 0x600fffff}, {0x1000, 0x1fff}}},
      {"-mem=0@0x1000", {}},
      {"-mem=1@0x3000", {{0x3000, 0x3000}}},
      {"-mem=64M", {}},
      {"-mem=junk -mem=4k@0x2000", {{0x2000, 0x2fff}}},
      {"x-mem=4k@0x2000", {}},
      {"-mem=8M@0xffffffffff800000", {{0xffffffffff800000, 0xffffffffffffffff}}},
      {"-mem=16M@0xffffffffff800000", {}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.cmdline);
    std::vector<Host_ram::Range> ram = ram_definitions(c.cmdline);
    // Sizes must agree before the loop indexes both vectors.
    ASSERT_EQ(ram.size(), c.expected.size());
    for (size_t i = 0; i < ram.size(); ++i) {
      EXPECT_EQ(ram[i].first, c.expected[i].first) << i;
      EXPECT_EQ(ram[i].last, c.expected[i].last) << i;
    }
  }
}

} // namespace
