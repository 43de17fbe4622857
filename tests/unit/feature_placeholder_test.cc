// The "-utest_opts=" value written into the "utest_opts=" feature placeholders of a kernel
// info page.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "handover/kernel_pages.h"
#include "kernel_info_page.h"
#include "support/console_capture.h"

namespace
{

// The same number is stored unscaled in offset_version_strings and multiplied by 16 to reach the
// bytes, so the area starts at byte 0x400 of the page.
constexpr unsigned Strings_at = 0x40; // in units of 16 bytes

// Page alignment lets kip() view the bytes as the info page structure, and starting from zeros
// keeps the fields a test does not set at 0.
struct Page {
  alignas(4096) char bytes[Kip_page_size] = {};

  vq_kernel_info_t* kip() { return reinterpret_cast<vq_kernel_info_t*>(bytes); }
  // The area's strings with their NULs, without the empty string that ends them.
  std::string strings() const
  {
    char const* area = bytes + 16 * Strings_at;
    char const* end = area;
    // Stops at a NUL that another NUL follows and keeps the first of them: "v1\0ab\0\0" gives the
    // 6 bytes "v1\0ab\0". A single NUL between two strings does not end the scan.
    while (*end || end[1])
      ++end;
    return std::string(area, end + 1);
  }
};

TEST(Feature_placeholders, ValueFillsEveryPlaceholderUpToTheFirstWhiteSpace)
{
  Console_capture console;
  std::string const warning =
      "Warning: -utest_opts= argument too long for feature placeholder. Truncated to fit.\n";
  struct Case {
    char const* what;
    // The explicit lengths keep the embedded NULs, at the first of which a plain literal would
    // end: 11 bytes of prefix, 8 of room and the NUL make 20.
    std::string strings; // behind the version string "v1"
    char const* value;   // the command line's text right behind "-utest_opts="
    std::string filled;
    // True when the value is cut in at least one placeholder. With room for 2 and for 5
    // characters, "abc" is cut once and fits once, and one warning is expected.
    bool warned;
  } const cases[] = {
      {"shorter value", std::string("utest_opts=XXXXXXXX\0", 20), "abc def",
       std::string("utest_opts=abcXXXXX\0", 20), false},
      {"longer value", std::string("utest_opts=XXXXXXXX\0", 20), "abcdefghijkl",
       std::string("utest_opts=abcdefgh\0", 20), true},
      {"exactly the room", std::string("utest_opts=XXXX\0", 16), "abcd",
       std::string("utest_opts=abcd\0", 16), false},
      {"empty value before the next option", std::string("utest_opts=XXXX\0", 16), " -wait",
       std::string("utest_opts=XXXX\0", 16), false},
      {"empty value at the line's end", std::string("utest_opts=XXXX\0", 16), "",
       std::string("utest_opts=XXXX\0", 16), false},
      {"tab ends the value", std::string("utest_opts=XXXX\0", 16), "ab\tcd",
       std::string("utest_opts=abXX\0", 16), false},
      {"placeholder without room, empty value", std::string("utest_opts=\0", 12), "",
       std::string("utest_opts=\0", 12), false},
      {"two placeholders and another feature",
       std::string("utest_opts=XX\0arm:hyp\0utest_opts=XXXXX\0", 39), "abc",
       std::string("utest_opts=ab\0arm:hyp\0utest_opts=abcXX\0", 39), true},
      {"prefix alone is no match", std::string("utest_optsXXXX\0", 15), "abc",
       std::string("utest_optsXXXX\0", 15), false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Page page;
    page.kip()->offset_version_strings = Strings_at;
    std::string const area = std::string("v1\0", 3) + c.strings + '\0';
    memcpy(page.bytes + 16 * Strings_at, area.data(), area.size());
    fill_feature_placeholders(page.kip(), c.value);
    EXPECT_EQ(page.strings(), std::string("v1\0", 3) + c.filled);
    // take() has to hand over this case's text alone: "exactly the room" expects none right after
    // a case that warned.
    EXPECT_EQ(console.take(), c.warned ? warning : "");
  }
}

TEST(Feature_placeholders, VersionStringIsNeverFilled)
{
  Console_capture console;
  Page page;
  page.kip()->offset_version_strings = Strings_at;
  // Two strings of 14 bytes and the closing NUL make 29. The first looks like a placeholder but
  // stands where the version string belongs, so just the second may change.
  std::string const area("utest_opts=XX\0utest_opts=XX\0\0", 29);
  memcpy(page.bytes + 16 * Strings_at, area.data(), area.size());
  fill_feature_placeholders(page.kip(), "ab");
  EXPECT_EQ(page.strings(), std::string("utest_opts=XX\0utest_opts=ab\0", 28));
}

} // namespace
