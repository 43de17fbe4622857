/*
 * Pins down Region, an address range with inclusive bounds and a few attributes, and Region_list,
 * which keeps such ranges in slots supplied by the caller. Most tests build a small list, apply
 * one operation and compare the slots in order through bounds_of(), together with the exact
 * console text, since limits, overlaps and overflows are reported there. A fatal report ends in
 * the reboot prompt, which the console capture recognises. Random lists are then compared with a
 * plain reference model, and the last test checks that the memory manager works on the global
 * lists.
 */
#include "memory/region.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "libc/libc.h"
#include "support/console_capture.h"

namespace
{

// Names are compared by address when regions are merged, so tests that want a merge must share
// this one array.
char const Ram_name[] = ".ram";
// The text after the blank is there to be cut off: print() shows only the first word.
char const Kernel_name[] = "boot/kernel -v";

// Both ends belong to the range, so [0x1000, 0x1fff] is 0x1000 bytes and a range of one byte has
// begin equal to end.
struct Bounds {
  unsigned long long begin, end;
};

// Copies the bounds in slot order, which is not always address order once overlapping regions have
// been let in.
std::vector<Bounds> bounds_of(Region_list const& list)
{
  std::vector<Bounds> out;
  for (Region const* r = list.begin(); r != list.end(); ++r)
    out.push_back({r->begin(), r->end()});
  return out;
}

// Lets EXPECT_EQ compare whole vectors of bounds; it has to live in the namespace of Bounds to be
// found.
bool operator==(Bounds const& a, Bounds const& b)
{
  return a.begin == b.begin && a.end == b.end;
}

// GoogleTest finds this by its name and argument type and uses it in failure messages and
// PrintToString(), which would otherwise show raw bytes.
void PrintTo(Bounds const& b, std::ostream* os)
{
  *os << std::hex << "[0x" << b.begin << ", 0x" << b.end << "]";
}

class Region_list_test : public ::testing::Test
{
protected:
  // Starts the list over on the same slots, so a loop can call it once for each case. slot_count
  // must not exceed the 16 slots below. The default limits of ~0ull mean no limit.
  void init(unsigned slot_count, unsigned long long max_size = ~0ull,
            unsigned long long address_limit = ~0ull)
  {
    list.init(slots, slot_count, "test", max_size, address_limit);
  }

  void SetUp() override { init(16); }

  Region slots[16];
  Region_list list;
  Console_capture console;
};

// Builds the whole console output of a failed assertion, prompt and reboot line included. The
// report names the place of the assertion, so moving the assertions in the region code changes the
// text expected here.
std::string assertion_report(char const* expression, unsigned line, char const* function)
{
  return "pkg/bootstrap/server/src/region:" + std::to_string(line) + ": " + function +
         ": Assertion `" + expression +
         "' failed.\nAssertion\n\n\x1b[1mKey press reboots...\x1b[m"
         "\nRebooting.\n\n";
}

// The sub-type is cut to eight bits and read back unsigned: -1 becomes 0xff, and 0x107 becomes 7.
TEST(Region, ConstructorKeepsLowEightBitsOfSubType)
{
  Region r(0x1000, 0x1fff, Ram_name, Region::Root, -1, true);
  EXPECT_EQ(r.begin(), 0x1000u);
  EXPECT_EQ(r.end(), 0x1fffu);
  EXPECT_EQ(r.name(), Ram_name);
  EXPECT_EQ(r.type(), Region::Root);
  EXPECT_EQ(r.sub_type(), 0xff);
  EXPECT_TRUE(r.kip_flag());
  EXPECT_EQ(Region(0, 1, nullptr, Region::Gap, 0x107).sub_type(), 7);
}

TEST(Region, StartSizeCoversSizeBytes)
{
  Region r = Region::start_size(0x48000000, 0x1000, Ram_name, Region::Ram, 3, false);
  EXPECT_EQ(r.begin(), 0x48000000u);
  EXPECT_EQ(r.end(), 0x48000fffu);
  EXPECT_EQ(r.size(), 0x1000u);
  EXPECT_EQ(r.type(), Region::Ram);
  EXPECT_EQ(r.sub_type(), 3);
  // The end is begin + size - 1. At the last address a size of 1 still fits, and the result must
  // not wrap to 0.
  EXPECT_EQ(Region::start_size(~0ull, 1).end(), ~0ull);
}

// Size 0 must be caught by start_size() itself: the end would come out as 0xfff, and the
// constructor would then report a different assertion. With begin ~0ull and size 2 the end wraps
// to 0, which the constructor catches as an end below the begin. The setters check against the
// bound that stays as it is.
TEST(Region, BrokenInvariantsAreReportedWithTheirSite)
{
  char const* const constructor = "Region::Region(long long unsigned int, long long unsigned "
                                  "int, const char*, Type, short int, bool)";
  struct Case {
    char const* what;
    std::function<void()> action;
    char const* expression;
    unsigned line;
    char const* function;
  };
  Case const cases[] = {
      {"end below begin", [] { Region(0x2000, 0x1fff); }, "_begin <= _end", 71, constructor},
      {"size 0", [] { Region::start_size(0x1000, 0); }, "size > 0", 100,
       "static Region Region::start_size(long long unsigned int, long unsigned int, const "
       "char*, Type, short int, bool)"},
      {"range wrapping the address space", [] { Region::start_size(~0ull, 2); }, "_begin <= _end",
       71, constructor},
      {"begin above end", [] { Region(0x1000, 0x1fff).begin(0x2000); }, "_begin <= _end", 163,
       "void Region::begin(long long unsigned int)"},
      {"end below begin by setter", [] { Region(0x1000, 0x1fff).end(0xfff); }, "_begin <= _end",
       170, "void Region::end(long long unsigned int)"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh capture for each case, so that the text compared below belongs to this action alone.
    Console_capture console;
    EXPECT_TRUE(console.ends_in_reboot_prompt(c.action));
    EXPECT_EQ(console.text(), assertion_report(c.expression, c.line, c.function));
  }
}

// The checks allow equality: moving one bound onto the other leaves a valid region of one byte.
TEST(Region, SettersWithinBoundsAreAccepted)
{
  Region r(0x1000, 0x1fff);
  r.begin(0x1fff);
  EXPECT_EQ(r.size(), 1u);
  r.end(0x5000);
  EXPECT_EQ(r.end(), 0x5000u);
  Region q(0x1000, 0x1fff);
  q.end(0x1000);
  EXPECT_EQ(q.size(), 1u);
}

// One shared address, such as 0x1fff in the second case, is an overlap, while ranges that merely
// touch are apart. Containment goes one way only: the last two cases swap the same two ranges, and
// only the larger contains the smaller.
TEST(Region, OverlapAndContainmentUseInclusiveBounds)
{
  struct Case {
    Bounds a, b;
    bool overlaps, contains;
  };
  Case const cases[] = {
      {{0x1000, 0x1fff}, {0x2000, 0x2fff}, false, false},
      {{0x1000, 0x1fff}, {0x1fff, 0x2fff}, true, false},
      {{0x2000, 0x2fff}, {0x1000, 0x2000}, true, false},
      {{0x1000, 0x2fff}, {0x1000, 0x2fff}, true, true},
      {{0x1000, 0x2fff}, {0x1800, 0x1800}, true, true},
      {{0x1800, 0x1800}, {0x1000, 0x2fff}, true, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.a) + " vs " + testing::PrintToString(c.b));
    Region a(c.a.begin, c.a.end), b(c.b.begin, c.b.end);
    EXPECT_EQ(a.overlaps(b), c.overlaps);
    EXPECT_EQ(a.contains(b), c.contains);
  }
}

// The columns are begin, end, size, type and name. A leading dot is dropped, the name stops at the
// first blank, and a null name prints as nothing. Of a long word the tail is kept, here the last
// 56 of 70 characters. The last range ends at ~0ull - 1 because its size, ~0ull, is the largest
// that 64 bits can hold.
TEST(Region, PrintShowsRangeTypeAndShortName)
{
  std::string const long_word(70, 'w');
  struct Case {
    Region region;
    std::string expected;
  };
  Case const cases[] = {
      {Region(0x48000000, 0x7fffffff, Ram_name, Region::Ram),
       "    [ 48000000,  7fffffff] { 38000000} Ram    ram\n"},
      {Region(0x1000, 0x1fff, Kernel_name, Region::Kern),
       "    [     1000,      1fff] {     1000} Kern   boot/kernel\n"},
      {Region(0x1000, 0x1fff, nullptr, Region::Pager0),
       "    [     1000,      1fff] {     1000} Pager0 \n"},
      {Region(0, ~0ull - 1, long_word.c_str(), Region::Info),
       "    [        0, fffffffffffffffe] {ffffffffffffffff} Info   " + long_word.substr(14) +
           "\n"},
  };
  for (Case const& c : cases) {
    Console_capture console;
    c.region.print();
    EXPECT_EQ(console.text(), c.expected);
  }
}

// Region(0, 0) is reported as invalid, while one byte at another address is skipped without a
// word. Neither takes a slot nor counts towards the combined size.
TEST_F(Region_list_test, InvalidAndOneByteRegionsAreNotStored)
{
  list.add(Region(0, 0));
  EXPECT_EQ(console.take(), "  WARNING: trying to add invalid region to test list.\n");
  list.add(Region(0x5000, 0x5000));
  EXPECT_EQ(console.take(), "");
  EXPECT_EQ(list.begin(), list.end());
  EXPECT_EQ(list._combined_size, 0u);
}

// The address limit is exclusive: with 0x40000000 the last address that can be stored is
// 0x3fffffff. A region starting at the limit is dropped, and one reaching over it is shortened,
// even when it is a single byte too long, as in the last case.
TEST_F(Region_list_test, AddressLimitDropsOrShortens)
{
  struct Case {
    Bounds in;
    std::vector<Bounds> stored;
    std::string log;
  };
  Case const cases[] = {
      {{0x1000, 0x1fff}, {{0x1000, 0x1fff}}, ""},
      {{0x40000000, 0x40000fff},
       {},
       "  Dropping 'test' region   [ 40000000,  40000fff] {     1000} due to 1024 MB address "
       "limit\n"},
      {{0x3ffff000, 0x40000fff},
       {{0x3ffff000, 0x3fffffff}},
       "  Limiting 'test' region   [ 3ffff000,  40000fff] {     2000} to   [ 3ffff000,  "
       "3fffffff] {     1000} due to 1024 MB address limit\n"},
      {{0x3ffff000, 0x40000000},
       {{0x3ffff000, 0x3fffffff}},
       "  Limiting 'test' region   [ 3ffff000,  40000000] {     1001} to   [ 3ffff000,  "
       "3fffffff] {     1000} due to 1024 MB address limit\n"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    init(16, ~0ull, 0x40000000);
    // Throws away anything init() may have printed, so that the log holds only what add() says.
    console.take();
    list.add(Region(c.in.begin, c.in.end));
    EXPECT_EQ(console.take(), c.log);
    EXPECT_EQ(bounds_of(list), c.stored);
  }
}

// The first two regions use 512 of the 768 MB. The third asks for 1 GiB and gets the 256 MB left,
// 0x10000000 bytes. The fourth is dropped although its address lies below the third's: the order
// of the calls decides, not the address.
TEST_F(Region_list_test, SizeLimitTakesWholeThenShortensThenDrops)
{
  init(16, 0x30000000);
  list.add(Region(0x48000000, 0x57ffffff));
  list.add(Region(0x600000000, 0x60fffffff));
  EXPECT_EQ(console.take(), "");
  list.add(Region(0x700000000, 0x73fffffff));
  EXPECT_EQ(console.take(), "  Limiting 'test' region   [700000000, 73fffffff] { 40000000} to  "
                            " [700000000, 70fffffff] { 10000000} due to 768 MB size limit\n");
  EXPECT_EQ(list._combined_size, 0x30000000u);
  list.add(Region(0x500000000, 0x500000fff));
  EXPECT_EQ(console.take(), "  Dropping 'test' region   [500000000, 500000fff] {     1000} due "
                            "to 768 MB size limit\n");
  EXPECT_EQ(bounds_of(list),
            (std::vector<Bounds>{
                {0x48000000, 0x57ffffff}, {0x600000000, 0x60fffffff}, {0x700000000, 0x70fffffff}}));
}

// A limit of 0 is a real limit and does not mean unlimited.
TEST_F(Region_list_test, ZeroSizeLimitDropsEverything)
{
  init(16, 0);
  list.add(Region(0x48000000, 0x7fffffff));
  EXPECT_EQ(console.take(), "  Dropping 'test' region   [ 48000000,  7fffffff] { 38000000} due "
                            "to 0 MB size limit\n");
  EXPECT_EQ(list.begin(), list.end());
}

// Treated as an ordinary exclusive limit, ~0ull would cost this region its last byte; it has to
// stand for no limit at all.
TEST_F(Region_list_test, WithoutLimitsARegionEndingAtTheLastAddressStaysWhole)
{
  list.add(Region(0xfffffffffffff000, ~0ull));
  EXPECT_EQ(console.take(), "");
  EXPECT_EQ(bounds_of(list), (std::vector<Bounds>{{0xfffffffffffff000, ~0ull}}));
}

// Regions that touch are kept as separate entries, because add() does not merge while slots are
// free. The total is five times 0x1000.
TEST_F(Region_list_test, InsertionKeepsTheListSortedAndCountsSizes)
{
  list.add(Region(0x5000, 0x5fff));
  list.add(Region(0x1000, 0x1fff));
  list.add(Region(0x3000, 0x3fff));
  list.add(Region(0x2000, 0x2fff)); // touches both neighbours
  list.add(Region(0x6000, 0x6fff));
  EXPECT_EQ(console.text(), "");
  EXPECT_EQ(bounds_of(list), (std::vector<Bounds>{{0x1000, 0x1fff},
                                                  {0x2000, 0x2fff},
                                                  {0x3000, 0x3fff},
                                                  {0x5000, 0x5fff},
                                                  {0x6000, 0x6fff}}));
  EXPECT_EQ(list._combined_size, 0x5000u);
}

// The new region shares just address 0x3000 with the second one. The report shows the new region,
// the one it hits and then the list, in which the new region does not appear: the check comes
// before the insertion.
TEST_F(Region_list_test, OneSharedBytePanicsWithTheOverlapReport)
{
  list.add(Region(0x1000, 0x1fff, Ram_name, Region::Boot));
  list.add(Region(0x3000, 0x3fff, Kernel_name, Region::Kern));
  EXPECT_TRUE(console.ends_in_reboot_prompt(
      [&] { list.add(Region(0x2000, 0x3000, ".new", Region::Root)); }));
  EXPECT_EQ(console.text(), "  New region for list test:\t    [     2000,      3000] {     1001} "
                            "Root   new\n"
                            "  overlaps with:         \t    [     3000,      3fff] {     1000} "
                            "Kern   boot/kernel\n"
                            "Regions of list 'test'\n"
                            "    [     1000,      1fff] {     1000} Boot   ram\n"
                            "    [     3000,      3fff] {     1000} Kern   boot/kernel\n"
                            "region overlap\n\n\x1b[1mKey press reboots...\x1b[m\nRebooting.\n\n");
}

TEST_F(Region_list_test, OverlapsAreCaughtWhereverTheNewRegionLands)
{
  // In turn: reaching the first region from below, sharing its last byte, covering both regions,
  // lying inside the first, and enclosing the second.
  Bounds const overlapping[] = {
      {0x0800, 0x1000}, {0x1fff, 0x2000}, {0x0000, 0x9fff}, {0x1800, 0x1900}, {0x4fff, 0x6000}};
  for (Bounds const& b : overlapping) {
    SCOPED_TRACE(testing::PrintToString(b));
    init(16);
    list.add(Region(0x1000, 0x1fff));
    list.add(Region(0x5000, 0x5fff));
    EXPECT_TRUE(console.ends_in_reboot_prompt([&] { list.add(Region(b.begin, b.end)); }));
    EXPECT_NE(console.take().find("region overlap\n"), std::string::npos);
  }
}

// With leave to overlap, a region goes before the first slot whose end is not below its begin. For
// 0x6000 that is [0x5000, 0x8fff], since 0x1fff lies below 0x6000 and 0x8fff does not. The list is
// then no longer sorted by begin, and code walking it must not rely on that.
TEST_F(Region_list_test, MayOverlapInsertsBeforeTheFirstRegionReachingItsBegin)
{
  list.add(Region(0x1000, 0x1fff));
  list.add(Region(0x5000, 0x8fff));
  list.add(Region(0x6000, 0x6fff), true);
  list.add(Region(0x0800, 0x1800), true);
  EXPECT_EQ(console.text(), "");
  EXPECT_EQ(bounds_of(list),
            (std::vector<Bounds>{
                {0x0800, 0x1800}, {0x1000, 0x1fff}, {0x6000, 0x6fff}, {0x5000, 0x8fff}}));
}

// The fourth add finds no free slot, so the list merges its first two regions and gains one. The
// new region goes in after that, which is why 0x8000 and 0x9000 stay apart until the next add
// forces another merge.
TEST_F(Region_list_test, FullListIsOptimizedBeforeItOverflows)
{
  init(3);
  list.add(Region(0x1000, 0x1fff, Ram_name));
  list.add(Region(0x2000, 0x2fff, Ram_name));
  list.add(Region(0x8000, 0x8fff, Ram_name));
  list.add(Region(0x9000, 0x9fff, Ram_name));
  EXPECT_EQ(bounds_of(list),
            (std::vector<Bounds>{{0x1000, 0x2fff}, {0x8000, 0x8fff}, {0x9000, 0x9fff}}));

  list.add(Region(0xb000, 0xbfff, Kernel_name));
  EXPECT_EQ(bounds_of(list),
            (std::vector<Bounds>{{0x1000, 0x2fff}, {0x8000, 0x9fff}, {0xb000, 0xbfff}}));

  // By now no two neighbours can be merged: the first two are too far apart and the third has
  // another name. The add must therefore panic.
  console.take();
  EXPECT_TRUE(console.ends_in_reboot_prompt([&] { list.add(Region(0xd000, 0xdfff)); }));
  EXPECT_EQ(console.text(), "Bootstrap: add_nolimitcheck: Region overflow\n\n\n\x1b[1mKey press "
                            "reboots...\x1b[m\nRebooting.\n\n");
}

// Two regions merge when name pointer, type, sub-type and flag are equal and the second begins no
// later than the page after the one the first ends in. The merged region takes in the bytes
// between them: in the case of 0x2800 it also covers 0x2000 to 0x27ff, which neither region had.
TEST_F(Region_list_test, OptimizeMergesOnlyRegionsOfOneKindInNeighbouringPages)
{
  // The same characters as Ram_name in an array of its own, hence at another address.
  static char const same_text[] = ".ram";
  struct Case {
    char const* what;
    Region second;
    bool merged;
    unsigned long long first_last = 0x1fff; // the first region is [0x1000, first_last]
  };
  Case const cases[] = {
      {"touching", Region(0x2000, 0x2fff, Ram_name, Region::Ram), true},
      {"odd addresses in neighbouring pages", Region(0x2001, 0x2fff, Ram_name, Region::Ram), true,
       0x1ffe},
      {"in the next page", Region(0x2800, 0x2fff, Ram_name, Region::Ram), true},
      {"one page apart", Region(0x3000, 0x3fff, Ram_name, Region::Ram), false},
      {"equal name text at another address", Region(0x2000, 0x2fff, same_text, Region::Ram), false},
      {"other type", Region(0x2000, 0x2fff, Ram_name, Region::Boot), false},
      {"other sub-type", Region(0x2000, 0x2fff, Ram_name, Region::Ram, 1), false},
      {"other flag", Region(0x2000, 0x2fff, Ram_name, Region::Ram, 0, true), false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    init(16);
    list.add(Region(0x1000, c.first_last, Ram_name, Region::Ram));
    list.add(c.second);
    list.optimize();
    if (c.merged)
      EXPECT_EQ(bounds_of(list), (std::vector<Bounds>{{0x1000, 0x2fff}}));
    else
      EXPECT_EQ(bounds_of(list),
                (std::vector<Bounds>{{0x1000, c.first_last}, {c.second.begin(), c.second.end()}}));
  }
}

// Pages 1 to 4 collapse into one region. Pages 7 and 8 are neighbours but differ in name, so they
// stay apart, as do 0x4fff and 0x8000 with the gap between them. Merging touching regions leaves
// the total alone: six pages, 0x6000.
TEST_F(Region_list_test, OptimizeMergesChainsAndKeepsRegionsItCannotMerge)
{
  for (unsigned long long page = 1; page <= 4; ++page)
    list.add(Region(page << 12, (page << 12) + 0xfff, Ram_name));
  list.add(Region(0x7000, 0x7fff, Kernel_name));
  list.add(Region(0x8000, 0x8fff, Ram_name));
  list.optimize();
  EXPECT_EQ(bounds_of(list),
            (std::vector<Bounds>{{0x1000, 0x4fff}, {0x7000, 0x7fff}, {0x8000, 0x8fff}}));
  EXPECT_EQ(list._combined_size, 0x6000u);
}

// The second region goes in with leave to overlap and lands in the first slot both times. The
// merge must keep the lower begin and the higher end: taking the end of the later slot would
// shrink the first case to 0x2fff, and taking the begin of the earlier slot would lose 0x1000 in
// the second.
TEST_F(Region_list_test, OptimizeOfOverlappingRegionsLosesNoneOfThem)
{
  struct Case {
    char const* what;
    Bounds first_added, second_added;
  };
  Case const cases[] = {
      {"inner region behind the outer one", {0x2000, 0x2fff}, {0x1000, 0x5fff}},
      {"outer region behind the inner one", {0x1000, 0x5fff}, {0x2000, 0x2fff}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    init(16);
    list.add(Region(c.first_added.begin, c.first_added.end, Ram_name));
    list.add(Region(c.second_added.begin, c.second_added.end, Ram_name), true);
    list.optimize();
    EXPECT_EQ(bounds_of(list), (std::vector<Bounds>{{0x1000, 0x5fff}}));
  }
}

// A range can be cut out only if it lies within a single region; otherwise sub() returns false and
// the list stays as it was. Cutting at an edge moves one bound, and cutting the middle leaves two
// pieces.
TEST_F(Region_list_test, SubInItsFourShapes)
{
  struct Case {
    char const* what;
    Bounds range;
    bool result;
    std::vector<Bounds> left;
  };
  Case const cases[] = {
      {"whole region", {0x4000, 0x7fff}, true, {{0x1000, 0x1fff}}},
      {"head", {0x4000, 0x4fff}, true, {{0x1000, 0x1fff}, {0x5000, 0x7fff}}},
      {"tail", {0x7000, 0x7fff}, true, {{0x1000, 0x1fff}, {0x4000, 0x6fff}}},
      {"middle", {0x5000, 0x5fff}, true, {{0x1000, 0x1fff}, {0x4000, 0x4fff}, {0x6000, 0x7fff}}},
      {"across two regions", {0x1000, 0x4fff}, false, {{0x1000, 0x1fff}, {0x4000, 0x7fff}}},
      {"sticking out", {0x7000, 0x8fff}, false, {{0x1000, 0x1fff}, {0x4000, 0x7fff}}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    init(16);
    list.add(Region(0x1000, 0x1fff));
    list.add(Region(0x4000, 0x7fff, Kernel_name, Region::Kern, 5, true));
    EXPECT_EQ(list.sub(Region(c.range.begin, c.range.end)), c.result);
    EXPECT_EQ(bounds_of(list), c.left);
    // What is left of the second region, including a newly made tail, must carry all its
    // attributes. The first region has none to check, and when the whole second region is gone the
    // loop does not run.
    for (Region const* r = list.begin() + 1; r != list.end(); ++r) {
      EXPECT_EQ(r->name(), Kernel_name);
      EXPECT_EQ(r->type(), Region::Kern);
      EXPECT_EQ(r->sub_type(), 5);
      EXPECT_TRUE(r->kip_flag());
    }
  }
}

// The tail [0x6000, 0x7fff] goes in as an entry of its own and adds its 0x2000 to the total, which
// still holds the 0x4000 counted by the first add.
TEST_F(Region_list_test, SubOfTheMiddleCountsTheTailAgain)
{
  list.add(Region(0x4000, 0x7fff));
  list.sub(Region(0x5000, 0x5fff));
  EXPECT_EQ(list._combined_size, 0x4000u + 0x2000u);
}

// The small region sits before the big one that encloses it. Address 0x2800 lies in both, and the
// earlier slot wins. For [0x1000, 0x2fff] the small region overlaps but does not contain the
// range, so contains() must go on to the big one. A range that spans two regions is contained in
// neither.
TEST_F(Region_list_test, FindAndContainsAnswerTheFirstRegionInListOrder)
{
  list.add(Region(0x1000, 0x8fff));
  list.add(Region(0x2000, 0x2fff), true);
  list.add(Region(0xa000, 0xafff));
  Region const* small = list.begin();
  Region const* big = list.begin() + 1;
  ASSERT_EQ(small->begin(), 0x2000u);
  ASSERT_EQ(big->begin(), 0x1000u);

  EXPECT_EQ(list.find(Region(0x2800, 0x2800)), small);
  EXPECT_EQ(list.find(Region(0x1000, 0x1000)), big);
  EXPECT_EQ(list.find(Region(0x9000, 0x9fff)), nullptr);
  EXPECT_EQ(list.find(Region(0x9000, 0xa000)), list.begin() + 2);
  EXPECT_EQ(list.contains(Region(0x2000, 0x2fff)), small);
  EXPECT_EQ(list.contains(Region(0x1000, 0x2fff)), big);
  EXPECT_EQ(list.contains(Region(0x8000, 0xa000)), nullptr);
}

TEST_F(Region_list_test, RemoveMovesLaterSlotsDown)
{
  list.add(Region(0x1000, 0x1fff));
  list.add(Region(0x3000, 0x3fff));
  list.add(Region(0x5000, 0x5fff));
  list.remove(list.begin());
  EXPECT_EQ(bounds_of(list), (std::vector<Bounds>{{0x3000, 0x3fff}, {0x5000, 0x5fff}}));
  // The last slot: nothing follows that would have to move down.
  list.remove(list.begin() + 1);
  EXPECT_EQ(bounds_of(list), (std::vector<Bounds>{{0x3000, 0x3fff}}));
}

TEST_F(Region_list_test, DumpOfAnEmptyListIsTheHeaderLine)
{
  list.dump();
  EXPECT_EQ(console.text(), "Regions of list 'test'\n");
}

// Each line takes the lowest begin above the one printed before, and among equal begins the
// earlier slot. So .c is printed for 0x5000 and .a is passed over. After 0x6000 nothing higher is
// left for the fifth line, which falls back to the fifth slot, and that is .a.
TEST_F(Region_list_test, DumpPrintsByBeginAndFallsBackToSlotOrderOnEqualBeginnings)
{
  list.add(Region(0x5000, 0x8fff, ".a"));
  list.add(Region(0x6000, 0x6fff, ".b"), true);
  list.add(Region(0x5000, 0x5fff, ".c"), true);
  list.add(Region(0, 0x1fff, ".d"));
  list.add(Region(0x5800, 0x5fff, ".e"), true);
  ASSERT_EQ(
      bounds_of(list),
      (std::vector<Bounds>{
          {0, 0x1fff}, {0x5800, 0x5fff}, {0x5000, 0x5fff}, {0x6000, 0x6fff}, {0x5000, 0x8fff}}));
  console.take();
  list.dump();
  EXPECT_EQ(console.text(), "Regions of list 'test'\n"
                            "    [        0,      1fff] {     2000} Gap    d\n"
                            "    [     5000,      5fff] {     1000} Gap    c\n"
                            "    [     5800,      5fff] {      800} Gap    e\n"
                            "    [     6000,      6fff] {     1000} Gap    b\n"
                            "    [     5000,      8fff] {     4000} Gap    a\n");
}

// Ranges that touch are united as well: [0x2000, 0x2fff] joins the region ending at 0x1fff,
// whereas [0x2001, 0x3ffe] misses both neighbours by one byte. One call can swallow several
// regions, as when [0x4800, top] takes in b and c. The ranges at address 0 and at the last address
// matter because begin - 1 and end + 1 wrap there.
TEST_F(Region_list_test, UniteMergesWhatOverlapsOrTouchesAndKeepsTheRestApart)
{
  struct Case {
    char const* what;
    Bounds range;
    std::vector<Bounds> after;
  };
  unsigned long long const top = ~0ull;
  Bounds const a{0x1000, 0x1fff}, b{0x4000, 0x4fff}, c{0x8000, 0x8fff};
  Case const cases[] = {
      {"below all", {0x0000, 0x0800}, {{0x0000, 0x0800}, a, b, c}},
      {"between, apart", {0x2001, 0x3ffe}, {a, {0x2001, 0x3ffe}, b, c}},
      {"touching the lower", {0x2000, 0x2fff}, {{0x1000, 0x2fff}, b, c}},
      {"touching the upper", {0x3000, 0x3fff}, {a, {0x3000, 0x4fff}, c}},
      {"filling the gap", {0x2000, 0x3fff}, {{0x1000, 0x4fff}, c}},
      {"over the first two", {0x0800, 0x5800}, {{0x0800, 0x5800}, c}},
      {"inside one", {0x1100, 0x1200}, {a, b, c}},
      {"from address 0 to the first", {0x0000, 0x0fff}, {{0x0000, 0x1fff}, b, c}},
      {"up to the last address", {0x4800, top}, {a, {0x4000, top}}},
      {"above all", {0xa000, top}, {a, b, c, {0xa000, top}}},
  };
  for (Case const& t : cases) {
    SCOPED_TRACE(t.what);
    init(16);
    // Added from the highest to the lowest, so unite() has to find the sorted place by itself.
    ASSERT_TRUE(list.unite(Region(c.begin, c.end)));
    ASSERT_TRUE(list.unite(Region(b.begin, b.end)));
    ASSERT_TRUE(list.unite(Region(a.begin, a.end)));
    EXPECT_TRUE(list.unite(Region(t.range.begin, t.range.end)));
    EXPECT_EQ(bounds_of(list), t.after);
  }
}

// The slots behind a removed one move down, and nothing beyond the last one is read: the
// list's storage here is exactly as long as the list, where AddressSanitizer sees its end.
TEST(Region_list_storage, RemoveFromAFullListReadsOnlyItsSlots)
{
  std::unique_ptr<Region[]> slots(new Region[3]);
  Region_list list;
  list.init(slots.get(), 3, "full", ~0ull, ~0ull);
  // Each region is followed by a free page, and the third add takes the last slot.
  for (unsigned long long at : {0x1000ull, 0x3000ull, 0x5000ull})
    list.add(Region(at, at + 0xfff));
  list.remove(list.begin());
  EXPECT_EQ(bounds_of(list), (std::vector<Bounds>{{0x3000, 0x3fff}, {0x5000, 0x5fff}}));
}

// [0x2000, 0x2fff] touches the first region and only makes it longer, so it fits into a full list.
// [0x8000, 0x8fff] would need a third slot: unite() answers false and leaves the list alone, where
// add() would panic.
TEST_F(Region_list_test, UniteRefusesOnlyWhatNeedsASlotOfAFullList)
{
  init(2);
  ASSERT_TRUE(list.unite(Region(0x1000, 0x1fff)));
  ASSERT_TRUE(list.unite(Region(0x4000, 0x4fff)));
  EXPECT_TRUE(list.unite(Region(0x2000, 0x2fff)));
  EXPECT_FALSE(list.unite(Region(0x8000, 0x8fff)));
  EXPECT_EQ(bounds_of(list), (std::vector<Bounds>{{0x1000, 0x2fff}, {0x4000, 0x4fff}}));
}

// The list in the plain terms of its contract: every position, search and dump found by
// walking the slots from the first.
struct Reference_list {
  std::vector<Region> regions;

  // The test against the last slot comes first and matters once regions overlap. With [0x1000,
  // 0x8fff] before [0x5000, 0x5fff], a region beginning at 0x7000 goes to the end, because 0x7000
  // is above 0x5fff. The walk alone would stop at the first slot.
  size_t position(Region const& r) const
  {
    if (regions.empty() || r.begin() > regions.back().end())
      return regions.size();
    size_t p = 0;
    while (p < regions.size() && regions[p].end() < r.begin())
      ++p;
    return p;
  }
  // Looks only at the region now at the insertion position, not at the whole list. In the example
  // above, 0x7000 lies inside the first region, yet this answers false because the position is
  // past the last slot.
  bool overlaps_at(Region const& r) const
  {
    size_t p = position(r);
    return p < regions.size() && r.end() >= regions[p].begin();
  }
  void add(Region const& r) { regions.insert(regions.begin() + position(r), r); }
  // Gives the slot number of the first overlapping region, or -1, in the form index_of() makes of
  // the list's own answer.
  long find(Region const& range) const
  {
    for (size_t i = 0; i < regions.size(); ++i)
      if (regions[i].overlaps(range))
        return static_cast<long>(i);
    return -1;
  }
  long contains(Region const& range) const
  {
    for (size_t i = 0; i < regions.size(); ++i)
      if (regions[i].contains(range))
        return static_cast<long>(i);
    return -1;
  }
  // Prints one line for each slot through the same Region::print(), so the captured text can be
  // compared directly. The strict comparison keeps the earlier slot among equal begins, and bound
  // moves one past the begin just printed.
  void dump() const
  {
    Libc::printf("Regions of list 'test'\n");
    unsigned long long bound = 0;
    for (size_t slot = 0; slot < regions.size(); ++slot) {
      Region const* next = nullptr;
      for (Region const& r : regions)
        if (r.begin() >= bound && (!next || r.begin() < next->begin()))
          next = &r;
      if (next)
        bound = next->begin() + 1;
      else
        next = &regions[slot];
      next->print();
    }
  }
};

// Turns a search result into a slot number, as pointers into the list's slots mean nothing to the
// model's copies.
long index_of(Region_list const& list, Region const* r)
{
  return r ? static_cast<long>(r - list.begin()) : -1;
}

// Lists built by random adds, with and without leave to overlap, answer every position,
// search and dump as the walk from the first slot does, before and after the first overlap.
TEST(Region_list_searches, AnswerAsTheWalkFromTheFirstSlot)
{
  // The name pointers are carried over into the model's copies, so comparing pointers is enough to
  // tell the regions apart.
  static char const* const names[] = {".a", ".b", ".c", ".d"};
  Console_capture console;
  for (unsigned seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 random(seed);
    auto below = [&](unsigned long long n) { return random() % n; };
    // The slots are shared by all 200 rounds, so the empty start of each round rests on init().
    // The model never merges: the adds of one round must not outrun Regions_slot_count, where
    // add() would begin to optimize.
    static Region slots[Regions_slot_count];
    Region_list list;
    list.init(slots, Regions_slot_count, "test");
    Reference_list model;
    // Odd seeds never overlap. Even seeds may do so from step 31 on, when there is already a
    // sorted list for the overlaps to disturb.
    bool const overlaps_later = seed % 2 == 0;
    for (unsigned step = 0; step < 60; ++step) {
      // Begins fall on quarter pages, and sizes run from 0x400 to 0x2c00 bytes. One-byte regions,
      // which the list would skip and the model would keep, cannot arise.
      unsigned long long first = below(64) * 0x1000 + below(4) * 0x400;
      Region r(first, first + below(6) * 0x800 + 0x3ff, names[below(4)]);
      bool const overlapping = model.overlaps_at(r);
      if (overlapping && !(overlaps_later && step > 30))
        continue;
      // Leave to overlap is given only where the model sees an overlap, so a list that finds one
      // elsewhere panics instead of passing unnoticed.
      list.add(r, overlapping);
      model.add(r);
      ASSERT_EQ(bounds_of(list).size(), model.regions.size());
      for (size_t i = 0; i < model.regions.size(); ++i)
        ASSERT_TRUE(list.begin()[i].begin() == model.regions[i].begin() &&
                    list.begin()[i].end() == model.regions[i].end() &&
                    list.begin()[i].name() == model.regions[i].name())
            << "slot " << i;
      // Ranges may begin beyond the last page used for regions, page 63, so that searches also
      // come back empty.
      unsigned long long at = below(70) * 0x1000;
      Region range(at, at + below(3) * 0x1000 + 0xff);
      EXPECT_EQ(index_of(list, list.find(range)), model.find(range));
      EXPECT_EQ(index_of(list, list.contains(range)), model.contains(range));
    }
    // Model and list print to the same console, so it is emptied before each dump and only one
    // text is taken at a time.
    console.take();
    model.dump();
    std::string const expected = console.take();
    list.dump();
    EXPECT_EQ(console.take(), expected);
  }
}

// The boot places its images through mem_manager: what it finds must be the boot's own RAM
// list minus its used-regions list, with no RAM filtered out.
TEST(Global_region_lists, MemoryManagerPlacesIntoTheBootsRamAroundItsUsedRegions)
{
  ram_list.init(ram_slots, Ram_slot_count, "RAM");
  regions_list.init(regions_slots, Regions_slot_count, "regions");
  ram_list.add(Region(0x48000000, 0x4fffffff, ".ram", Region::Ram), false);
  ram_list.add(Region(0x600000000, 0x63fffffff, ".ram", Region::Ram), false);
  regions_list.add(Region(0x48000000, 0x480fffff, ".kernel", Region::Kern), false);
  regions_list.add(Region(0x63ff00000, 0x63fffffff, ".firmware", Region::Boot), false);

  ASSERT_NE(mem_manager, nullptr);
  // The kernel fills the first MiB of the lower bank, so the lowest free block starts right behind
  // it, at 0x48100000.
  EXPECT_EQ(mem_manager->find_free_ram(0x1000, 0, ~0ull, 12, 0), 0x48100000u);
  // From the top, the firmware begins at 0x63ff00000; one block of 0x1000 below that is
  // 0x63feff000.
  EXPECT_EQ(mem_manager->find_free_ram_backward(0x1000, 0, ~0ull, 12, 0), 0x63feff000u);
  // The block is 256 MiB, while the lower bank has 128 MiB, of which the kernel leaves 127. The
  // search must move on to the start of the second bank.
  EXPECT_EQ(mem_manager->find_free_ram(0x10000000, 0, ~0ull, 12, 0), 0x600000000u)
      << "a block larger than what is left of the first bank";
}

} // namespace
