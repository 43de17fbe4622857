/*
 * Checks how find_kip locates a kernel info page, through the ELF segment of type Elf_pt_kip or by
 * scanning the kernel's regions for the magic, and how copy_kip_strings carries version strings
 * from one page to another. The fixture maps memory at fixed addresses and points the console and
 * platform globals at its own members. Tests edit the program headers first, then place the image,
 * then search.
 */
#include <string.h>

#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drivers/console.h"
#include "elf/elf.h"
#include "env/host_ram.h"
#include "fixture_paths.h"
#include "handover/kip_location.h"
#include "memory/region.h"
#include "support/capture_port.h"
#include "support/elf_file.h"
#include "support/test_platform.h"

using ::testing::HasSubstr;

namespace
{

constexpr uint64_t Ram_first = 0x48000000;
constexpr uint64_t Ram_last = 0x4bffffff;
constexpr uint64_t Module_address = 0x4a000000;

class Kip_location : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ASSERT_TRUE(ram.ok());
    // 300 is the length of used_slots, and the two have to change together.
    regions_list.init(used_slots, 300, "regions");
    set_console(&console);
    plat = &platform;
  }
  void TearDown() override
  {
    // Both globals point at members of this fixture, which is destroyed after each test.
    set_console(nullptr);
    plat = nullptr;
  }

  // Puts the kernel's loadable segments where they belong, moved by `offset`.
  Module_desc load(uint64_t offset = 0)
  {
    for (unsigned i = 0; i < kernel.header().phnum; ++i) {
      Elf64_program_header const& ph = kernel.ph(i);
      if (ph.type != Elf_pt_load)
        continue;
      memcpy(reinterpret_cast<void*>(ph.paddr + offset), kernel.bytes.data() + ph.offset,
             ph.filesz);
      // As registration enters them; the pages are found only inside them.
      regions_list.add(Region::start_size(ph.paddr + offset, ph.memsz, "rom/kernel", Region::Kern),
                       true);
    }
    return place_module(kernel.bytes, Module_address, "rom/kernel");
  }

  Elf64_program_header& kip_segment() { return kernel.ph(kernel.find(Elf_pt_kip)); }

  std::string panic_output(std::function<void()> const& body)
  {
    console.queue_keys("x");
    Host_stop stop = run_until_stop(body);
    EXPECT_EQ(stop.reason, Host_stop::Reboot);
    return console.written;
  }

  // Copies bytewise because some tests use odd addresses such as 0x48001001, where a store through
  // a uint32_t pointer would be undefined.
  void put_magic(uint64_t address)
  {
    uint32_t magic = Kip_magic;
    memcpy(reinterpret_cast<void*>(address), &magic, sizeof(magic));
  }

  Host_ram_mapping ram{Host_ram::Range{Ram_first, Ram_last}};
  Region used_slots[300];
  Capture_port console;
  Test_platform platform;
  Elf_file kernel = Elf_file::read(FIXTURE_KERNEL);
};

TEST_F(Kip_location, FindsTheNodesPageThroughItsSegment)
{
  uint64_t first = kip_segment().paddr;
  Module_desc m = load();
  vq_kernel_info_t* kip = find_kip(m, 0, 1);
  EXPECT_EQ(reinterpret_cast<uint64_t>(kip), first + 4096);
  EXPECT_EQ(kip->node, 1);
  char line[80];
  snprintf(line, sizeof(line), "  found node 1 kernel info page (via ELF) at %p\n",
           static_cast<void*>(kip));
  EXPECT_EQ(console.written, crlf(line));
}

// Node n's page starts n * 4096 bytes into the segment and counts only if 760 bytes from there
// still fit. With memsz 4096 + 759, node 1 has 759 bytes left and is missed; with one byte more it
// is found. Node 2 would start right at the end of 8192 bytes.
TEST_F(Kip_location, PagesCountOnlyWithTheirWholeFixedPartInTheSegment)
{
  struct Case {
    uint64_t memsz;
    uint32_t node;
    bool found;
  } const cases[] = {
      {8192, 1, true}, {4096 + 759, 1, false}, {4096 + 760, 1, true}, {759, 0, false},
      {760, 0, true},  {8192, 2, false},       {8192, 256, false},
  };
  for (Case const& c : cases) {
    kip_segment().memsz = c.memsz;
    Module_desc m = load();
    // Cleared after load(), so that the silence checked for a miss is find_kip's alone.
    console.written.clear();
    vq_kernel_info_t* kip = find_kip(m, 0, c.node);
    EXPECT_EQ(kip != nullptr, c.found) << c.memsz << " node " << c.node;
    if (!c.found) {
      EXPECT_EQ(console.written, "");
    }
  }
}

TEST_F(Kip_location, LoadOffsetMovesTheSearch)
{
  uint64_t first = kip_segment().paddr;
  Module_desc m = load(0x200000);
  EXPECT_EQ(reinterpret_cast<uint64_t>(find_kip(m, 0x200000, 1)), first + 0x200000 + 4096);
}

TEST_F(Kip_location, KernelWithoutPageSegmentIsScannedFromPageBoundaries)
{
  // With no segment of type Elf_pt_kip left, find_kip falls back to the scan.
  kip_segment().type = 4;
  Module_desc m = place_module(kernel.bytes, Module_address, "rom/kernel");
  // A root task page with the magic comes first in the list but is no kernel memory.
  regions_list.add(Region(0x48000000, 0x480007ff, "roottask", Region::Root));
  // The kernel's memory begins one byte into a page: the scan starts at the next one.
  regions_list.add(Region(0x48001001, 0x48003fff, "rom/kernel", Region::Kern));
  put_magic(0x48000000);
  put_magic(0x48001001);
  // 0x48001001 rounds up to 0x48002000, so this is the first place the scan looks at; the two
  // magics before it are passed over.
  put_magic(0x48002000);
  vq_kernel_info_t* kip = find_kip(m, 0, 0);
  EXPECT_EQ(reinterpret_cast<uint64_t>(kip), 0x48002000u);
  EXPECT_EQ(console.written, crlf("  found kernel info page at 48002000\n"));
  // The scan knows no nodes.
  EXPECT_EQ(find_kip(m, 0, 1), kip);
}

TEST_F(Kip_location, FailedScanStopsTheBoot)
{
  kip_segment().type = 4;
  Module_desc m = place_module(kernel.bytes, Module_address, "rom/kernel");
  // The page that starts at a region's last address is not examined, not even where the
  // kernel's next segment follows: that one's scan starts at its own first page boundary.
  regions_list.add(Region(0x48000800, 0x48003000, "rom/kernel", Region::Kern));
  // The scan of this region begins at 0x48004000; that of the one before covers 0x48001000 and
  // 0x48002000, neither of which is given a magic.
  regions_list.add(Region(0x48003001, 0x48004fff, "rom/kernel", Region::Kern));
  put_magic(0x48000800);
  put_magic(0x48003000);
  EXPECT_THAT(panic_output([&] { find_kip(m, 0, 0); }),
              HasSubstr(crlf("could not find kernel info page, maybe your kernel is too old\n")));
}

// The page at 0x48001000 would run to 0x48001fff, but the region ends at 0x48001800, so the hit is
// refused with a message instead of being returned.
TEST_F(Kip_location, ScannedPageRunningPastTheKernelStopsTheBoot)
{
  kip_segment().type = 4;
  Module_desc m = place_module(kernel.bytes, Module_address, "rom/kernel");
  // The magic lies inside the kernel's memory, the rest of its page does not.
  regions_list.add(Region(0x48000800, 0x48001800, "rom/kernel", Region::Kern));
  put_magic(0x48001000);
  EXPECT_THAT(panic_output([&] { find_kip(m, 0, 0); }),
              HasSubstr(crlf("\nDamaged ELF image 'rom/kernel': kernel info page at 0x48001000 "
                             "lies outside the loaded kernel\n")));
}

TEST(Kip_strings, CopyTakesTheSourceStringsAndLeavesTheRest)
{
  alignas(16) static uint8_t source[4096];
  alignas(16) static uint8_t destination[4096];
  // The offset counts units of 16 bytes: 0x40 stands for byte 0x400.
  reinterpret_cast<vq_kernel_info_t*>(source)->offset_version_strings = 0x40;
  memcpy(source + 0x400, "release 2\0feat\0\0", 16);
  reinterpret_cast<vq_kernel_info_t*>(destination)->offset_version_strings = 0x50;
  memcpy(destination + 0x400, "an-older-version-text", 22);
  copy_kip_strings(reinterpret_cast<vq_kernel_info_t*>(source),
                   reinterpret_cast<vq_kernel_info_t*>(destination));
  EXPECT_EQ(destination[16], 0x40);
  // The two strings take 10 + 5 = 15 bytes with their terminators. Byte 15 is still the 'n' of the
  // old text, so the source's closing zero byte is not copied over it.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(destination) + 0x400, 22),
            std::string("release 2\0feat\0n-text\0", 22));
}

} // namespace
