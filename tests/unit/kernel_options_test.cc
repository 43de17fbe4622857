/*
 * Checks how a kernel command line is turned into an options record, how a record is validated,
 * and how the record of a node is found in memory. The first fixture keeps a record of its own
 * with the right magic and version and applies command lines to it. The derived one maps RAM at
 * the kernel's real load addresses, since the search returns pointers into it. There a test edits
 * the program header first, then places the kernel, and then searches.
 */
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drivers/console.h"
#include "elf/elf.h"
#include "env/host_ram.h"
#include "fixture_paths.h"
#include "handover/kernel_options.h"
#include "kernel_options_page.h"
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

std::string const serial_warning = "WARNING: Command line options -comport, -comspeed and -comirq\n"
                                   "         have been moved to bootstrap and are shared between\n"
                                   "         Morvik and bootstrap now. Please remove them from\n"
                                   "         your Morvik command line, they do not have an effect\n"
                                   "         there.\n";

class Kernel_options : public ::testing::Test
{
protected:
  // Also called inside loops to give each case a zeroed record. It leaves the console text alone,
  // so tests that compare output clear that themselves.
  void SetUp() override
  {
    memset(&record, 0, sizeof(record));
    memcpy(record.magic, "CKqV", 4);
    record.version = 4;
    set_console(&console);
    plat = &platform;
  }
  void TearDown() override
  {
    set_console(nullptr);
    plat = nullptr;
  }

  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(&record); }
  void apply(char const* cmdline) { apply_kernel_options(cmdline, bytes()); }

  // Returns the whole console text since the last clear, not just the panic message.
  std::string panic_output(std::function<void()> const& body)
  {
    console.queue_keys("x");
    Host_stop stop = run_until_stop(body);
    EXPECT_EQ(stop.reason, Host_stop::Reboot);
    return console.written;
  }

  vq_kernel_options_t record;
  Capture_port console;
  Test_platform platform;
};

// The first word is the kernel's name, so an option placed there has no effect. A value follows
// '=' or a blank; a missing one or another separator leaves the option unset, and a later correct
// repetition is not looked at.
TEST_F(Kernel_options, FlagsAndValuesFromTheCommandLine)
{
  struct Case {
    char const* cmdline;
    uint32_t flags;
    // Values are read as C literals and cut to 32 bits: 010 is octal 8, 0x123456789 becomes
    // 0x23456789 and -1 becomes 0xffffffff.
    uint32_t kmemsize, tbuf_entries, out_buf;
  } const cases[] = {
      {"boot/kernel -wait -esc", 0x11, 0, 0, 0},
      {"boot/kernel -serial_esc", 0x2, 0, 0, 0},
      {"boot/kernel -escape", 0x10, 0, 0, 0},
      {"-wait boot/kernel", 0, 0, 0, 0},
      {"boot/kernel -kmemsize=0x1000", 0x20000, 4096, 0, 0},
      {"boot/kernel -kmemsize 64", 0x20000, 64, 0, 0},
      {"boot/kernel -kmemsize", 0, 0, 0, 0},
      {"boot/kernel -kmemsize:64", 0, 0, 0, 0},
      {"boot/kernel -kmemsize:1 -kmemsize=5", 0, 0, 0, 0},
      {"boot/kernel -tbuf_entries=010 -out_buf=0x123456789", 0xc0000, 0, 8, 0x23456789},
      {"boot/kernel -out_buf=-1", 0x80000, 0, 0, 0xffffffff},
      {nullptr, 0, 0, 0, 0},
  };
  for (Case const& c : cases) {
    SetUp();
    apply(c.cmdline);
    // The null command line is a case of its own and cannot be turned into trace text.
    SCOPED_TRACE(c.cmdline ? c.cmdline : "null");
    EXPECT_EQ(record.flags, c.flags);
    EXPECT_EQ(record.kmemsize, c.kmemsize);
    EXPECT_EQ(record.tbuf_entries, c.tbuf_entries);
    EXPECT_EQ(record.out_buf, c.out_buf);
  }
}

TEST_F(Kernel_options, EveryFlagOptionSetsItsOwnBit)
{
  std::vector<uint32_t> seen;
  // These thirteen table entries set a flag and take no value. The expected list follows the
  // table's order, so moving an entry changes the result.
  for (unsigned i = 3; i < 16; ++i) {
    SetUp();
    apply(("boot/kernel" + std::string(kernel_option_table[i].text)).c_str());
    seen.push_back(record.flags);
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x80, 0x100, 0x200, 0x400,
                                         0x2000, 0x8000, 0x10000}));
}

TEST_F(Kernel_options, ApplyingTouchesOnlyTheOptionFields)
{
  // A pattern in the neighbouring fields shows any write that strays out of the option fields.
  memset(record.uart, 0x5a, sizeof(record.uart));
  record.platform_value = 0x1122334455667788;
  record.node = 7;
  vq_kernel_options_t before = record;
  apply("k -kmemsize=1 -tbuf_entries=2 -out_buf=3 -kmo_cmd=x -wait -nokmo -kmo_never_stop");
  EXPECT_EQ(memcmp(record.uart, before.uart, sizeof(record.uart)), 0);
  EXPECT_EQ(record.platform_value, before.platform_value);
  EXPECT_EQ(record.node, 7u);
  EXPECT_EQ(record.flags, 0x20000u | 0x40000 | 0x80000 | 0x800000 | 0x1 | 0x20 | 0x10000);
  EXPECT_EQ(memcmp(record.magic, "CKqV", 4), 0);
  EXPECT_EQ(record.version, 4u);
}

// A blank ends the value but a tab does not, so "a\tb c" is copied as "a\tb". Longer values are
// cut to leave space for the terminating zero.
TEST_F(Kernel_options, KmoCmdCopiesUpToABlankAndAtMost127Characters)
{
  std::string long_value(200, 'v');
  struct Case {
    std::string cmdline;
    std::string copied;
  } const cases[] = {
      {"boot/kernel -kmo_cmd=go", "go"},
      {"boot/kernel -kmo_cmd a\tb c", "a\tb"},
      {"boot/kernel -kmo_cmd=" + long_value, std::string(127, 'v')},
  };
  for (Case const& c : cases) {
    SetUp();
    // SetUp has zeroed the record, which would hide a missing terminator. After this fill the zero
    // must come from the copy, and the comparison below includes it.
    memset(record.kmo_cmd, 'z', sizeof(record.kmo_cmd));
    apply(c.cmdline.c_str());
    EXPECT_EQ(record.flags, 0x800000u);
    EXPECT_EQ(std::string(record.kmo_cmd, c.copied.size() + 1), c.copied + '\0');
  }
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&record)[179], 0);

  SetUp();
  apply("boot/kernel -kmo_cmd");
  apply("boot/kernel -kmo_cmd:go");
  EXPECT_EQ(record.flags, 0u);
  EXPECT_EQ(record.kmo_cmd[0], 0);
}

// The serial options are noticed anywhere in the line, even inside a word or before the kernel's
// name. They print the warning once and set no flag.
TEST_F(Kernel_options, SerialOptionsOnlyWarn)
{
  for (char const* cmdline :
       {"boot/kernel -comspeed 115200", "boot/kernel x-comirq", "-comport=1 boot/kernel"}) {
    SetUp();
    console.written.clear();
    apply(cmdline);
    EXPECT_EQ(console.written, crlf(serial_warning)) << cmdline;
    EXPECT_EQ(record.flags, 0u);
  }
  console.written.clear();
  apply("boot/kernel -wait");
  EXPECT_EQ(console.written, "");
}

TEST_F(Kernel_options, RecordChecks)
{
  check_kernel_options(bytes());
  record.version = 5;
  EXPECT_THAT(panic_output([&] { check_kernel_options(bytes()); }),
              HasSubstr(crlf("Cannot boot kernel with incompatible options version: 5, need 4\n")));
  console.written.clear();
  // The version is still 5 here, so getting this message also shows that the magic is checked
  // first.
  record.magic[3] = 'v';
  EXPECT_THAT(panic_output([&] { check_kernel_options(bytes()); }),
              HasSubstr(crlf("Could not find kernel options page\n")));
}

class Kernel_options_location : public Kernel_options
{
protected:
  void SetUp() override
  {
    Kernel_options::SetUp();
    // A fatal failure here keeps the test body from running, which would otherwise access unmapped
    // addresses.
    ASSERT_TRUE(ram.ok());
  }

  // Finds the segment by its type, so it cannot be called again once a test has changed that type.
  Elf64_program_header& options_segment() { return kernel.ph(kernel.find(Elf_pt_kernel_options)); }

  // Puts the kernel's options records where the kernel would be loaded, moved by `offset`.
  Module_desc load(uint64_t offset)
  {
    // The records go to where the loaded kernel would have them, while the region entered below
    // spans the segment's size in memory. The ELF image is placed separately and supplies the
    // program headers.
    Elf64_program_header const& ph = options_segment();
    memcpy(reinterpret_cast<void*>(ph.paddr + offset), kernel.bytes.data() + ph.offset, ph.filesz);
    // Registration enters the kernel's segments, which hold the records.
    regions_list.init(regions_slots, Regions_slot_count, "regions");
    regions_list.add(Region::start_size(ph.paddr + offset, ph.memsz, "rom/kernel", Region::Kern),
                     true);
    return place_module(kernel.bytes, Module_address, "rom/kernel");
  }

  Host_ram_mapping ram{Host_ram::Range{Ram_first, Ram_last}};
  // Read anew for each test, so edits to the program header do not carry over.
  Elf_file kernel = Elf_file::read(FIXTURE_KERNEL);
};

TEST_F(Kernel_options_location, RecordOfTheNodeInTheSegment)
{
  // Two records of 192 bytes, one per node, which puts node 1 at offset 192.
  ASSERT_EQ(options_segment().memsz, 384u);
  uint64_t first = options_segment().paddr + 0x200000;
  Module_desc m = load(0x200000);
  uint8_t* found = find_kernel_options(m, 0x200000, 1, nullptr);
  EXPECT_EQ(reinterpret_cast<uint64_t>(found), first + 192);
  check_kernel_options(found);
  char line[80];
  snprintf(line, sizeof(line), "  found node 1 kernel options (via ELF) at %p\n",
           static_cast<void*>(found));
  EXPECT_EQ(console.written, crlf(line));
}

TEST_F(Kernel_options_location, ShortSegmentHasOnlyItsWholeSlots)
{
  // One byte less than two records: 383 / 192 leaves one whole slot, so node 0 is found and node 1
  // is refused.
  options_segment().memsz = 383;
  Module_desc m = load(0);
  EXPECT_EQ(reinterpret_cast<uint64_t>(find_kernel_options(m, 0, 0, nullptr)),
            options_segment().paddr);
  EXPECT_THAT(panic_output([&] { find_kernel_options(m, 0, 1, nullptr); }),
              HasSubstr(crlf("Cannot find node in kernel options page\n")));
}

TEST_F(Kernel_options_location, AssumedBehindTheKipWithoutSegment)
{
  // With another type the segment is no longer recognised, and the search has to fall back on the
  // address of the KIP.
  options_segment().type = 4;
  Module_desc m = place_module(kernel.bytes, Module_address, "rom/kernel");
  regions_list.init(regions_slots, Regions_slot_count, "regions");
  regions_list.add(Region(0x48020000, 0x48022fff, "rom/kernel", Region::Kern));
  // The record is expected at the first page boundary at or after the end of the KIP's 760 bytes.
  // For 0x48020c00 that end is 0x48020ef8, which rounds up to 0x48021000.
  struct Case {
    uint64_t kip, record;
  } const cases[] = {{0x48021000, 0x48022000},
                     {0x48020c00, 0x48021000},
                     // The page's fixed part (760 bytes) ending right at a page boundary, and
                     // one byte behind it.
                     {0x48021000 - 760, 0x48021000},
                     {0x48021000 - 759, 0x48022000}};
  for (Case const& c : cases) {
    console.written.clear();
    uint8_t* found = find_kernel_options(m, 0, 0, reinterpret_cast<vq_kernel_info_t*>(c.kip));
    EXPECT_EQ(reinterpret_cast<uint64_t>(found), c.record);
    EXPECT_EQ(console.written, crlf("  assuming kernel options directly following the KIP.\n"));
  }
  // Nothing carries the magic there, which the check reports.
  console.written.clear();
  EXPECT_THAT(panic_output([&] { check_kernel_options(reinterpret_cast<uint8_t*>(0x48022000)); }),
              HasSubstr(crlf("Could not find kernel options page\n")));
}

} // namespace
