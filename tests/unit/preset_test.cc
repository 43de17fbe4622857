/*
 * Checks that presetting free memory writes to exactly the RAM that no used region covers. A
 * window of host memory is mapped at the addresses the loader works with, so the fills write real
 * bytes. For each case the fixture builds the two region lists, paints the window with a different
 * byte and runs the fill; the test then compares the printed lines, the bytes in the window and
 * the recorded cache cleans with one list of expected ranges. Both ends of a range belong to it.
 */
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot/startup.h"
#include "drivers/console.h"
#include "env/host_cpu.h"
#include "env/host_ram.h"
#include "memory/region.h"
#include "support/capture_port.h"
#include "support/test_platform.h"

namespace
{

// The fills really write to these addresses, so whatever a case leaves free must lie inside the
// window. RAM may reach further only where a used region covers the rest.
constexpr uint64_t Window_first = 0x48000000;
constexpr uint64_t Window_last = 0x4800ffff;
// Has to differ from the preset byte, or a fill that went too far or did not happen would go
// unseen.
constexpr uint8_t Untouched = 0x5a;
constexpr uint8_t Preset_byte = 0xa5;

struct Range {
  uint64_t first, last;
};

struct Preset_case {
  char const* what;
  std::vector<Range> ram;
  std::vector<Range> used;
  // Expected in the order of filling, since the printed lines and the cache cleans are compared in
  // sequence.
  std::vector<Range> filled;
};

class Presetting : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // A failed assertion here keeps the test body from running, which would otherwise write to
    // unmapped addresses.
    ASSERT_TRUE(window.ok());
    set_console(&console);
  }
  void TearDown() override
  {
    set_console(nullptr);
    plat = nullptr;
  }

  void run(Preset_case const& c)
  {
    // Starts both lists afresh, so no region is carried over from the case before.
    ram_list.init(ram_slots, 32, "RAM");
    regions_list.init(used_slots, 300, "regions");
    for (Range const& r : c.ram)
      ram_list.add(Region(r.first, r.last, ".ram", Region::Ram));
    for (Range const& r : c.used)
      regions_list.add(Region(r.first, r.last, ".used", Region::Arch));
    // Repaints the whole window, since the fills of the previous case are still in it.
    memset(reinterpret_cast<void*>(Window_first), Untouched, Window_last - Window_first + 1);
    console.written.clear();
    Host_cpu::state().cache_ops.clear();
    preset_free_memory(Preset_byte);
  }

  // Each fill goes to the point of coherency behind it: the kernel may read free memory
  // with its caches off.
  static std::string cleans_missing(std::vector<Range> const& filled)
  {
    std::vector<Host_cpu::Cache_op> const& ops = Host_cpu::state().cache_ops;
    // Equal sizes are established first, so the loop can index both vectors with i.
    if (ops.size() != filled.size())
      return std::to_string(ops.size()) + " cleans for " + std::to_string(filled.size()) + " fills";
    for (size_t i = 0; i < ops.size(); ++i)
      if (ops[i].kind != Host_cpu::Cache_op::Clean || ops[i].range.first != filled[i].first ||
          ops[i].range.last != filled[i].last)
        return "clean " + std::to_string(i) + " is not of its fill's range";
    return {};
  }

  static std::string lines_for(std::vector<Range> const& filled)
  {
    std::string out;
    for (Range const& r : filled) {
      char line[80];
      // The addresses are padded with blanks to 16 places, so 0x48001000 gets eight in front. With
      // a two-digit byte a line has 64 characters and fits the buffer.
      snprintf(line, sizeof(line), "Presetting memory %16lx - %16lx to '0x%x'\n",
               static_cast<unsigned long>(r.first), static_cast<unsigned long>(r.last),
               Preset_byte);
      out += line;
    }
    return crlf(out);
  }

  // The first byte of the window that does not hold what the fills should have left.
  static uint64_t first_wrong_byte(std::vector<Range> const& filled)
  {
    for (uint64_t a = Window_first; a <= Window_last; ++a) {
      bool inside = false;
      for (Range const& r : filled)
        inside = inside || (a >= r.first && a <= r.last);
      if (*reinterpret_cast<uint8_t const*>(a) != (inside ? Preset_byte : Untouched))
        return a;
    }
    // Zero lies outside the window, so it can stand for "no wrong byte".
    return 0;
  }

  Host_ram_mapping window{Host_ram::Range{Window_first, Window_last}};
  Region ram_slots[32];
  Region used_slots[300];
  Capture_port console;
};

// A used region takes away both of its end bytes: one that ends at 0x48001000 leaves RAM starting
// there free from 0x48001001, and one that starts at the RAM's last byte 0x48001fff ends the fill
// at 0x48001ffe.
TEST_F(Presetting, FillsExactlyTheRamNoUsedRegionCovers)
{
  // An inclusive end with no address behind it: adding one gives 0.
  constexpr uint64_t Top = ~0ull;
  Preset_case const cases[] = {
      {"used regions at the start and inside",
       {{0x48000000, 0x4800ffff}},
       {{0x48000000, 0x48000fff}, {0x48004000, 0x48007fff}},
       {{0x48001000, 0x48003fff}, {0x48008000, 0x4800ffff}}},
      {"used regions outside the RAM region",
       {{0x48004000, 0x48007fff}},
       {{0x48000000, 0x48000fff}, {0x4800c000, 0x4800cfff}},
       {{0x48004000, 0x48007fff}}},
      {"a used region reaching past the RAM region's end",
       {{0x48000000, 0x48003fff}, {0x48008000, 0x48009fff}},
       {{0x48002000, 0x48008fff}},
       {{0x48000000, 0x48001fff}, {0x48009000, 0x48009fff}}},
      {"a used region ending exactly with the RAM region",
       {{0x48000000, 0x48003fff}},
       {{0x48001000, 0x48003fff}},
       {{0x48000000, 0x48000fff}}},
      {"a used region ending at the RAM region's first byte",
       {{0x48001000, 0x48002fff}},
       {{0x48000000, 0x48001000}},
       {{0x48001001, 0x48002fff}}},
      {"a used region starting at the RAM region's last byte",
       {{0x48000000, 0x48001fff}},
       {{0x48001fff, 0x48002fff}},
       {{0x48000000, 0x48001ffe}}},
      {"one free byte at the RAM region's end",
       {{0x48000000, 0x48001000}},
       {{0x48000000, 0x48000fff}},
       {{0x48001000, 0x48001000}}},
      // Stepping past the last used region would wrap to address 0 and fill from there.
      {"RAM and a used region up to the top of the address space",
       {{0x48000000, Top}},
       {{0x48001000, 0x48001fff}, {0x48003000, Top}},
       {{0x48000000, 0x48000fff}, {0x48002000, 0x48002fff}}},
  };
  for (Preset_case const& c : cases) {
    SCOPED_TRACE(c.what);
    run(c);
    EXPECT_EQ(console.written, lines_for(c.filled));
    EXPECT_EQ(first_wrong_byte(c.filled), 0u);
    EXPECT_EQ(cleans_missing(c.filled), "");
  }
}

// The kernel-side tooling knows this assertion by its path, line and function text.
TEST_F(Presetting, ReversedRangeFailsTheAssertionAndFillsNothing)
{
  // The failed assertion ends in the reboot prompt and then a reset, which needs a platform to
  // carry it out.
  Test_platform platform;
  plat = &platform;
  // This test does not go through run(), so it has to paint the window itself.
  memset(reinterpret_cast<void*>(Window_first), Untouched, Window_last - Window_first + 1);
  console.queue_keys("x");
  // Reversed by a single step, the smallest range that breaks `begin <= end`.
  Host_stop stop =
      run_until_stop([] { verbose_memset(Window_first + 1, Window_first, Preset_byte); });
  EXPECT_EQ(stop.reason, Host_stop::Reboot);
  std::string const report =
      crlf("pkg/bootstrap/server/src/startup:440: void verbose_memset(long unsigned int, long "
           "unsigned int, vq_uint8_t): Assertion `begin <= end' failed.\n");
  // Only the beginning is compared, because the prompt and the reboot line follow the report.
  EXPECT_EQ(console.written.substr(0, report.size()), report);
  // With no fills expected, each byte of the window must still hold the paint.
  EXPECT_EQ(first_wrong_byte({}), 0u);
}

} // namespace
