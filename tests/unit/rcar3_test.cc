/*
 * Checks the R-Car Gen3 board's platform object on the host: the RAM banks it derives from the
 * product register, the SCIF it makes the console, and the ways it leaves the loader, by reset or
 * kernel call. The fixture puts an empty global RAM list and a capturing console in place before
 * each test. init() then swaps that console for the SCIF port, so tests that call it read their
 * output from the emulated line instead. Tests that stop the CPU reset its recorded state
 * themselves.
 */
#include "boards/rcar3/platform_rcar3.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "base/panic.h"
#include "drivers/console.h"
#include "env/host_cpu.h"
#include "env/host_prr.h"
#include "env/host_scif.h"
#include "libc/libc.h"
#include "memory/region.h"
#include "support/capture_port.h"
#include "support/test_platform.h"

namespace
{

// Both bounds are inclusive, as in Region: bank1 spans 0x38000000 bytes, 896 MiB, and the other
// three 1 GiB each.
struct Bank {
  unsigned long long first, last;
};
Bank const bank1{0x48000000, 0x7fffffff};
Bank const bank2{0x600000000, 0x63fffffff};
Bank const bank3{0x500000000, 0x53fffffff};
Bank const bank4{0x700000000, 0x73fffffff};

class Rcar3 : public ::testing::Test
{
protected:
  void SetUp() override
  {
    init_ram_list(~0ull);
    set_console(&console);
  }
  void TearDown() override
  {
    set_console(nullptr);
    plat = nullptr;
  }

  // Also empties the list, which lets a test start over for each case or with a size limit.
  void init_ram_list(unsigned long long max_size)
  {
    ram_list.init(ram_storage, 16, "RAM", max_size);
  }

  // The RAM list in its order, each entry checked to be a plain ".ram" region.
  std::vector<std::pair<unsigned long long, unsigned long long>> ram()
  {
    std::vector<std::pair<unsigned long long, unsigned long long>> banks;
    for (Region const* r = ram_list.begin(); r != ram_list.end(); ++r) {
      EXPECT_STREQ(r->name(), ".ram");
      EXPECT_EQ(r->type(), Region::Ram);
      EXPECT_EQ(r->sub_type(), 0);
      EXPECT_FALSE(r->kip_flag());
      banks.emplace_back(r->begin(), r->end());
    }
    return banks;
  }

  static std::vector<std::pair<unsigned long long, unsigned long long>>
  banks(std::vector<Bank> const& list)
  {
    std::vector<std::pair<unsigned long long, unsigned long long>> out;
    for (Bank const& b : list)
      out.emplace_back(b.first, b.last);
    return out;
  }

  Region ram_storage[16];
  Capture_port console;
};

TEST_F(Rcar3, ProductRegisterChoosesTheBanksAndTheLine)
{
  struct Case {
    uint32_t prr;
    std::string line;
    std::vector<Bank> banks; // in address order
  };
  std::string const unknown = "Configured for R-Car Gen3 but found unknown product (prr=0x";
  std::vector<Bank> const r8a7795 = {bank1, bank3, bank2, bank4};
  std::vector<Bank> const r8a7796 = {bank1, bank2};
  Case const cases[] = {
      {0x00004f00, "  Found R-Car Gen3 r8a7795 ES1.0\r\n", r8a7795},
      {0x00004f10, "  Found R-Car Gen3 r8a7795 ES2.0\r\n", r8a7795},
      {0x00004f11, "  Found R-Car Gen3 r8a7795 ES2.1\r\n", r8a7795},
      {0x00005210, "  Found R-Car Gen3 r8a7796 ES1.1\r\n", r8a7796},
      {0x00005200, "  Found R-Car Gen3 r8a7796 ES1.0\r\n", r8a7796},
      {0x00005211, "  Found R-Car Gen3 r8a7796 ES2.1\r\n", r8a7796},
      {0x00004ff5, "  Found R-Car Gen3 r8a7795 ES16.5\r\n", r8a7795},
      // Bits above the product code take no part, not even in the ES1.1 rule.
      {0x12345210, "  Found R-Car Gen3 r8a7796 ES1.1\r\n", r8a7796},
      {0x00005510, unknown + "00005510)\r\n", r8a7796},
      {0x0000d210, unknown + "0000d210)\r\n", r8a7796},
      {0x00000000, unknown + "00000000)\r\n", r8a7796},
      {0xffffffff, unknown + "ffffffff)\r\n", r8a7796},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.prr);
    init_ram_list(~0ull);
    console.written.clear();
    Host_prr prr(c.prr);
    platform_rcar3.setup_memory_map();
    EXPECT_EQ(prr.reads, 1u);
    EXPECT_EQ(console.written, c.line);
    EXPECT_EQ(ram(), banks(c.banks));
  }
}

// Banks enter the list one after the other, so a size limit cuts the later ones.
TEST_F(Rcar3, BanksAreAddedInTheirOrderUnderTheSizeLimit)
{
  unsigned long long const mib = 1ull << 20;
  // The limit is 2432 MiB. bank1 and bank2 go in whole, bank3 gets the remaining 512 MiB and ends
  // at 0x51fffffff, and bank4 finds nothing left. The list sorts by address, so the shortened
  // bank3 stands before bank2.
  init_ram_list(896 * mib + 1024 * mib + 512 * mib);
  Host_prr prr(0x4f10);
  platform_rcar3.setup_memory_map();
  EXPECT_EQ(ram(), banks({bank1, {bank3.first, bank3.first + 512 * mib - 1}, bank2}));
}

TEST_F(Rcar3, InitMakesTheScifTheConsoleTheKernelIsToldAbout)
{
  Host_scif scif;
  // The low two bits are set before init() and must survive it, while 0x0c and 0xc0 must be
  // cleared: 0x00ff becomes 0x0033.
  scif.start_control(0x00ff);
  uint8_t config[28];
  memset(config, 0xaa, sizeof(config));

  platform_rcar3.init();
  platform_rcar3.describe_uart(config);

  uint8_t const expected[28] = {
      0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, // not the platform's to write
      0x00, 0x00, 0xe1, 0x00,                         // 14745600
      0x00, 0xc2, 0x01, 0x00,                         // 115200
      0xc4, 0x00, 0x00, 0x02,                         // interrupt 196, 0, 0, 2
      0x00, 0x80, 0xe8, 0xe6, 0x00, 0x00, 0x00, 0x00, // 0xe6e88000
  };
  EXPECT_EQ(std::vector<uint8_t>(config, config + 28),
            std::vector<uint8_t>(expected, expected + 28));
  EXPECT_EQ(platform_rcar3.option_flags(), 0x700000u);
  EXPECT_EQ(scif.scscr(), 0x0033);

  Libc::printf("on the line\n");
  EXPECT_EQ(scif.line(), "on the line\r\n");
  EXPECT_EQ(console.written, "");
}

TEST_F(Rcar3, SecondInitReusesTheSamePort)
{
  Host_scif scif;
  platform_rcar3.init();
  Uart_port* first = get_console();
  // Wiping the control register shows that the second init() programs the hardware again, even
  // though the port object stays the same.
  scif.start_control(0);
  platform_rcar3.init();
  EXPECT_EQ(get_console(), first);
  EXPECT_EQ(scif.scscr(), 0x0030);
}

TEST_F(Rcar3, SelectedPlatformTakesTheConsoleOver)
{
  Host_scif scif;
  platform_list[0] = &platform_rcar3;
  select_platform();
  // The list is global, so the slot is emptied as soon as the choice is made.
  platform_list[0] = nullptr;
  EXPECT_EQ(plat, &platform_rcar3);
  Libc::printf("first\n");
  EXPECT_EQ(scif.transmitted, "first\r\n");
}

// Both ends of the loader hand the SCIF on, to the reset or to the kernel, only once the
// transmitter has sent everything: the last line is the one that tells what happened.
TEST_F(Rcar3, SerialLineIsSentOutBeforeTheResetAndBeforeTheKernelCall)
{
  struct Case {
    char const* what;
    std::function<void()> body;
    Host_stop::Reason end;
    std::string last;
  };
  Case const cases[] = {
      {"reset", [] { reboot_prompt(); }, Host_stop::Reboot, "Rebooting.\r\n\r\n"},
      {"kernel call",
       [] {
         Libc::printf("  Starting kernel [KERNEL] at 48200000\n");
         plat->boot_kernel(0x48200000);
       },
       Host_stop::Kernel_call, "  Starting kernel [KERNEL] at 48200000\r\n"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Host_cpu::reset();
    Host_scif scif;
    scif.start_control(0x0032);
    scif.time_transmit(8);
    // The waiting key answers the prompt of the reset case, which would otherwise have no input to
    // go on with.
    scif.queue_input("k");
    platform_rcar3.init();
    // Set by hand because select_platform() is not run here; the kernel case calls through plat.
    plat = &platform_rcar3;
    Host_stop stop = run_until_stop(c.body);
    EXPECT_EQ(stop.reason, c.end);
    EXPECT_EQ(scif.unsent(), 0u);
    // Keeps the subtraction below from wrapping when the line is shorter than the expected tail.
    ASSERT_GE(scif.line().size(), c.last.size());
    EXPECT_EQ(scif.line().substr(scif.line().size() - c.last.size()), c.last);
  }
  Host_cpu::reset();
}

// The board boots one node, node 0, the one the loader runs on, with identity addresses.
TEST_F(Rcar3, OneNodeNumberedZeroAndIdentityAddresses)
{
  EXPECT_EQ(platform_rcar3.num_nodes(), 1u);
  EXPECT_EQ(platform_rcar3.first_node(), 0u);
  EXPECT_EQ(platform_rcar3.current_node(), 0u);
  EXPECT_EQ(platform_rcar3.loader_to_phys(0x48001234), 0x48001234u);
  EXPECT_EQ(platform_rcar3.phys_to_loader(0x48001234), 0x48001234u);
}

TEST_F(Rcar3, RebootIsAPsciSystemResetThroughTheSecureMonitor)
{
  Host_cpu::reset();
  Host_stop stop = run_until_stop([] { platform_rcar3.reboot(); });
  EXPECT_EQ(stop.reason, Host_stop::Reboot);
  // No exception level is set beforehand: the reset must go out by SMC, once, and HVC must stay
  // unused.
  EXPECT_EQ(Host_cpu::state().smc_calls, std::vector<uint64_t>{0x84000009});
  EXPECT_TRUE(Host_cpu::state().hvc_calls.empty());
  Host_cpu::reset();
}

} // namespace
