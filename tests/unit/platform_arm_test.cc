/*
 * Tests what the Arm platform does around handing over to the kernel: telling the kernel's type
 * from its information page, checking the exception level, entering the processor's ID registers,
 * clearing the platform value in the options page, and making the call. Host_cpu takes the
 * processor's place: tests set its exception level and registers, then read back the barriers and
 * kernel calls it recorded. This state, the console and the platform are global, so the fixture
 * sets them up before each test and clears them afterwards.
 */
#include <string.h>

#include <algorithm>
#include <functional>
#include <iterator>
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
  // The page is located through its program header type, not at a fixed file offset, so the
  // fixture kernels may be laid out differently.
  Elf_file kernel = Elf_file::read(path);
  Elf64_program_header const& ph = kernel.ph(kernel.find(Elf_pt_kip));
  // A copy, because the platform writes into the page it is given. The segment's offset must leave
  // a whole page of file behind it, or the range runs past the bytes read.
  return std::vector<uint8_t>(kernel.bytes.begin() + ph.offset,
                              kernel.bytes.begin() + ph.offset + Kip_page_size);
}

// A page whose string area holds `strings` (NUL-separated, ending with the empty string).
std::vector<uint8_t> page_with_strings(std::string const& strings)
{
  std::vector<uint8_t> page(Kip_page_size, 0);
  // Tells the reader of the page where its strings start; it belongs to the offset 0x800 below, so
  // the two have to change together.
  page[16] = 0x80;
  // Copies by size, so the NULs between the strings come along. The strings must fit between 0x800
  // and the end of the page.
  memcpy(page.data() + 0x800, strings.data(), strings.size());
  return page;
}

// Only a view: what the platform writes lands in the vector, which must live on and keep its size
// meanwhile.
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

  // Queues the key that the reboot prompt waits for, then returns everything written since the
  // console was last cleared, including output from before `body`.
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

// The first string in the area does not count as a feature, so "arm:hyp" in that place leaves the
// kernel Non_hyp. The others must match in full: neither "arm:hyp2" nor "arm:hy" will do.
TEST_F(Platform_arm_test, ArmHypIsFoundOnlyAsAWholeFeatureString)
{
  using namespace std::string_literals;
  struct Case {
    // Filled from literals with the s suffix, which keep their full length; from a plain literal
    // the string would end at the first NUL.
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
    // A value that no case expects, so a detection that stores nothing is noticed.
    platform.kernel_type = EL_Support::Unknown;
    platform.detect_kernel_type(as_kip(page));
    // c_str() stops at the first NUL and prints several cases alike; the size helps to tell them
    // apart.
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
    // Read anew for each case, since the setup writes into the page.
    std::vector<uint8_t> page = fixture_kip(c.kernel);
    Host_cpu::set_exception_level(c.el);
    // A case that boots must print nothing, so the text of a refused case before it has to go.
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

// Each slot of the processor block holds the register its name gives, as the architecture
// encodes the register in an MRS instruction (op0 3, op1 0, CRn 0, then CRm and op2); the
// five slots the block leaves out keep the kernel image's bytes, and so does the rest of
// the page.
TEST_F(Platform_arm_test, ProcessorBlockHoldsEachNamedRegisterAndLeavesTheRestAsBrought)
{
  // A second table beside the loader's own, tied to it by the register names alone, so a slot
  // paired with the wrong register does not pass unnoticed.
  struct Architected {
    char const* name;
    unsigned crm, op2;
  } const registers[] = {
      {"midr_el1", 0, 0},         {"mpidr_el1", 0, 5},        {"revidr_el1", 0, 6},
      {"id_pfr0_el1", 1, 0},      {"id_pfr1_el1", 1, 1},      {"id_dfr0_el1", 1, 2},
      {"id_afr0_el1", 1, 3},      {"id_mmfr0_el1", 1, 4},     {"id_mmfr1_el1", 1, 5},
      {"id_mmfr2_el1", 1, 6},     {"id_mmfr3_el1", 1, 7},     {"id_isar0_el1", 2, 0},
      {"id_isar1_el1", 2, 1},     {"id_isar2_el1", 2, 2},     {"id_isar3_el1", 2, 3},
      {"id_isar4_el1", 2, 4},     {"id_isar5_el1", 2, 5},     {"id_isar6_el1", 2, 7},
      {"id_aa64pfr0_el1", 4, 0},  {"id_aa64pfr1_el1", 4, 1},  {"id_aa64dfr0_el1", 5, 0},
      {"id_aa64dfr1_el1", 5, 1},  {"id_aa64isar0_el1", 6, 0}, {"id_aa64isar1_el1", 6, 1},
      {"id_aa64isar2_el1", 6, 2}, {"id_aa64mmfr0_el1", 7, 0}, {"id_aa64mmfr1_el1", 7, 1},
  };
  // Gives each register a value of its own, 0x0101010101011101 for the first and
  // 0x0202020202021202 for the second, so that swapped registers show. Has to happen before the
  // setup reads them.
  for (unsigned i = 0; i < Host_cpu::Id_register_count; ++i)
    Host_cpu::state().id_registers[i] = 0x0101010101010101ull * (i + 1) + 0x1000;
  std::vector<uint8_t> page = fixture_kip(FIXTURE_KERNEL);
  std::vector<uint8_t> before = page;
  platform.setup_kernel_config(as_kip(page));

  // With equal counts and each slot's name looked up below, neither table can hold a register that
  // the other lacks, as long as no name occurs twice.
  ASSERT_EQ(std::size(vq_cpu_id_slots), std::size(registers));
  std::vector<bool> written(Kip_page_size, false);
  for (vq_cpu_id_slot_t const& slot : vq_cpu_id_slots) {
    SCOPED_TRACE(slot.name);
    Architected const* arch =
        std::find_if(std::begin(registers), std::end(registers),
                     [&slot](Architected const& r) { return strcmp(r.name, slot.name) == 0; });
    ASSERT_NE(arch, std::end(registers));
    Cpu::Id_register reg;
    // Goes from the encoding to the simulated register, so the expected value does not depend on
    // the loader's own choice of register.
    ASSERT_TRUE(Host_cpu::id_register_at(arch->crm, arch->op2, reg));
    uint64_t value;
    memcpy(&value, page.data() + slot.offset, 8);
    EXPECT_EQ(value, Host_cpu::state().id_registers[static_cast<unsigned>(reg)]);
    for (unsigned b = 0; b < 8; ++b)
      written[slot.offset + b] = true;
  }
  // The fixture kernel brings 0xa5 in these slots, which tells a slot left alone from one written
  // as zero.
  for (unsigned unwritten : {544u, 656u, 664u, 672u, 736u})
    EXPECT_EQ(std::vector<uint8_t>(page.begin() + unwritten, page.begin() + unwritten + 8),
              std::vector<uint8_t>(8, 0xa5))
        << unwritten;
  // Covers the whole page outside the written slots and stops at the first difference, rather than
  // reporting one failure for each byte.
  for (unsigned b = 0; b < Kip_page_size; ++b) {
    if (!written[b]) {
      ASSERT_EQ(page[b], before[b]) << "byte " << b;
    }
  }
}

TEST_F(Platform_arm_test, OptionsPageGetsTheBarrierAndAZeroPlatformValue)
{
  uint8_t options[192];
  memset(options, 0xff, sizeof(options));
  // Taken first, because the check is on the increase and not on the total.
  unsigned barriers = Host_cpu::state().barriers;
  // Bytes 44 to 51 need not be aligned.
  platform.setup_kernel_options(options + 1);
  EXPECT_EQ(Host_cpu::state().barriers, barriers + 1);
  // The page starts one byte into the array, so its bytes 44 to 51 are 45 to 52 here; the 0xff
  // around them must survive.
  for (unsigned b = 0; b < sizeof(options); ++b)
    EXPECT_EQ(options[b], b >= 45 && b < 53 ? 0 : 0xff) << b;
}

// The image carries no CPU boot area: the step of the boot that would reserve one leaves
// what the boot reserved so far as it was, and the RAM behind it free.
TEST_F(Platform_arm_test, CpuBootStepLeavesTheReservedRegionsAsTheyWere)
{
  // The lists work directly in these arrays, so the arrays have to last for as long as the test
  // uses the lists.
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
  // Copies bounds and names out of the live list, so that a later change to the list cannot alter
  // the earlier record.
  auto seen = [] {
    std::vector<Seen> all;
    for (Region const* r = regions_list.begin(); r != regions_list.end(); ++r)
      all.push_back({r->begin(), r->end(), r->name()});
    return all;
  };
  std::vector<Seen> const before = seen();

  platform.reserve_cpu_boot();

  EXPECT_TRUE(seen() == before);
  // The bootstrap region ends at 0x4800ffff, so the next address is the first that is free.
  EXPECT_EQ(mem_manager->find_free_ram(0x1000, 0, ~0ull, 12, 0), 0x48010000u);
}

TEST_F(Platform_arm_test, KernelIsCalledAndItsReturnEndsInTheRebootPrompt)
{
  Host_stop stop = run_until_stop([&] { platform.boot_kernel(0x48200000); });
  EXPECT_EQ(stop.reason, Host_stop::Kernel_call);
  // Exactly one call, at the address that was passed in.
  EXPECT_EQ(Host_cpu::state().kernel_calls, std::vector<uint64_t>{0x48200000});

  Host_cpu::state().kernel_returns = true;
  std::string out = panic_output([&] { platform.boot_kernel(0x48200000); });
  // The console was not cleared after the first run, so this also shows that a kernel which does
  // not return leaves no output.
  EXPECT_EQ(out, crlf("\n\x1b[1mKey press reboots...\x1b[m\nRebooting.\n\n"));
  EXPECT_EQ(platform.reboots, 1u);
}

} // namespace
