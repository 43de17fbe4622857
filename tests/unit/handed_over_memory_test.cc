/*
 * Checks the cache maintenance that must precede the jump to the kernel: everything handed over is
 * cleaned from the data cache, and the instruction cache is invalidated after that. The first test
 * builds a region list and a module block, calls clean_handed_over_memory and compares the
 * operations the processor model recorded. The second performs cleans, writes and invalidations in
 * different orders and compares the fault that the model derives from its record. Both use a
 * window of host memory mapped at the loader's own addresses, and both depend on the model's state
 * holding nothing from earlier steps.
 */
#include "handover/handed_over_memory.h"

#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "efi/firmware_pieces.h"
#include "env/host_cpu.h"
#include "env/host_image.h"
#include "env/host_ram.h"
#include "memory/region.h"
#include "modules/boot_modules.h"
#include "modules/image_info.h"
#include "platform/platform_arm.h"
#include "support/test_platform.h"

namespace
{

using Range = Host_ram::Range;

constexpr uint64_t Window_first = 0x48000000;
constexpr uint64_t Window_last = 0x4803ffff;

class Handed_over_memory : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ASSERT_TRUE(window.ok());
    plat = &platform;
    // One past the loader's last byte: its clean is expected to end at 0x48002fff.
    info.loader_end = 0x48003000;
    set_loader_image(0x48000000, &info);
    regions_list.init(slots, 300, "regions");
    memset(&mbi, 0, sizeof(mbi));
    // The block refers to its entries by address, so it must stay in place once this is set.
    mbi.header.mods = reinterpret_cast<uint64_t>(mbi.entries);
  }
  void TearDown() override { plat = nullptr; }

  void add_module(uint64_t start, uint64_t end)
  {
    // The end is exclusive: the module from 0x48012000 to 0x48012010 has a region that ends at
    // 0x4801200f. There is room for four entries and no check here.
    mbi.entries[mbi.header.mods_count++] = {1, start, end, 0};
  }

  static std::vector<Range> cleaned()
  {
    std::vector<Range> out;
    for (Host_cpu::Cache_op const& op : Host_cpu::state().cache_ops)
      if (op.kind == Host_cpu::Cache_op::Clean)
        out.push_back(op.range);
    return out;
  }

  Host_ram_mapping window{Range{Window_first, Window_last}};
  Test_platform platform;
  Image_info info{};
  Region slots[300];
  struct {
    vqutil_vqmod_info header;
    vqutil_vqmod_entry entries[4];
  } mbi;
};

TEST_F(Handed_over_memory,
       CleansEveryUsedRegionButTheFirmwaresModulePagesAndTheLoaderThenInvalidates)
{
  regions_list.add(Region(0x48010000, 0x48010fff, ".mbi_rt", Region::Root));
  regions_list.add(Region(0x48020000, 0x48024a3f, "boot/kernel", Region::Kern));
  // Firmware memory is in use but not handed over by the loader, so no clean of this range is
  // expected.
  regions_list.add(Region(0x48030000, 0x4803ffff, firmware_region_name, Region::Boot));
  // A program file released after loading, and a module that ends inside its last page.
  add_module(0x48011000, 0x48011800);
  add_module(0x48012000, 0x48012010);
  regions_list.add(Region(0x48012000, 0x4801200f, module_region_name, Region::Root));
  // Behind the block's entries come its strings, which read as a range here: no entry.
  mbi.entries[mbi.header.mods_count] = {1, 0x48013000, 0x48013fff, 0};

  // The stale entry above is written without raising mods_count, so a clean of 0x48013000 would
  // show that the code reads past the block's count.
  clean_handed_over_memory(&mbi.header);

  // Each line once: the module's region is cleaned through the block's list.
  std::vector<Range> const expected = {{0x48010000, 0x48010fff},
                                       {0x48020000, 0x48024a3f},
                                       {0x48011000, 0x48011fff},
                                       {0x48012000, 0x48012fff},
                                       {0x48000000, 0x48002fff}};
  // The order counts as well: regions first, with their exact ends, then modules up to the end of
  // their last page (0x48011800 gives 0x48011fff), and the loader itself last.
  std::vector<Range> got = cleaned();
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, expected[i].first) << i;
    EXPECT_EQ(got[i].last, expected[i].last) << i;
  }
  ASSERT_FALSE(Host_cpu::state().cache_ops.empty());
  // An invalidation before the last clean would let the instruction cache fill again with old
  // contents from memory.
  EXPECT_EQ(Host_cpu::state().cache_ops.back().kind,
            Host_cpu::Cache_op::Invalidate_instruction_cache);
}

// The verdict bootsim's host engine gives at the kernel call, from the processor model's
// record of the maintenance.
TEST(Coherence_fault, NamesWhatTheKernelCouldMissOrFetchStale)
{
  Host_ram_mapping window{Range{Window_first, Window_last}};
  ASSERT_TRUE(window.ok());
  // Lies inside range a, so a write here spoils the clean of a and leaves b alone.
  uint8_t* byte = reinterpret_cast<uint8_t*>(0x48001010);
  enum Step { Clean_a, Clean_b, Write, Invalidate };
  Range const a{0x48001000, 0x48001fff}, b{0x48002000, 0x48002fff};
  struct Case {
    char const* what;
    std::vector<Step> steps;
    std::vector<Range> handed_over;
    char const* fault;
  };
  // The fault names the first address not cleaned: with 0x48001000 to 0x48001fff cleaned and
  // 0x48001800 to 0x48002007 handed over, that is 0x48002000.
  Case const cases[] = {
      {"cleaned and invalidated", {Clean_a, Clean_b, Invalidate}, {a, b}, ""},
      {"nothing handed over, nothing done", {}, {}, ""},
      {"a range never cleaned",
       {Clean_a, Invalidate},
       {a, b},
       "the loader hands over [0x48002000, 0x48002fff] without cleaning 0x48002000 to the point "
       "of coherency"},
      {"a range cleaned in part",
       {Clean_a, Invalidate},
       {{0x48001800, 0x48002007}},
       "the loader hands over [0x48001800, 0x48002007] without cleaning 0x48002000 to the point "
       "of coherency"},
      {"written after its clean",
       {Clean_a, Write, Invalidate},
       {a},
       "the loader wrote into [0x48001000, 0x48001fff] after cleaning it"},
      {"written after its clean and cleaned again", {Clean_a, Write, Clean_a, Invalidate}, {a}, ""},
      {"no invalidation after the last clean",
       {Clean_a, Invalidate, Clean_b},
       {a, b},
       "the instruction cache is not invalidated after the last clean"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, a clean recorded for the previous case would count for this one.
    Host_cpu::reset();
    for (Step s : c.steps) {
      if (s == Clean_a || s == Clean_b)
        Cpu::clean_data_cache(s == Clean_a ? a.first : b.first, s == Clean_a ? a.last : b.last);
      if (s == Write)
        ++*byte;
      if (s == Invalidate)
        Cpu::invalidate_instruction_cache();
    }
    EXPECT_EQ(Host_cpu::coherence_fault(c.handed_over), c.fault);
  }
}

} // namespace
