/*
 * Runs the QEMU board's platform object on the host against doubles for its PL011, CPU and EFI
 * firmware. A test creates the emulated UART first, calls init() so that the board's port becomes
 * the global console, and then drives either end: console calls on one side, the double's queues
 * and limits on the other. The memory map, the kernel's UART description and the reboot are
 * checked by the values they leave behind.
 */
#include "boards/qemu_virt/platform_qemu_virt.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "drivers/console.h"
#include "drivers/uart_port.h"
#include "efi/efi_env.h"
#include "env/host_cpu.h"
#include "env/host_efi.h"
#include "env/host_pl011.h"
#include "libc/libc.h"
#include "memory/region.h"
#include "support/test_platform.h"

namespace
{

class Qemu_virt : public ::testing::Test
{
protected:
  void TearDown() override
  {
    // The emulated UART is a local of the test body and gone by now, so the global console must
    // not keep a port that drives it.
    set_console(nullptr);
    Host_cpu::reset();
  }
};

TEST_F(Qemu_virt, Pl011BecomesTheConsole)
{
  Host_pl011 uart;
  platform_qemu_virt.init();
  Libc::printf("up\n");
  EXPECT_EQ(uart.transmitted, "up\r\n");
  // The escape ends before k, which is no hex digit. The first byte must come back as 255,
  // distinct from the -1 that means no input.
  uart.queue_input("\xffk");
  EXPECT_EQ(console_getchar(), 0xff);
  EXPECT_EQ(console_getchar(), 'k');
}

TEST_F(Qemu_virt, DescribesThePl011ForTheKernel)
{
  uint8_t config[28];
  // The filler shows which bytes get written. Numbers are little-endian: 0x00, 0x36, 0x6e, 0x01
  // reads as 0x016e3600, which is 24000000.
  memset(config, 0xaa, sizeof(config));
  platform_qemu_virt.describe_uart(config);
  uint8_t const expected[28] = {
      0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, // not the platform's to write
      0x00, 0x36, 0x6e, 0x01,                         // 24000000
      0x00, 0xc2, 0x01, 0x00,                         // 115200
      33,   0x00, 0x00, 0x01,                         // interrupt 33, 0, 0, 1
      0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, // 0x09000000
  };
  EXPECT_EQ(std::vector<uint8_t>(config, config + 28),
            std::vector<uint8_t>(expected, expected + 28));
}

// Key input on the QEMU board: a byte is there only while the receive FIFO is not empty,
// whatever the transmitter does.
TEST_F(Qemu_virt, Pl011ReceivesOnlyWhatArrived)
{
  Host_pl011 uart;
  platform_qemu_virt.init();
  Uart_port* port = get_console();
  for (long tx_room : {-1L, 0L}) {
    SCOPED_TRACE(tx_room ? "transmit FIFO with room" : "transmit FIFO full");
    uart.limit_transmit(tx_room);
    EXPECT_EQ(port->char_ready(), 0);
    EXPECT_EQ(port->read_char(false), -1);
    uart.queue_input("k");
    EXPECT_NE(port->char_ready(), 0);
    EXPECT_EQ(port->read_char(false), 'k');
    EXPECT_EQ(port->read_char(false), -1);
  }
}

TEST_F(Qemu_virt, FullTransmitFifoHoldsBackNonBlockingOutput)
{
  Host_pl011 uart;
  platform_qemu_virt.init();
  uart.limit_transmit(1);
  EXPECT_EQ(get_console()->write("abc", 3, false), 1);
  EXPECT_EQ(uart.transmitted, "a");
}

// BUSY stays set until the last byte has left the shift register.
TEST_F(Qemu_virt, Pl011DrainWaitsForTheTransmitterBounded)
{
  Host_pl011 uart;
  platform_qemu_virt.init();
  uart.time_transmit(5);
  std::string const text(40, 'x');
  get_console()->write(text.data(), text.size(), true);
  // Bytes must still be waiting here, or the drain would have nothing to prove.
  ASSERT_GT(uart.unsent(), 0u);
  console_drain();
  EXPECT_EQ(uart.unsent(), 0u);
  EXPECT_EQ(uart.line(), text);

  // With no room the transmitter never finishes, so the drain must give up, after exactly
  // Tx_wait_reads reads of the flags.
  uart.limit_transmit(0);
  uart.flag_reads = 0;
  console_drain();
  EXPECT_EQ(uart.flag_reads, Uart_port::Tx_wait_reads);
}

TEST_F(Qemu_virt, RamIsTheWindowAboveTheFirmware)
{
  Region storage[4];
  ram_list.init(storage, 4, "RAM");
  platform_qemu_virt.setup_memory_map();
  ASSERT_EQ(ram_list.end() - ram_list.begin(), 1);
  Region const& ram = *ram_list.begin();
  EXPECT_EQ(ram.begin(), 0x48000000u);
  EXPECT_EQ(ram.end(), 0x7fffffffu);
  EXPECT_STREQ(ram.name(), ".ram");
  EXPECT_EQ(ram.type(), Region::Ram);
}

// The firmware knows its board's conduit; only when its reset comes back is the conduit
// guessed from the exception level.
TEST_F(Qemu_virt, RebootAsksTheFirmwareFirstThenPsciByTheConduitOfTheExceptionLevel)
{
  struct Case {
    unsigned el;
    bool firmware_resets;
    bool smc, hvc;
  } const cases[] = {
      {1, true, false, false},
      {2, true, false, false},
      {1, false, false, true},
      {2, false, true, false},
  };
  for (Case c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "EL" << c.el << (c.firmware_resets ? "" : ", reset returns"));
    Host_cpu::reset();
    Host_cpu::set_exception_level(c.el);
    Host_firmware fw;
    fw.reset_returns = !c.firmware_resets;
    efi_env.system_table = fw.system_table();
    Host_stop stop = run_until_stop([] { platform_qemu_virt.reboot(); });
    // The system table belongs to fw, which dies with this pass, so the global is emptied at once.
    efi_env = Efi_environment{};
    EXPECT_EQ(stop.reason, Host_stop::Reboot);
    EXPECT_EQ(fw.resets, std::vector<EFI_RESET_TYPE>{EfiResetCold});
    // The PSCI SYSTEM_RESET function number. EL1 must issue it by HVC and EL2 by SMC, and neither
    // may when the firmware's reset does not return.
    std::vector<uint64_t> const reset{0x84000009};
    EXPECT_EQ(Host_cpu::state().smc_calls, c.smc ? reset : std::vector<uint64_t>{});
    EXPECT_EQ(Host_cpu::state().hvc_calls, c.hvc ? reset : std::vector<uint64_t>{});
  }
}

} // namespace
