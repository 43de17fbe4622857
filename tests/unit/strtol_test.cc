/*
 * Compares the loader's strtoul and strtol with those of the host C library, over each pairing of
 * a table of texts with a table of bases. Further tests pin down what must hold without a host to
 * compare with: the overflow result, bases out of range and a null end pointer.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "libc/libc.h"

namespace
{

// Each text is converted in each base by the loader's functions and by the host C
// library's; value, end pointer and error number must agree.
char const* const texts[] = {
    "0",
    "7",
    "123",
    "  42",
    "\t\n\v\f\r 9",
    "+7",
    "-1",
    "-0",
    "+-1",
    "- 1",
    "0x1f",
    "0X1F",
    "0x",
    "0xg",
    "-0x10",
    "017",
    "019",
    "08",
    "ff",
    "FfZ",
    "z",
    "12abc",
    "",
    "   ",
    "-",
    "+",
    "abc",
    "18446744073709551615",
    "18446744073709551616",
    "99999999999999999999999",
    "-18446744073709551615",
    "-18446744073709551616",
    "ffffffffffffffff",
    "0x10000000000000000",
    "9223372036854775807",
    "9223372036854775808",
    "-9223372036854775808",
    "-9223372036854775809",
    "0x7fffffffffffffff",
    "0x8000000000000000",
    "-0x8000000000000000",
    "01777777777777777777777",
    "02000000000000000000000",
    "0000000000000000000000000000001",
    // Near the top in bases that divide 2^64 - 1, where the last digit's bound is 0.
    "11112220022122120101211020120210210211211",
    "11112220022122120101211020120210210211220",
    "11112220022122120101211020120210210211221",
    "67979g60f5428001",
    "67979g60f5428010",
    "67979g60f5428011",
};
// Base 0 takes the base from the prefix. 3 and 17 divide 2^64 - 1, as the last texts need, and 35
// and 36 differ in whether 'z' is a digit.
int const bases[] = {0, 2, 3, 8, 10, 16, 17, 35, 36};

// Holds the end as an offset from the start of the text, so 0 means that nothing was converted.
template <typename T> struct Result {
  T value;
  long end;
  int error;
};

template <typename T, typename F> Result<T> convert(F f, char const* text, int base)
{
  char* end = nullptr;
  // The functions set errno on an error but do not reset it on success, so an old value would look
  // like a new error.
  errno = 0;
  T value = f(text, &end, base);
  return {value, end - text, errno};
}

TEST(Strtoul, AgreesWithTheHostCLibrary)
{
  for (char const* text : texts) {
    for (int base : bases) {
      SCOPED_TRACE(std::string("\"") + text + "\" base " + std::to_string(base));
      auto ours = convert<unsigned long>(Libc::strtoul, text, base);
      auto host = convert<unsigned long>(::strtoul, text, base);
      EXPECT_EQ(ours.value, host.value);
      EXPECT_EQ(ours.end, host.end);
      // Needed besides the value: "-1" gives all ones without an error, the same number as an
      // overflow, and only errno tells them apart.
      EXPECT_EQ(ours.error, host.error);
    }
  }
}

TEST(Strtol, AgreesWithTheHostCLibrary)
{
  for (char const* text : texts) {
    for (int base : bases) {
      SCOPED_TRACE(std::string("\"") + text + "\" base " + std::to_string(base));
      // Signed limits apply here: "9223372036854775808" is one too large and gives the maximum
      // with ERANGE, while the same digits with a minus sign just fit.
      auto ours = convert<long>(Libc::strtol, text, base);
      auto host = convert<long>(::strtol, text, base);
      EXPECT_EQ(ours.value, host.value);
      EXPECT_EQ(ours.end, host.end);
      EXPECT_EQ(ours.error, host.error);
    }
  }
}

// The loader reads option values with these; overflow must give all ones, not a wrapped
// number that looks valid.
TEST(Strtoul, OverflowGivesAllOnesAndRange)
{
  auto r = convert<unsigned long>(Libc::strtoul, "0x123456789abcdef01", 0);
  EXPECT_EQ(r.value, ~0ul);
  // The prefix and all 17 digits are consumed, even though the value no longer fits in 64 bits.
  // Wrapping would have given 0x23456789abcdef01.
  EXPECT_EQ(r.end, 19);
  EXPECT_EQ(r.error, ERANGE);
}

TEST(Strtoul, BasesOutsideTwoToThirtySixConvertNothing)
{
  // Checked against fixed results because the C standard does not define these bases. The end
  // pointer must still be set, to the start of the text.
  for (int base : {-1, 1, 37}) {
    SCOPED_TRACE(base);
    EXPECT_EQ(convert<unsigned long>(Libc::strtoul, "11", base).value, 0ul);
    EXPECT_EQ(convert<unsigned long>(Libc::strtoul, "11", base).end, 0);
    EXPECT_EQ(convert<long>(Libc::strtol, "11", base).value, 0l);
    EXPECT_EQ(convert<long>(Libc::strtol, "11", base).end, 0);
  }
}

TEST(Strtoul, NullEndPointerIsAllowed)
{
  EXPECT_EQ(Libc::strtoul("12", nullptr, 10), 12ul);
  EXPECT_EQ(Libc::strtol("-12", nullptr, 10), -12l);
}

} // namespace
