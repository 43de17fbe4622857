/*
 * Checks how the provider moves boot modules to a target address, using real bytes in memory. A
 * test first describes modules by address and size, loads them as a boot set and lets the provider
 * reserve memory; only then does it move the whole set with move_modules() or a single module with
 * move_module(). The outcome is read from the console text, from the module table with the bytes
 * it points to, and from the region list. Moves that must fail run inside fatal_log(), which hands
 * back the text printed up to the stop.
 */
#include <gtest/gtest.h>

#include <string.h>

#include "support/module_fixture.h"

namespace
{

constexpr uint64_t Load = 0x48000000;
// Lies 16 MiB above Load, so modules placed near Load have to move up, while those placed beyond
// Target move down.
constexpr uint64_t Target = 0x49000000;

// Keeps its own copy of the module contents, because a move may overwrite the memory a module came
// from. place() builds the state a move needs and the expect function compares table and memory
// with the copy. A test that loops over cases calls SetUp() before each place(), so that regions
// and modules of one case do not reach the next.
class Relocation_test : public Module_fixture
{
protected:
  // Modules of the given sizes at the given places; the table lies at Load + 0x1000.
  void place(std::vector<std::pair<uint64_t, size_t>> const& modules)
  {
    Test_boot_set set;
    set.load_address = Load;
    for (size_t i = 0; i < modules.size(); ++i) {
      Test_module m;
      m.name = "mod" + std::to_string(i);
      m.address = modules[i].first;
      // The index goes into the pattern as well as the size, so that modules mixed up by a move
      // can show in the byte comparison.
      m.bytes = pattern_bytes(modules[i].second, unsigned(i) + 1);
      set.modules.push_back(m);
    }
    // place() may run several times in one test; leftovers from an earlier call would shift the
    // indices.
    originals.clear();
    for (Test_module const& m : set.modules)
      originals.push_back(m.bytes);
    load(set);
    // Region ends are inclusive: Load to Load + 0xfff is one 4 KiB page, directly below the table
    // at Load + 0x1000.
    regions_list.add(Region(Load, Load + 0xfff, ".bootstrap", Region::Boot));
    provider.reserve();
  }

  std::vector<uint8_t> bytes_at(uint64_t address, size_t size)
  {
    // Uses the number directly as a pointer, so the range must be mapped at that same address in
    // the test process.
    uint8_t const* p = reinterpret_cast<uint8_t const*>(address);
    return std::vector<uint8_t>(p, p + size);
  }

  // Looks the module up by its index in the table, which a move leaves unchanged even when the
  // address order differs. The end in the descriptor is exclusive, so end minus start is the exact
  // byte size without the padding to a whole page.
  void expect_module_at(unsigned index, uint64_t address)
  {
    Module_desc d = provider.module(index, true);
    EXPECT_EQ(d.start, address) << "module " << index;
    EXPECT_EQ(d.end - d.start, originals[index].size());
    EXPECT_EQ(bytes_at(address, originals[index].size()), originals[index]) << "module " << index;
  }

  // In table order, so index 1 here belongs to module 1 wherever the moves put it.
  std::vector<std::vector<uint8_t>> originals;
};

TEST_F(Relocation_test, ModulesBelowTheTargetMoveUpHighestFirst)
{
  // Index order differs from address order; module 1 overlaps its own destination.
  place({{Load + 0x5000, 0x2100}, {Target - 0x1000, 0x3000}, {Load + 0x3000, 0x10}});
  provider.move_modules(Target);

  // Destinations follow address order, each starting on a new page: module 2 takes one page at
  // 49000000, module 0 with 0x2100 bytes takes three from 49001000, and module 1 begins at
  // 49004000. Module 1 still covers 49000000 to 49001fff at first, so it has to leave before the
  // other two are written.
  EXPECT_EQ(console.take(),
            "  Moving up to 3 modules behind 49000000\n"
            "  moving module 01 { 48fff000-49001fff } -> { 49004000-49006fff } [12288]\n"
            "  moving module 00 { 48005000-480070ff } -> { 49001000-490030ff } [8448]\n"
            "  moving module 02 { 48003000-4800300f } -> { 49000000-4900000f } [16]\n");
  expect_module_at(2, Target);
  expect_module_at(0, Target + 0x1000);
  expect_module_at(1, Target + 0x4000);

  int modules = 0;
  // An entry left behind for an old place would either raise the count above three or begin below
  // Target.
  for (Region const* r = regions_list.begin(); r != regions_list.end(); ++r) {
    if (r->name() != module_region_name)
      continue;
    ++modules;
    EXPECT_EQ(r->type(), Region::Root);
    EXPECT_EQ(r->sub_type(), 0);
    EXPECT_GE(r->begin(), Target) << "the old places left the list";
  }
  EXPECT_EQ(modules, 3);
}

TEST_F(Relocation_test, ModulesAboveTheTargetMoveDownLowestFirst)
{
  place({{Target + 0x20000, 0x1000}, {Target + 0x10000, 0x1800}});
  provider.move_modules(Target);
  // The lower module goes first. Its 0x1800 bytes round up to two pages, which puts module 0 at
  // Target + 0x2000.
  EXPECT_EQ(console.take(),
            "  Moving up to 2 modules behind 49000000\n"
            "  moving module 01 { 49010000-490117ff } -> { 49000000-490017ff } [6144]\n"
            "  moving module 00 { 49020000-49020fff } -> { 49002000-49002fff } [4096]\n");
  expect_module_at(1, Target);
  expect_module_at(0, Target + 0x2000);
}

TEST_F(Relocation_test, ModuleAlreadyInPlaceIsRegisteredAgainWithoutALine)
{
  place({{Target, 0x800}});
  provider.move_modules(Target);
  EXPECT_EQ(console.take(), "  Moving up to 1 modules behind 49000000\n");
  // A region of one byte is enough as a search key, since find() returns the entry that covers it.
  Region* r = regions_list.find(Region(Target, Target));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->name(), module_region_name);
  EXPECT_EQ(r->type(), Region::Root);
  // The inclusive end of 0x800 bytes: the region covers the module itself, not its whole page.
  EXPECT_EQ(r->end(), Target + 0x7ff);
}

TEST_F(Relocation_test, RestOfTheLastPageIsZeroed)
{
  // Paints the destination with a non-zero value first; on memory that was zero anyway, a missing
  // fill would go unnoticed.
  memset(reinterpret_cast<void*>(Target), 0xee, 0x10000);
  place({{Load + 0x3000, 0x6090}, {Load + 0x10000, 0x2000}});
  provider.move_modules(Target);
  expect_module_at(0, Target);
  // 0x6090 bytes round up to 0x7000, which leaves 0x7000 - 0x6090 = 0xf70 bytes to clear.
  EXPECT_EQ(bytes_at(Target + 0x6090, 0xf70), std::vector<uint8_t>(0xf70, 0));
  expect_module_at(1, Target + 0x7000);
  // Module 1 fills 0x7000 to 0x8fff exactly, so the paint must survive from 0x9000 on.
  EXPECT_EQ(*reinterpret_cast<uint8_t*>(Target + 0x9000), 0xee)
      << "a module of whole pages gets no fill";
}

TEST_F(Relocation_test, NoFreeBlockAboveTheTargetEndsInThePromptWithoutAPanic)
{
  place({{Load + 0x3000, 0x80000}, {Load + 0x90000, 0x6500}});
  // Leaves only 0x80000 bytes free from Target up to the blocker. The modules need 0x80000 plus
  // 0x6500 rounded up to 0x7000, together 0x87000.
  regions_list.add(Region(Target + 0x80000, Ram_last, ".blocker", Region::Root));
  std::string log = fatal_log([this] { provider.move_modules(Target); });
  std::string head = "  Moving up to 2 modules behind 49000000\n"
                     "fatal: could not find free RAM region for modules\n"
                     "       need 87000 bytes above 49000000\n"
                     "Regions of list 'RAM'\n";
  // Only the start is compared exactly, because the region listings that follow depend on the
  // whole memory layout.
  EXPECT_EQ(log.substr(0, head.size()), head);
  size_t regions = log.find("Regions of list 'regions'\n");
  EXPECT_NE(regions, std::string::npos);
  EXPECT_EQ(log.substr(log.size() - strlen(Reboot_prompt)), Reboot_prompt);
  EXPECT_EQ(log.find("Panic"), std::string::npos);
  // The search for room comes before the first copy, so a failure leaves the modules where they
  // were.
  EXPECT_EQ(log.find("moving module"), std::string::npos);
}

TEST_F(Relocation_test, MoreThanTheSorterHoldsStopsBeforeAnyMove)
{
  std::vector<std::pair<uint64_t, size_t>> modules;
  // One page apart and 0x10 bytes each, so the modules do not overlap and their number alone
  // causes the stop.
  for (unsigned i = 0; i < 257; ++i)
    modules.push_back({Load + 0x100000 + 0x1000 * i, 0x10});
  place(modules);
  std::string log = fatal_log([this] { provider.move_modules(Target); });
  EXPECT_EQ(log, std::string("  Moving up to 257 modules behind 49000000\n"
                             "too much modules for module sorter\n") +
                     Reboot_prompt);
  EXPECT_EQ(provider.module(0, true).start, Load + 0x100000);
}

TEST_F(Relocation_test, DestinationOutsideRamStops)
{
  struct Case {
    uint64_t dest;
    char const* line;
  } const cases[] = {
      {Ram_last - 0x80,
       "  moving module 00 { 48003000-480030ff } -> { 4bffff7f-4c00007e } [256]\n"},
      // Only the last byte lies outside.
      {Ram_last - 0xfe,
       "  moving module 00 { 48003000-480030ff } -> { 4bffff01-4c000000 } [256]\n"},
  };
  // Calls move_module() directly, so the destination is taken as given, without sorting or a
  // search for free memory.
  for (Case const& c : cases) {
    SCOPED_TRACE(c.line);
    SetUp();
    place({{Load + 0x3000, 0x100}});
    std::string log = fatal_log([&] { provider.move_module(0, c.dest); });
    EXPECT_EQ(log, std::string(c.line) + "Panic: Would move outside of RAM\n" + Reboot_prompt);
  }
}

TEST_F(Relocation_test, DestinationOverlappingUsedMemoryStops)
{
  struct Case {
    uint64_t used_first;
    char const* region_line;
  } const cases[] = {
      {Target + 0x80, "    [ 49000080,  49000fff] {      f80} Root   mbi_rt\n"},
      // Only the module's last byte would meet it.
      {Target + 0xff, "    [ 490000ff,  49000fff] {      f01} Root   mbi_rt\n"},
  };
  // The module would occupy 49000000 to 490000ff. The second case starts the used region at
  // exactly 490000ff, which catches a check that treats the module's last byte as free.
  for (Case const& c : cases) {
    SCOPED_TRACE(c.region_line);
    SetUp();
    place({{Load + 0x3000, 0x100}});
    regions_list.add(Region(c.used_first, Target + 0xfff, ".mbi_rt", Region::Root, 7));
    std::string log = fatal_log([this] { provider.move_module(0, Target); });
    std::string head = "  moving module 00 { 48003000-480030ff } -> { 49000000-490000ff } [256]\n"
                       "ERROR: module target [0x49000000-0x490000ff) overlaps\n" +
                       std::string(c.region_line) + "Regions of list 'regions'\n";
    EXPECT_EQ(log.substr(0, head.size()), head);
    EXPECT_NE(log.find("cannot move module\n" + std::string(Reboot_prompt)), std::string::npos);
  }
}

// A platform that reaches physical memory through a window 16 MiB higher.
class Windowed_platform : public Test_platform
{
public:
  // Source and destination both pass through this shift in a copy, while the table and the region
  // list go on using the unshifted address.
  uint64_t phys_to_loader(uint64_t address) override { return address + Window; }
  static constexpr uint64_t Window = 0x1000000;
};

TEST_F(Relocation_test, CopyGoesThroughThePlatformsWindow)
{
  Windowed_platform windowed;
  plat = &windowed;
  uint64_t src = Load + 0x200000;
  place({{src, 0x10}});
  std::vector<uint8_t> seen = bytes_at(src, 0x10);
  // The copy reads its source through the window, at 49200000 for the physical 48200000, so the
  // module's bytes have to be there too.
  memcpy(reinterpret_cast<void*>(src + Windowed_platform::Window), seen.data(), seen.size());

  provider.move_module(0, Target);
  EXPECT_EQ(console.take(),
            "  moving module 00 { 48200000-4820000f } -> { 49000000-4900000f } [16]\n");
  EXPECT_EQ(bytes_at(Target + Windowed_platform::Window, 0x10), seen);
  EXPECT_EQ(provider.module(0, true).start, Target) << "the table keeps physical addresses";
  EXPECT_NE(regions_list.find(Region(Target, Target + 0xf)), nullptr);
  // The windowed platform is a local object; plat must not point to it once the test returns.
  plat = &platform;
}

// Modules that do not begin on 4 KiB boundaries: the zero fill behind a module moved down
// covers the start of the next one, which has not moved yet.
TEST_F(Relocation_test, ModulesOffPageBoundariesMoveWithoutOverwritingEachOther)
{
  Test_boot_set set;
  set.load_address = Load;
  // The destinations are Target, Target + 0x1000 and Target + 0x2000. Module 1's new page covers
  // module 2's old place at 0x1200, and module 0's page covers module 1's at 0x300, so the moves
  // have to run 2, 1, 0.
  uint64_t const places[] = {Target + 0x100, Target + 0x300, Target + 0x1200};
  std::vector<std::vector<uint8_t>> originals;
  for (unsigned i = 0; i < 3; ++i) {
    Test_module m;
    m.name = "mod" + std::to_string(i);
    m.address = places[i];
    m.bytes = pattern_bytes(0x100, i + 1);
    originals.push_back(m.bytes);
    set.modules.push_back(m);
  }
  load(set);
  provider.reserve();
  provider.move_modules(Target);
  for (unsigned i = 0; i < 3; ++i) {
    Module_desc d = provider.module(i, true);
    EXPECT_EQ(d.start, Target + 0x1000 * i) << "module " << i;
    // Built from the descriptor's start and end, so a wrong size fails the comparison as well as
    // wrong bytes.
    std::vector<uint8_t> moved(reinterpret_cast<uint8_t const*>(d.start),
                               reinterpret_cast<uint8_t const*>(d.end));
    EXPECT_EQ(moved, originals[i]) << "module " << i;
  }
}

// Three modules, module 1 in place already at Target + 0x1000 and module 2 in its last page,
// not on a 4 KiB boundary. Where module 0 lies decides the order of the moves.
TEST_F(Relocation_test, ModuleInPlaceAtTheCursorKeepsTheOrderOfItsGroup)
{
  struct Case {
    char const* what;
    uint64_t module0;
    char const* moves;
  } const cases[] = {
      // Module 1 begins where module 0's new page ends, above the cursor: module 0 moves
      // down on its own, before the run of modules 1 and 2.
      {"module 0 above the target", Target + 0x800,
       "  moving module 00 { 49000800-49000fff } -> { 49000000-490007ff } [2048]\n"
       "  moving module 02 { 49001800-490018ff } -> { 49002000-490020ff } [256]\n"},
      // Module 1 begins at the cursor, so it and module 2 move up with module 0, highest
      // first.
      {"module 0 below the target", Load + 0x3000,
       "  moving module 02 { 49001800-490018ff } -> { 49002000-490020ff } [256]\n"
       "  moving module 00 { 48003000-480037ff } -> { 49000000-490007ff } [2048]\n"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    place({{c.module0, 0x800}, {Target + 0x1000, 0x800}, {Target + 0x1800, 0x100}});
    provider.move_modules(Target);
    // Module 1 gets no line in either case because it stays put. Module 2 needs a page of its own
    // and goes from 49001800 to 49002000.
    EXPECT_EQ(console.take(), std::string("  Moving up to 3 modules behind 49000000\n") + c.moves);
    expect_module_at(0, Target);
    expect_module_at(1, Target + 0x1000);
    expect_module_at(2, Target + 0x2000);
  }
}

} // namespace
