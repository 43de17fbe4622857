/*
 * Checks newline conversion, descriptor handling and key input of the console layer against a port
 * that records what it receives. The fixture installs its port before each test and removes it
 * afterwards, so raw writes, printf and key reads all meet the same object. The last test runs
 * with no port at all.
 */
#include "drivers/console.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>

#include "libc/libc.h"
#include "support/capture_port.h"

namespace
{

class Console_output : public ::testing::Test
{
protected:
  void SetUp() override { set_console(&port); }
  void TearDown() override { set_console(nullptr); }

  Capture_port port;
};

TEST_F(Console_output, LineFeedsBecomeCarriageReturnLineFeedOneByteAtATime)
{
  struct Case {
    std::string in;
    std::string out;
  };
  // Every line feed gains a carriage return, even one that already has it. The NUL case passes its
  // length, as the literal alone would end at "x".
  for (Case const& c : {Case{"a\nb", "a\r\nb"}, Case{"\r\n", "\r\r\n"}, Case{"\n\n", "\r\n\r\n"},
                        Case{std::string("x\0y", 3), std::string("x\0y", 3)}, Case{"", ""}}) {
    SCOPED_TRACE(c.in);
    port.written.clear();
    port.write_calls = 0;
    for (int fd : {1, 2}) {
      // The result counts input bytes: 3 for "a\nb", though 4 reach the port.
      EXPECT_EQ(Console::write(fd, c.in.data(), c.in.size()), static_cast<long>(c.in.size()));
    }
    EXPECT_EQ(port.written, c.out + c.out);
    // Two descriptors at one call per byte: "a\nb" makes 8 calls.
    EXPECT_EQ(port.write_calls, 2 * c.out.size());
  }
  EXPECT_EQ(port.nonblocking_writes, 0u);
}

// Texts of every length around the formatting buffer's 256 bytes come out whole.
TEST_F(Console_output, FormattedOutputGoesThroughTheSameConversion)
{
  Libc::printf("%s=%d\n", "n", 42);
  EXPECT_EQ(port.written, "n=42\r\n");
  for (size_t length : {254u, 255u, 256u, 257u, 5000u}) {
    SCOPED_TRACE(length);
    port.written.clear();
    std::string const text(length, 'x');
    EXPECT_EQ(Libc::printf("%s%c", text.c_str(), 'y'), static_cast<int>(length + 1));
    EXPECT_EQ(port.written, text + "y");
  }
}

TEST_F(Console_output, OtherDescriptorsFailWithBadFileDescriptor)
{
  for (int fd : {0, 3, -1, 100}) {
    SCOPED_TRACE(fd);
    errno = 0;
    EXPECT_EQ(Console::write(fd, "abc", 3), -1);
    EXPECT_EQ(errno, 9);
  }
  EXPECT_EQ(port.written, "");
}

TEST_F(Console_output, GetcharPollsUntilAKeyArrives)
{
  port.queue_keys("q");
  EXPECT_EQ(console_getchar(), 'q');
  port.queue_keys("\xff");
  // The byte must come back as 255; sign-extended it would be -1, the result without a console.
  EXPECT_EQ(console_getchar(), 0xff);
}

TEST(Console_none, OutputIsDroppedAsWrittenAndNoKeyIsAwaited)
{
  set_console(nullptr);
  errno = 0;
  EXPECT_EQ(Console::write(1, "abc\n", 4), 4);
  // Without a device even a bad descriptor reports success: there is nothing to refuse.
  EXPECT_EQ(Console::write(7, "abc", 3), 3);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(console_getchar(), -1);
  EXPECT_EQ(get_console(), nullptr);
}

} // namespace
