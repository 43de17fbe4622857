/*
 * Checks that the board's RAM banks can be mapped into the host process at the board's own
 * addresses, so that code under test may use those addresses as pointers. Host_ram_mapping maps in
 * its constructor and unmaps at the end of its scope; map_board() and unmap_all() do the same by
 * hand. Mapping is all or nothing.
 */
#include "env/host_ram.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

namespace
{

using Host_ram::Range;

// The result can be accessed just while a bank covering the address is mapped.
unsigned char* at(uint64_t address)
{
  return reinterpret_cast<unsigned char*>(address);
}

// Writes a different byte at both ends of every range and reads them back.
void expect_usable(std::initializer_list<Range> ranges)
{
  // All writes come before the first read, so two ranges sharing memory would show as an
  // overwritten mark. Two banks get 1 to 4.
  unsigned char mark = 1;
  for (Range const& r : ranges) {
    *at(r.first) = mark;
    *at(r.last) = static_cast<unsigned char>(mark + 1);
    mark = static_cast<unsigned char>(mark + 2);
  }
  mark = 1;
  for (Range const& r : ranges) {
    EXPECT_EQ(*at(r.first), mark);
    EXPECT_EQ(*at(r.last), mark + 1);
    mark = static_cast<unsigned char>(mark + 2);
  }
}

TEST(Host_ram, TwoBankBoardLivesAtTheBoardsAddresses)
{
  {
    Host_ram_mapping board(false);
    ASSERT_TRUE(board.ok());
    expect_usable({Host_ram::Bank_1, Host_ram::Bank_2});
    EXPECT_FALSE(Host_ram::is_mapped(Host_ram::Bank_3));
    EXPECT_FALSE(Host_ram::is_mapped(Host_ram::Bank_4));
  }
  // The inner scope has ended, so its mapping must be gone.
  EXPECT_FALSE(Host_ram::is_mapped(Host_ram::Bank_1));
  EXPECT_FALSE(Host_ram::is_mapped(Host_ram::Bank_2));
}

TEST(Host_ram, FourBankBoardAddsBanksThreeAndFour)
{
  Host_ram_mapping board(true);
  ASSERT_TRUE(board.ok());
  expect_usable({Host_ram::Bank_1, Host_ram::Bank_2, Host_ram::Bank_3, Host_ram::Bank_4});
}

TEST(Host_ram, MemoryIsZeroUntilWritten)
{
  Host_ram_mapping board(false);
  ASSERT_TRUE(board.ok());
  EXPECT_EQ(*at(Host_ram::Bank_2.first + 0x12345678), 0);
}

TEST(Host_ram, BoardMappedAgainAfterUnmapStartsFresh)
{
  // Mapped by hand, so that the unmapping between the two rounds is explicit.
  ASSERT_TRUE(Host_ram::map_board(false));
  *at(Host_ram::Bank_1.first) = 0x5a;
  Host_ram::unmap_all();
  EXPECT_FALSE(Host_ram::is_mapped(Host_ram::Bank_1));
  ASSERT_TRUE(Host_ram::map_board(false));
  EXPECT_EQ(*at(Host_ram::Bank_1.first), 0);
  Host_ram::unmap_all();
}

TEST(Host_ram, ForeignMappingInTheWayFailsTheWholeBoard)
{
  // Something else of the host process sits inside bank 2.
  uint64_t const foreign = Host_ram::Bank_2.first + 0x10000000;
  // MAP_FIXED_NOREPLACE makes mmap fail instead of silently replacing a mapping that is already
  // there.
  void* p = mmap(at(foreign), 0x1000, PROT_READ, MAP_FIXED_NOREPLACE | MAP_PRIVATE | MAP_ANONYMOUS,
                 -1, 0);
  ASSERT_EQ(p, at(foreign));

  testing::internal::CaptureStderr();
  EXPECT_FALSE(Host_ram::map_board(false));
  std::string message = testing::internal::GetCapturedStderr();
  EXPECT_NE(message.find("cannot map [0x600000000, 0x63fffffff] at its own address: File exists"),
            std::string::npos)
      << message;
  // Bank 1 was free, but must not stay mapped when bank 2 fails.
  EXPECT_FALSE(Host_ram::is_mapped(Host_ram::Bank_1));

  munmap(p, 0x1000);
}

} // namespace
