/*
 * Checks that a Host_ram_mapping makes memory usable at its own fixed address while the object
 * lives. Windows grow to whole pages, may overlap, and report through ok() whether the mapping
 * worked, so that has to be asked before any access.
 */
#include "env/host_ram.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using Host_ram::Range;

unsigned char* at(uint64_t address)
{
  return reinterpret_cast<unsigned char*>(address);
}

TEST(Host_ram_window, WindowIsRoundedToPagesAndUsable)
{
  // The first address rounds down to 0x48000000 and the last one up to 0x48001fff. One byte more,
  // 0x48002000, is already outside.
  Host_ram_mapping window({0x48000800, 0x48001800});
  ASSERT_TRUE(window.ok());
  EXPECT_TRUE(Host_ram::is_mapped({0x48000000, 0x48001fff}));
  EXPECT_FALSE(Host_ram::is_mapped({0x48000000, 0x48002000}));
  *at(0x48000000) = 1;
  *at(0x48001fff) = 2;
  EXPECT_EQ(*at(0x48000000) + *at(0x48001fff), 3);
}

TEST(Host_ram_window, OverlappingWindowsShareTheirPages)
{
  Host_ram_mapping first({0x48000000, 0x48001fff});
  ASSERT_TRUE(first.ok());
  *at(0x48001000) = 0x77;
  {
    // Page 0x48001000 belongs to both windows. Ending the second must release only the pages the
    // first does not hold, and must keep the byte written before.
    Host_ram_mapping second({0x48001000, 0x48003fff});
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*at(0x48001000), 0x77);
    EXPECT_TRUE(Host_ram::is_mapped({0x48000000, 0x48003fff}));
  }
  EXPECT_TRUE(Host_ram::is_mapped({0x48000000, 0x48001fff}));
  EXPECT_FALSE(Host_ram::is_mapped({0x48002000, 0x48002000}));
  EXPECT_EQ(*at(0x48001000), 0x77);
}

TEST(Host_ram_window, RamUpToTheSanitizersShadowCanBeMapped)
{
  Host_ram_mapping window({Host_ram::Asan_limit - 0x1000, Host_ram::Asan_limit - 1});
  ASSERT_TRUE(window.ok());
  *at(Host_ram::Asan_limit - 1) = 1;
  EXPECT_EQ(*at(Host_ram::Asan_limit - 1), 1);
}

// The shadow memory of the address sanitizer occupies the top of bank 1 in this build.
TEST(Host_ram_window, TopOfBankOneIsRefusedWithTheReason)
{
  testing::internal::CaptureStderr();
  Host_ram_mapping bank(Host_ram::Bank_1);
  std::string message = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(bank.ok());
  EXPECT_NE(message.find("cannot map [0x48000000, 0x7fffffff] at its own address: File exists"),
            std::string::npos)
      << message;
  EXPECT_FALSE(Host_ram::is_mapped({0x48000000, 0x48000fff}));
}

} // namespace
