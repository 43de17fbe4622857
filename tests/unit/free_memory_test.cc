/*
 * Exercises the search for free, aligned memory blocks from the low end and from the high end. The
 * fixture holds one list of RAM and one of used regions, and the memory manager works on both
 * through pointers, so a test refills the lists and then asks for a block. Tables pair the lowest
 * and the highest address expected for the same request, with 0 standing for no block. Further
 * tests call the list's own search with a window, watch the filter that can turn windows down, and
 * request size 0.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory/region.h"
#include "support/console_capture.h"

namespace
{

// Both ends are inclusive, as in Region's constructor. That is how {0, All} can describe the whole
// address space, whose size of 2^64 would not fit into 64 bits.
struct Range {
  unsigned long long first, last;
};

// The highest 64-bit address. As an upper bound it sets no limit.
constexpr unsigned long long All = ~0ull;
constexpr Range Bank_1 = {0x48000000, 0x7fffffff};
constexpr Range Bank_2 = {0x600000000, 0x63fffffff};

class Free_memory_test : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // There is room for eight regions in each list, so a case can name at most eight RAM ranges
    // and eight used ones.
    ram.init(ram_slots_here, 8, "RAM");
    used.init(used_slots_here, 8, "regions");
  }

  // Starts again from two empty lists, so that a loop over cases can call it repeatedly. The
  // ranges go in as listed, and one case below names 0x7ffff800 before 0x7fffd000, so the searches
  // must not rely on callers adding regions in address order.
  void set_up(std::vector<Range> const& ram_ranges, std::vector<Range> const& used_ranges)
  {
    SetUp();
    for (Range const& r : ram_ranges)
      ram.add(Region(r.first, r.last, ".ram", Region::Ram));
    for (Range const& r : used_ranges)
      used.add(Region(r.first, r.last, ".used", Region::Boot));
  }

  Region ram_slots_here[8];
  Region used_slots_here[8];
  Region_list ram;
  Region_list used;
  Memory_manager manager = {&ram, &used, nullptr};
};

// A forward result is the first free address rounded up to the alignment, a backward one the last
// possible start rounded down. For size 0x1800 in a free bank 1 the backward search gets
// 0x80000000 - 0x1800 = 0x7fffe800 and rounds it to 0x7fffe000.
TEST_F(Free_memory_test, SearchInBothDirections)
{
  struct Case {
    char const* what;
    std::vector<Range> ram, used;
    // Both bounds are inclusive: with RAM from 0x48000000, an upper bound of 0x48000fff still
    // holds one page, while 0x48000ffe holds none.
    unsigned long long size, lower, upper;
    // The alignment as a power of two: 0 allows any byte, 12 asks for 4 KiB and 21 for 2 MiB.
    unsigned align_bits;
    // Since 0 means failure, address 0 cannot be a result. With RAM from 0 the forward search is
    // expected to give 8, or 0x1000 once pages are asked for.
    unsigned long long forward, backward;
  };
  // In the case with several used regions, going forward passes 0x48000fff and 0x480017ff, and
  // 0x48001800 rounds up to 0x48002000. Going backward, 0x7ffff800 - 0x1000 rounds down to
  // 0x7fffe000, which is used as well, and 0x7fffd000 - 0x1000 gives 0x7fffc000. A block must also
  // fit into a single RAM region: 0x1800000 bytes do not fit into two touching regions of
  // 0x1000000 each.
  Case const cases[] = {
      {"empty RAM list", {}, {}, 0x1000, 0, All, 12, 0, 0},
      {"whole bank free", {Bank_1}, {}, 0x1000, 0, All, 12, 0x48000000, 0x7ffff000},
      {"unaligned size", {Bank_1}, {}, 0x1800, 0, All, 12, 0x48000000, 0x7fffe000},
      {"RAM at 0, byte alignment", {{0, 0xffffff}}, {}, 0x10, 0, All, 0, 8, 0xfffff0},
      {"RAM at 0, page alignment", {{0, 0xffffff}}, {}, 0x10, 0, All, 12, 0x1000, 0xfff000},
      {"used region covers the start",
       {Bank_1},
       {{0x48000000, 0x48012345}},
       0x1000,
       0,
       All,
       12,
       0x48013000,
       0x7ffff000},
      {"stepping over several used regions",
       {Bank_1},
       {{0x48000000, 0x48000fff},
        {0x48001000, 0x480017ff},
        {0x7ffff800, 0x7fffffff},
        {0x7fffd000, 0x7fffefff}},
       0x1000,
       0,
       All,
       12,
       0x48002000,
       0x7fffc000},
      {"2 MiB alignment",
       {Bank_1},
       {{0x48000000, 0x48000fff}},
       0x1000,
       0,
       All,
       21,
       0x48200000,
       0x7fe00000},
      {"lower bound inside RAM", {Bank_1}, {}, 0x1000, 0x48000001, All, 12, 0x48001000, 0x7ffff000},
      {"upper bound leaves room for two pages",
       {Bank_1},
       {},
       0x1000,
       0,
       0x48001fff,
       12,
       0x48000000,
       0x48001000},
      {"upper bound leaves exactly one page",
       {Bank_1},
       {},
       0x1000,
       0,
       0x48000fff,
       12,
       0x48000000,
       0x48000000},
      {"upper bound one byte short", {Bank_1}, {}, 0x1000, 0, 0x48000ffe, 12, 0, 0},
      {"RAM beginning at the upper bound is not searched",
       {{0x48000000, 0x48000fff}, {0x50000000, 0x5fffffff}},
       {{0x48000000, 0x48000fff}},
       0x1000,
       0,
       0x50000000,
       12,
       0,
       0},
      {"upper bound inside the second RAM region",
       {{0x48000000, 0x48000fff}, {0x50000000, 0x5fffffff}},
       {{0x48000000, 0x48000fff}},
       0x1000,
       0,
       0x50001fff,
       12,
       0x50000000,
       0x50001000},
      {"no block across touching RAM regions",
       {{0x48000000, 0x48ffffff}, {0x49000000, 0x49ffffff}},
       {},
       0x1800000,
       0,
       All,
       12,
       0,
       0},
      {"next bank when the first is taken",
       {Bank_1, Bank_2},
       {{0x48000000, 0x7fffffff}},
       0x1000,
       0,
       All,
       12,
       0x600000000,
       0x63ffff000},
      {"previous bank when the last is taken",
       {Bank_1, Bank_2},
       {{0x600000000, 0x63fffffff}},
       0x1000,
       0,
       All,
       12,
       0x48000000,
       0x7ffff000},
      {"window smaller than the size", {{0x48000000, 0x48000fff}}, {}, 0x2000, 0, All, 12, 0, 0},
      // A RAM region is passed over when the lower bound is at its last byte or the upper
      // bound at its first, even though one byte of it would fit.
      {"lower bound at the region's last byte",
       {{0x48000000, 0x48000fff}},
       {},
       1,
       0x48000fff,
       All,
       0,
       0,
       0},
      {"upper bound at the region's first byte",
       {{0x50000000, 0x5fffffff}},
       {},
       1,
       0,
       0x50000000,
       0,
       0,
       0},
      {"lower bound above the upper bound", {Bank_1}, {}, 0x1000, 0x60000000, 0x50000000, 12, 0, 0},
      {"both bounds on one byte inside RAM",
       {Bank_1},
       {},
       1,
       0x48000800,
       0x48000800,
       0,
       0x48000800,
       0x48000800},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    set_up(c.ram, c.used);
    EXPECT_EQ(manager.find_free_ram(c.size, c.lower, c.upper, c.align_bits, 0), c.forward);
    EXPECT_EQ(manager.find_free_ram_backward(c.size, c.lower, c.upper, c.align_bits, 0),
              c.backward);
  }
}

// The used regions cover the start of bank 1 and the end of bank 2, just where the two directions
// begin. For size 0x123456 the backward start 0x63f000000 - 0x123456 = 0x63eedcbaa rounds down to
// 0x63eedc000.
TEST_F(Free_memory_test, FoundBlocksAreFreeAndInsideRam)
{
  set_up({Bank_1, Bank_2}, {{0x48000000, 0x48ffffff}, {0x63f000000, 0x63fffffff}});
  for (unsigned long long size : {0x1ull, 0x1000ull, 0x123456ull}) {
    for (bool backward : {false, true}) {
      unsigned long long block = backward ? manager.find_free_ram_backward(size, 0, All, 12, 0)
                                          : manager.find_free_ram(size, 0, All, 12, 0);
      // This has to end the test, because a failed search returns 0 and 0 would pass the alignment
      // check below.
      ASSERT_NE(block, 0u);
      Region taken = Region::start_size(block, size);
      EXPECT_EQ(block % 0x1000, 0u);
      EXPECT_EQ(used.find(taken), nullptr);
      EXPECT_NE(ram.contains(taken), nullptr);
    }
  }
}

// Calls the used list's search directly with a window, so the RAM list stays empty. The cases sit
// where 64-bit sums wrap: the address after a region ending at All is 0, and 0xfffffffffffff001
// rounded up to a page is 0 too. Backward, a used region at 0x800 less a size of 0x1000 would give
// an address near the top. A search that went on from such a value could return a wrong block or
// fail to end.
TEST_F(Free_memory_test, SearchesAtTheTopOfTheAddressSpaceNeverWrap)
{
  struct Case {
    char const* what;
    Range window;
    std::vector<Range> used;
    unsigned long long size;
    unsigned align_bits;
    unsigned long long forward, backward;
  };
  Case const cases[] = {
      {"last page",
       {0xffffffffffffe001, All},
       {},
       0x1000,
       12,
       0xfffffffffffff000,
       0xfffffffffffff000},
      {"used region ends at the last address",
       {0xffffffffffffe001, All},
       {{0xfffffffffffff000, All}},
       0x1000,
       12,
       0,
       0},
      {"rounding up passes the top", {0xfffffffffffff001, All}, {}, 0x1000, 12, 0, 0},
      {"one byte at the window's last address", {0x1000, 0x1000}, {}, 1, 0, 0x1000, 0x1000},
      {"used region over the whole address space, window from 0",
       {0, All},
       {{0, All}},
       0x1000,
       12,
       0,
       0},
      {"window near 0 shorter than the size", {0x10, 0x1f}, {}, 0x100, 0, 0, 0},
      {"used region begins below the size", {0x10, 0x2fff}, {{0x800, 0x2fff}}, 0x1000, 12, 0, 0},
      {"used region begins below the size, window up to the top",
       {0x10, All},
       {{0x800, 0x2fff}, {0x3000, All}},
       0x1000,
       12,
       0,
       0},
      {"rounding up past a used region wraps to a window beginning at 0",
       {0, All},
       {{0, 0xfff}, {0x1000, 0xfffffffffffffff0}},
       0x1000,
       12,
       0,
       0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    set_up({}, c.used);
    Region window(c.window.first, c.window.last);
    EXPECT_EQ(used.find_free(window, c.size, c.align_bits), c.forward);
    EXPECT_EQ(used.find_free_backward(window, c.size, c.align_bits), c.backward);
  }
}

// Copies of what the filter was given, kept outside the fixture because the filter is a plain
// function. They are examined after the search has returned.
std::vector<Region> filtered_windows;
std::vector<uint32_t> filter_args;

// Records before it decides, so the count is 1 on the first call after a clear and the window is
// turned down. Later calls accept.
bool reject_first_window(Region const& window, uint32_t arg)
{
  filtered_windows.push_back(window);
  filter_args.push_back(arg);
  return filtered_windows.size() > 1;
}

// The bounds cut both RAM regions, to 0x48800000-0x48ffffff and 0x50000000-0x50800fff, and the
// filter must see these cut windows instead of the full regions.
TEST_F(Free_memory_test, FilterSeesEachWindowAndItsArgument)
{
  set_up({{0x48000000, 0x48ffffff}, {0x50000000, 0x50ffffff}}, {});
  manager.ram_filter = reject_first_window;
  for (bool backward : {false, true}) {
    SCOPED_TRACE(backward ? "backward" : "forward");
    // Without clearing, the second direction would start with two recorded windows and the filter
    // would accept its first one.
    filtered_windows.clear();
    filter_args.clear();
    unsigned long long block =
        backward ? manager.find_free_ram_backward(0x1000, 0x48800000, 0x50800fff, 12, 0xffffffff)
                 : manager.find_free_ram(0x1000, 0x48800000, 0x50800fff, 12, 0xffffffff);
    // The first window visited is rejected, so the block comes from the other one.
    EXPECT_EQ(block, backward ? 0x48fff000u : 0x50000000u);
    ASSERT_EQ(filtered_windows.size(), 2u);
    // Windows are visited in search order, so the lower one comes second when searching backward.
    Region const& low = filtered_windows[backward ? 1 : 0];
    Region const& high = filtered_windows[backward ? 0 : 1];
    EXPECT_EQ(low.begin(), 0x48800000u);
    EXPECT_EQ(low.end(), 0x48ffffffu);
    EXPECT_EQ(high.begin(), 0x50000000u);
    EXPECT_EQ(high.end(), 0x50800fffu);
    for (Region const& w : filtered_windows) {
      EXPECT_STREQ(w.name(), "ram for modules");
      EXPECT_EQ(w.type(), Region::Gap);
      EXPECT_EQ(w.sub_type(), 0);
      EXPECT_FALSE(w.kip_flag());
    }
    EXPECT_EQ(filter_args, (std::vector<uint32_t>{0xffffffff, 0xffffffff}));
  }
}

// A region stores its last address, so it cannot express an empty block. Size 0 therefore stops in
// start_size instead of returning 0 like a search without a result.
TEST_F(Free_memory_test, SizeZeroFailsTheAssertionOfStartSize)
{
  set_up({Bank_1}, {});
  for (bool backward : {false, true}) {
    SCOPED_TRACE(backward ? "backward" : "forward");
    Console_capture console;
    EXPECT_TRUE(console.ends_in_reboot_prompt([&] {
      if (backward)
        manager.find_free_ram_backward(0, 0, All, 12, 0);
      else
        manager.find_free_ram(0, 0, All, 12, 0);
    }));
    // Searching backwards from position 0 can match at the very start only, so this demands that
    // the assertion is the first thing printed.
    EXPECT_EQ(console.text().rfind("pkg/bootstrap/server/src/region:100: static Region "
                                   "Region::start_size(long long unsigned int, long unsigned "
                                   "int, const char*, Type, short int, bool): Assertion `size > "
                                   "0' failed.\n",
                                   0),
              0u);
  }
}

} // namespace
