/*
 * Checks the module information block that construct_mbi builds: its contents, the place and size
 * of its region, and the stops on bad input. place() loads a boot set and reserves its memory,
 * build() then constructs the block with Target as the modules' destination, and the helpers read
 * it back by turning stored addresses into pointers. A 48-byte header is followed by 32-byte
 * entries and then by the strings, in slots of eight bytes.
 */
#include "module_info_block.h"

#include <gtest/gtest.h>

#include <string.h>

#include "modules/internal_modules.h"
#include "support/module_fixture.h"

namespace
{

constexpr uint64_t Load = 0x48000000;
constexpr uint64_t Target = 0x49000000;

class Mbi_test : public Module_fixture
{
protected:
  // Modules of the given types with the given command lines, one page apart from
  // Load + 0x10000; the loader's own image covers [Load, Load + 0xfff].
  void place(std::vector<std::pair<uint64_t, std::string>> const& modules)
  {
    Test_boot_set set;
    set.load_address = Load;
    for (size_t i = 0; i < modules.size(); ++i) {
      Test_module m;
      m.name = "m" + std::to_string(i);
      m.cmdline = modules[i].second;
      m.flags = modules[i].first;
      m.address = Load + 0x10000 + 0x1000 * i;
      m.bytes = pattern_bytes(0x100 + i, unsigned(i));
      set.modules.push_back(m);
    }
    load(set);
    regions_list.add(Region(Load, Load + 0xfff, ".bootstrap", Region::Boot));
    provider.reserve();
  }

  // The output is dropped after a normal return; where construct_mbi stops, take() is not reached
  // and fatal_log still gets the text.
  vqutil_vqmod_info* build(Internal_module_list const& internals = {nullptr, 0})
  {
    vqutil_vqmod_info* mbi = provider.construct_mbi(Target, internals);
    console.take();
    return mbi;
  }

  static vqutil_vqmod_entry const* entries(vqutil_vqmod_info const* mbi)
  {
    return reinterpret_cast<vqutil_vqmod_entry const*>(mbi->mods);
  }

  static char const* cmdline(vqutil_vqmod_entry const& e)
  {
    return reinterpret_cast<char const*>(e.cmdline);
  }

  Region const* block_region()
  {
    for (Region const* r = regions_list.begin(); r != regions_list.end(); ++r)
      if (r->name() && strcmp(r->name(), ".mbi_rt") == 0)
        return r;
    return nullptr;
  }
};

TEST_F(Mbi_test, SevenModulesFillHeaderEntriesAndStrings)
{
  std::vector<std::pair<uint64_t, std::string>> modules;
  for (unsigned i = 0; i < 7; ++i)
    modules.push_back({i == 0 ? Kernel : Other, "mod" + std::to_string(i) + " -x"});
  place(modules);
  // What a board's RAM holds before the block is built there: anything.
  memset(reinterpret_cast<void*>(Load + 0x2000), 0xa5, 0x1000);
  vqutil_vqmod_info* mbi = build();
  uint64_t block = reinterpret_cast<uint64_t>(mbi);

  EXPECT_EQ(block, Load + 0x2000) << "the lowest free page behind the table, below the target";
  EXPECT_EQ(mbi->mods_count, 7u);
  EXPECT_EQ(mbi->mods, block + 48);
  EXPECT_EQ(entries(mbi)[0].cmdline, block + 272) << "entries end at block + 271";
  for (unsigned i = 0; i < 7; ++i) {
    EXPECT_EQ(entries(mbi)[i].cmdline, block + 272 + 8 * i);
    EXPECT_STREQ(cmdline(entries(mbi)[i]), ("mod" + std::to_string(i) + " -x").c_str());
  }
  // The page was filled with 0xa5, so zeros here show that the header is cleared. Bytes 16 to 27
  // are left out: they hold the count and the entries' address.
  uint8_t const* raw = reinterpret_cast<uint8_t const*>(block);
  EXPECT_EQ(std::vector<uint8_t>(raw, raw + 16), std::vector<uint8_t>(16, 0));
  EXPECT_EQ(std::vector<uint8_t>(raw + 28, raw + 48), std::vector<uint8_t>(20, 0));

  Region const* r = block_region();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->begin(), block);
  EXPECT_EQ(r->size(), 4096u);
  EXPECT_EQ(r->type(), Region::Root);
  EXPECT_EQ(r->sub_type(), 7);
}

// Entries whose type is a root role come first in table order, records 1, 2, 3 and 5, then the
// others, 0 and 4. The 0x40 bit is dropped: the last record counts as a kernel and is listed with
// flags 1.
TEST_F(Mbi_test, RootRolesComeFirstAndEntriesShowTheNewPlaces)
{
  place({{Other, "zero"},
         {Kernel, "kern"},
         {Pager0, "pager"},
         {Roottask, "root"},
         {5, "five"},
         {Kernel | 0x40, "high bits"}});
  vqutil_vqmod_info* mbi = build();
  struct Expected {
    char const* cmdline;
    uint64_t flags;
    unsigned index;
  } expected[] = {{"kern", 1, 1},      {"pager", 2, 2}, {"root", 3, 3},
                  {"high bits", 1, 5}, {"zero", 0, 0},  {"five", 5, 4}};
  ASSERT_EQ(mbi->mods_count, 6u);
  for (unsigned i = 0; i < 6; ++i) {
    vqutil_vqmod_entry const& e = entries(mbi)[i];
    EXPECT_STREQ(cmdline(e), expected[i].cmdline);
    EXPECT_EQ(e.flags, expected[i].flags) << i;
    Module_desc d = provider.module(expected[i].index, true);
    EXPECT_GE(d.start, Target) << "listed at the place after the move";
    EXPECT_EQ(e.mod_start, d.start);
    EXPECT_EQ(e.mod_end, d.end);
  }
}

TEST_F(Mbi_test, BlockTakesTheLowestFreePageEvenAtAnOddPage)
{
  place({{Kernel, "kern"}});
  // This takes the page the block would otherwise get, Load + 0x2000; the next one is used
  // although its page number is odd.
  regions_list.add(Region(Load + 0x2000, Load + 0x2fff, ".blocker", Region::Root));
  EXPECT_EQ(reinterpret_cast<uint64_t>(build()), Load + 0x3000);
}

TEST_F(Mbi_test, StringsTakeWholeEightByteSlots)
{
  // With its terminator "1234567" needs 8 bytes and one slot, "12345678" needs 9 and two. The
  // eight bytes checked at pad are that terminator and seven bytes of fill.
  place({{Kernel, "1234567"}, {Other, "12345678"}, {Other, "x"}});
  vqutil_vqmod_info* mbi = build();
  vqutil_vqmod_entry const* e = entries(mbi);
  EXPECT_EQ(e[1].cmdline - e[0].cmdline, 8u);
  EXPECT_EQ(e[2].cmdline - e[1].cmdline, 16u);
  uint8_t const* pad = reinterpret_cast<uint8_t const*>(e[1].cmdline) + 8;
  EXPECT_EQ(std::vector<uint8_t>(pad, pad + 8), std::vector<uint8_t>(8, 0));
}

// The terminator counts too: 3975 characters make a slot of 3976 bytes and 120 + 3976 = 4096,
// while 3976 characters need 3977, rounded to 3984, and 4104 in all.
TEST_F(Mbi_test, BlockSizeRoundsUpToPages)
{
  // 88 + 32 + the command line's slot: 4088 bytes take one page, 4096 exactly one, 4104 two.
  for (auto [length, pages] :
       {std::pair<size_t, uint64_t>{3967, 1}, {3975, 1}, {3976, 2}, {3983, 2}}) {
    // googletest calls SetUp once per test, so each case starts afresh by hand; otherwise
    // block_region() could return an earlier case's block.
    SetUp();
    place({{Kernel, std::string(length, 'c')}});
    build();
    Region const* r = block_region();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->size(), pages * 4096) << length;
  }
}

// Stands in for a platform's module: it reports a fixed range and remembers the entry it was
// given, so that a test can tell where it was put.
class Test_internal : public Internal_module
{
public:
  void fill_entry(vqutil_vqmod_entry* e) override
  {
    e->mod_start = 0x1000;
    e->mod_end = 0x2000;
    // A value that construct_mbi has to replace with 0 after this call.
    e->flags = 0xff;
    seen = e;
  }
  vqutil_vqmod_entry* seen = nullptr;
};

// Internal modules are chained through next and counted by the list, and their name serves as
// command line. "internal-one" with its terminator is 13 bytes, so "two" starts 16 bytes behind
// it.
TEST_F(Mbi_test, InternalModulesFollowTheImageModules)
{
  place({{Other, "cfg"}, {Kernel, "kern"}});
  Test_internal first, second;
  first.name = "internal-one";
  first.next = &second;
  second.name = "two";
  vqutil_vqmod_info* mbi = build({&first, 2});

  ASSERT_EQ(mbi->mods_count, 4u);
  vqutil_vqmod_entry const* e = entries(mbi);
  EXPECT_EQ(first.seen, &e[2]);
  EXPECT_EQ(second.seen, &e[3]);
  EXPECT_EQ(e[2].flags, 0u) << "whatever fill_entry wrote";
  EXPECT_EQ(e[2].mod_start, 0x1000u);
  EXPECT_EQ(e[2].mod_end, 0x2000u);
  EXPECT_STREQ(cmdline(e[2]), "internal-one");
  EXPECT_EQ(e[2].cmdline, e[1].cmdline + 8);
  EXPECT_EQ(e[3].cmdline, e[2].cmdline + 16);
  EXPECT_STREQ(cmdline(e[3]), "two");
}

TEST_F(Mbi_test, NoModulesAtAllFailsTheAssertion)
{
  place({});
  std::string log = fatal_log([this] { build(); });
  EXPECT_EQ(log, std::string("pkg/bootstrap/server/src/boot_modules:750: virtual "
                             "vqutil_vqmod_info* Boot_modules_image_mode::construct_mbi(long "
                             "unsigned int, const Internal_module_list&): Assertion `mod_count "
                             ">= 1' failed.\nAssertion\n") +
                     Reboot_prompt);
}

TEST_F(Mbi_test, NoRoomForTheBlockStops)
{
  place({{Kernel, "kern"}});
  // Between the two blockers only Load + 0xfff1 to Load + 0x100ff stays open, which is less than a
  // page and holds the module itself.
  regions_list.add(Region(Load + 0x1000, Load + 0xfff0, ".blocker", Region::Root), true);
  regions_list.add(Region(Load + 0x10100, Ram_last, ".blocker", Region::Root), true);
  std::string log = fatal_log([this] { build(); });
  EXPECT_EQ(log,
            std::string("fatal: could not allocate MBI memory: 4096 bytes\n\n") + Reboot_prompt);
}

TEST_F(Mbi_test, EmptyModuleStopsBeforeAnyMove)
{
  for (unsigned empty : {0u, 1u}) {
    SCOPED_TRACE(empty);
    SetUp();
    place({{Kernel, "kern"}, {Other, "cfg"}});
    module_record(empty)->size = 0;
    std::string log = fatal_log([this] { build(); });
    EXPECT_EQ(log, "Module " + std::to_string(empty) + " 'm" + std::to_string(empty) +
                       "' empty, modules must not have zero size.\n" + Reboot_prompt);
    // The other module is still where place() put it. With record 1 empty, even module 0 before it
    // has not moved, so sizes are checked before the first move.
    EXPECT_EQ(provider.module(1 - empty, true).start, Load + 0x10000 + 0x1000 * (1 - empty));
  }
}

// A record behind the header's count is no module, whatever its size field holds.
TEST_F(Mbi_test, RecordsBehindTheCountAreNotChecked)
{
  place({{Kernel, "kern"}, {Other, "cfg"}});
  module_record(1)->size = 0;
  // Lowered after place(), so the empty record stays in the table behind the count.
  mod_header->num_mods = 1;
  vqutil_vqmod_info* mbi = build();
  EXPECT_EQ(mbi->mods_count, 1u);
  EXPECT_STREQ(cmdline(entries(mbi)[0]), "kern");
}

} // namespace
