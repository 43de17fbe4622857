/*
 * Runs the Arm platform code on the host, with Host_cpu standing in for the processor: it supplies
 * the exception level and identification registers and records barriers and kernel calls. Tests
 * prepare a kernel info page, an options page or the region lists, call one platform step, and
 * look at the memory, the console text or the reason for the stop. Processor state, console and
 * platform are global, so the fixture sets them up and takes them down around each test.
 */
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drivers/console.h"
#include "elf/elf.h"
#include "env/host_cpu.h"
#include "fixture_paths.h"
#include "kernel_info_page.h"
#include "memory/region.h"
#include "platform/platform_arm.h"
#include "support/capture_port.h"
#include "support/elf_file.h"
#include "support/test_platform.h"

using ::testing::HasSubstr;

namespace
{

// The first kernel info page of a fixture kernel, as the kernel image brings it.
std::vector<uint8_t> fixture_kip(char const* path)
{
  // The page is located through the program header of type Elf_pt_kip, and one page is copied from
  // that header's file offset. The caller gets its own copy to write into.
  Elf_file kernel = Elf_file::read(path);
  Elf64_program_header const& ph = kernel.ph(kernel.find(Elf_pt_kip));
  return std::vector<uint8_t>(kernel.bytes.begin() + ph.offset,
                              kernel.bytes.begin() + ph.offset + Kip_page_size);
}

// A page whose string area holds `strings` (NUL-separated, ending with the empty string).
std::vector<uint8_t> page_with_strings(std::string const& strings)
{
  // The strings start at 0x800 and must fit in the rest of the page, as the copy checks no length.
  // The page is zeroed first, so zeros follow them.
  std::vector<uint8_t> page(Kip_page_size, 0);
  page[16] = 0x80;
  memcpy(page.data() + 0x800, strings.data(), strings.size());
  return page;
}

// Gives a view of the vector's own bytes, not a copy: what the platform writes shows up in the
// vector, which must outlive the pointer and not be resized meanwhile.
vq_kernel_info_t* as_kip(std::vector<uint8_t>& page)
{
  return reinterpret_cast<vq_kernel_info_t*>(page.data());
}

class Platform_arm_test : public ::testing::Test
{
protected:
  void SetUp() override
  {
    Host_cpu::reset();
    set_console(&console);
    plat = &platform;
  }
  void TearDown() override
  {
    Host_cpu::reset();
    set_console(nullptr);
    plat = nullptr;
  }

  // For a body that must end in a reboot. The queued key answers the prompt; without one the run
  // would stop for lack of keys. The result is all text since the console was last cleared, so a
  // test with several cases clears it in between.
  std::string panic_output(std::function<void()> const& body)
  {
    console.queue_keys("x");
    Host_stop stop = run_until_stop(body);
    EXPECT_EQ(stop.reason, Host_stop::Reboot);
    return console.written;
  }

  Capture_port console;
  Test_platform platform;
};

TEST_F(Platform_arm_test, ArmHypIsFoundOnlyAsAWholeFeatureString)
{
  using namespace std::string_literals;
  struct Case {
    // The literals carry the s suffix so that their length includes the embedded NULs; built from
    // a plain char pointer, a string would end at the first one. The search skips the first
    // string, so "arm:hyp" standing there does not count, and longer or shorter strings do not
    // match either.
    std::string strings;
    EL_Support expected;
  } const cases[] = {
      {"release\0arm:hyp\0\0"s, EL_Support::Hyp},
      {"release\0feat\0arm:hyp\0\0"s, EL_Support::Hyp},
      {"arm:hyp\0\0"s, EL_Support::Non_hyp},
      {"release\0arm:hyp2\0\0"s, EL_Support::Non_hyp},
      {"release\0arm:hy\0\0"s, EL_Support::Non_hyp},
      {"release\0\0"s, EL_Support::Non_hyp},
  };
  for (Case const& c : cases) {
    std::vector<uint8_t> page = page_with_strings(c.strings);
    // Without this, the result of the case before could pass for the result of this one.
    platform.kernel_type = EL_Support::Unknown;
    platform.detect_kernel_type(as_kip(page));
    EXPECT_EQ(platform.kernel_type, c.expected) << c.strings.c_str() << " / " << c.strings.size();
  }
}

TEST_F(Platform_arm_test, KernelNeedingEl2StopsTheBootBelowEl2)
{
  struct Case {
    char const* kernel;
    unsigned el;
    bool boots;
  } const cases[] = {
      {FIXTURE_KERNEL_HYP, 2, true},  {FIXTURE_KERNEL_HYP, 3, true}, {FIXTURE_KERNEL_HYP, 1, false},
      {FIXTURE_KERNEL_HYP, 0, false}, {FIXTURE_KERNEL, 1, true},     {FIXTURE_KERNEL, 2, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.kernel) + " at EL" + std::to_string(c.el));
    // Each case takes a fresh page, because setup_kernel_config writes processor registers into
    // it.
    std::vector<uint8_t> page = fixture_kip(c.kernel);
    Host_cpu::set_exception_level(c.el);
    console.written.clear();
    if (c.boots) {
      platform.setup_kernel_config(as_kip(page));
      EXPECT_EQ(console.written, "");
    } else {
      EXPECT_THAT(panic_output([&] { platform.setup_kernel_config(as_kip(page)); }),
                  HasSubstr(crlf("Kernel requires EL2 (virtualization) but running in EL1.\n")));
    }
  }
}

TEST_F(Platform_arm_test, ProcessorBlockLeavesFiveSlotsAsTheKernelBroughtThem)
{
  using R = Cpu::Id_register;
  // Offsets are bytes from the start of the page, and each slot is 8 bytes wide. From 504 up to
  // 760 there is room for 32 slots; 27 are listed here, and the other five are the ones checked
  // separately below.
  struct Slot {
    unsigned offset;
    R reg;
  } const slots[] = {
      {504, R::Midr_el1},         {512, R::Mpidr_el1},        {520, R::Revidr_el1},
      {528, R::Id_pfr0_el1},      {536, R::Id_pfr1_el1},      {552, R::Id_dfr0_el1},
      {560, R::Id_afr0_el1},      {568, R::Id_mmfr0_el1},     {576, R::Id_mmfr1_el1},
      {584, R::Id_mmfr2_el1},     {592, R::Id_mmfr3_el1},     {600, R::Id_isar0_el1},
      {608, R::Id_isar1_el1},     {616, R::Id_isar2_el1},     {624, R::Id_isar3_el1},
      {632, R::Id_isar4_el1},     {640, R::Id_isar5_el1},     {648, R::Id_isar6_el1},
      {680, R::Id_aa64dfr0_el1},  {688, R::Id_aa64dfr1_el1},  {696, R::Id_aa64isar0_el1},
      {704, R::Id_aa64isar1_el1}, {712, R::Id_aa64isar2_el1}, {720, R::Id_aa64mmfr0_el1},
      {728, R::Id_aa64mmfr1_el1}, {744, R::Id_aa64pfr0_el1},  {752, R::Id_aa64pfr1_el1},
  };
  // Each register gets a value of its own, so two swapped slots would show: register 0 holds
  // 0x0101010101011101 and register 1 holds 0x0202020202021202.
  for (unsigned i = 0; i < Host_cpu::Id_register_count; ++i)
    Host_cpu::state().id_registers[i] = 0x0101010101010101ull * (i + 1) + 0x1000;
  std::vector<uint8_t> page = fixture_kip(FIXTURE_KERNEL);
  std::vector<uint8_t> before = page;
  platform.setup_kernel_config(as_kip(page));

  std::vector<bool> written(Kip_page_size, false);
  for (Slot const& s : slots) {
    uint64_t value;
    memcpy(&value, page.data() + s.offset, 8);
    EXPECT_EQ(value, Host_cpu::state().id_registers[static_cast<unsigned>(s.reg)]) << s.offset;
    for (unsigned b = 0; b < 8; ++b)
      written[s.offset + b] = true;
  }
  // The fixture kernel brings these five slots filled with 0xa5, so a register value or a zero
  // written there would be noticed.
  for (unsigned unwritten : {544u, 656u, 664u, 672u, 736u})
    EXPECT_EQ(std::vector<uint8_t>(page.begin() + unwritten, page.begin() + unwritten + 8),
              std::vector<uint8_t>(8, 0xa5))
        << unwritten;
  // The rest of the page must be byte for byte what the kernel brought, which catches a write
  // outside the block or one that is too wide.
  for (unsigned b = 0; b < Kip_page_size; ++b) {
    if (!written[b]) {
      ASSERT_EQ(page[b], before[b]) << "byte " << b;
    }
  }
}

TEST_F(Platform_arm_test, OptionsPageGetsTheBarrierAndAZeroPlatformValue)
{
  uint8_t options[192];
  // Filled with ones so that the zeros written by the platform stand out. The page is passed one
  // byte into the buffer, so its bytes 44 to 51 are found at 45 to 52 here.
  memset(options, 0xff, sizeof(options));
  unsigned barriers = Host_cpu::state().barriers;
  // Bytes 44 to 51 need not be aligned.
  platform.setup_kernel_options(options + 1);
  EXPECT_EQ(Host_cpu::state().barriers, barriers + 1);
  for (unsigned b = 0; b < sizeof(options); ++b)
    EXPECT_EQ(options[b], b >= 45 && b < 53 ? 0 : 0xff) << b;
}

// The image carries no CPU boot area: the step of the boot that would reserve one leaves
// what the boot reserved so far as it was, and the RAM behind it free.
TEST_F(Platform_arm_test, CpuBootStepLeavesTheReservedRegionsAsTheyWere)
{
  Region ram_storage[2];
  Region slots[8];
  ram_list.init(ram_storage, 2, "RAM");
  ram_list.add(Region(0x48000000, 0x7fffffff, ".ram", Region::Ram), false);
  regions_list.init(slots, 8, "regions");
  regions_list.add(Region(0x7c000000, 0x7fffffff, ".firmware", Region::Boot), false);
  regions_list.add(Region(0x48000000, 0x4800ffff, ".bootstrap", Region::Boot), false);
  struct Seen {
    uint64_t begin, end;
    std::string name;
    bool operator==(Seen const& o) const
    {
      return begin == o.begin && end == o.end && name == o.name;
    }
  };
  // Takes a snapshot with copied names, so a later change to the list cannot alter what was
  // recorded before the step.
  auto seen = [] {
    std::vector<Seen> all;
    for (Region const* r = regions_list.begin(); r != regions_list.end(); ++r)
      all.push_back({r->begin(), r->end(), r->name()});
    return all;
  };
  std::vector<Seen> const before = seen();

  platform.reserve_cpu_boot();

  EXPECT_TRUE(seen() == before);
  // The bootstrap region ends at 0x4800ffff, so the lowest free page must start right behind it.
  // Memory set aside by the step would push this address up.
  EXPECT_EQ(mem_manager->find_free_ram(0x1000, 0, ~0ull, 12, 0), 0x48010000u);
}

TEST_F(Platform_arm_test, KernelIsCalledAndItsReturnEndsInTheRebootPrompt)
{
  Host_stop stop = run_until_stop([&] { platform.boot_kernel(0x48200000); });
  EXPECT_EQ(stop.reason, Host_stop::Kernel_call);
  EXPECT_EQ(Host_cpu::state().kernel_calls, std::vector<uint64_t>{0x48200000});

  // The simulated kernel call normally ends the run. With this set it returns, and boot_kernel
  // must then go to the reboot prompt instead of back to its caller.
  Host_cpu::state().kernel_returns = true;
  std::string out = panic_output([&] { platform.boot_kernel(0x48200000); });
  EXPECT_EQ(out, crlf("\n\x1b[1mKey press reboots...\x1b[m\nRebooting.\n\n"));
  EXPECT_EQ(platform.reboots, 1u);
}

} // namespace
