/*
 * Puts test platforms into the global platform table, lets select_platform choose, and reads their
 * counters. Slots are tried in order, empty ones are skipped, and the first platform that accepts
 * is initialised and made current, with no probe of those behind it. Table and current platform
 * hold addresses of a test's locals, so both are emptied afterwards.
 */
#include "platform/platform_arm.h"

#include <gtest/gtest.h>

#include <initializer_list>

#include "support/test_platform.h"

namespace
{

class Select_platform : public ::testing::Test
{
protected:
  void TearDown() override
  {
    fill({});
    plat = nullptr;
  }

  static void fill(std::initializer_list<Platform_arm*> entries)
  {
    // Clearing every slot first leaves no entry from an earlier fill behind a shorter list.
    for (unsigned i = 0; i < platform_list_size; ++i)
      platform_list[i] = nullptr;
    unsigned i = 0;
    for (Platform_arm* p : entries)
      platform_list[i++] = p;
  }
};

TEST_F(Select_platform, SkipsNullEntriesAndInitialisesTheFirstThatAccepts)
{
  Test_platform refusing(false), first(true), second(true);
  fill({nullptr, &refusing, nullptr, &first, &second});
  select_platform();
  EXPECT_EQ(plat, &first);
  EXPECT_EQ(refusing.probes, 1u);
  EXPECT_EQ(refusing.inits, 0u);
  EXPECT_EQ(first.probes, 1u);
  EXPECT_EQ(first.inits, 1u);
  EXPECT_EQ(second.probes, 0u);
  EXPECT_EQ(second.inits, 0u);
}

TEST_F(Select_platform, AcceptingPlatformInTheLastSlotIsFound)
{
  Test_platform last(true);
  platform_list[platform_list_size - 1] = &last;
  select_platform();
  EXPECT_EQ(plat, &last);
  EXPECT_EQ(last.inits, 1u);
}

TEST_F(Select_platform, WhenAllRefuseNoneIsCurrentAndNoneInitialised)
{
  Test_platform a(false), b(false);
  fill({&a, nullptr, &b});
  select_platform();
  EXPECT_EQ(plat, nullptr);
  EXPECT_EQ(a.probes, 1u);
  EXPECT_EQ(b.probes, 1u);
  EXPECT_EQ(a.inits + b.inits, 0u);
}

} // namespace
