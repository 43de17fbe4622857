/*
 * Describes an R-Car Gen3 board to the loader: its SCIF console, its RAM and its reset. init makes
 * the serial port the console, which setup_memory_map needs for its messages. The RAM banks depend
 * on the product register, read while the map is built.
 */
#include "boards/rcar3/platform_rcar3.h"

#include "drivers/console.h"
#include "drivers/register_block.h"
#include "drivers/scif_port.h"
#include "libc/libc.h"
#include "libc/loader_state.h"
#include "memory/region.h"
#include "platform/cpu.h"

Platform_rcar3 platform_rcar3;
// Its kernel_type is what setup_kernel_config found for the last boot.
LOADER_STATE(platform_rcar3);

namespace
{

constexpr uint64_t Scif_base = 0xe6e88000;
constexpr uint32_t Scif_clock = 14745600;
constexpr uint32_t Scif_baud = 115200;
constexpr uint8_t Scif_irq = 196;
constexpr uint8_t Scif_kernel_type = 2;
constexpr uint32_t Serial_flags = 0x700000;

constexpr uint64_t Prr_address = 0xfff00044;
constexpr unsigned Product_r8a7795 = 0x4f;
constexpr unsigned Product_r8a7796 = 0x52;

constexpr uint64_t Psci_system_reset = 0x84000009;

// `last` is the bank's last byte, not one past it: 0x48000000 to 0x7fffffff is 896 MiB.
void add_ram_bank(unsigned long long first, unsigned long long last)
{
  ram_list.add(Region(first, last, ".ram", Region::Ram), false);
}

} // namespace

void Platform_rcar3::describe_uart(uint8_t* config) const
{
  write_uart_description(config, {Scif_clock, Scif_baud, Scif_irq, Scif_kernel_type, Scif_base});
}

uint32_t Platform_rcar3::option_flags() const
{
  return Serial_flags;
}

void Platform_rcar3::init()
{
  // Static because set_console and the port keep pointers to these objects long after init
  // returns.
  static Scif_port port;
  static Mmio_register_block regs(Scif_base, 0);
  port.attach(&regs);
  set_console(&port);
}

void Platform_rcar3::setup_memory_map()
{
  Mmio_register_block const prr_register(Prr_address, 0);
  uint32_t const prr = prr_register.read32(0);

  // These two banks are added before the product is checked, so an unknown product still boots
  // with them.
  add_ram_bank(0x48000000, 0x7fffffff);
  add_ram_bank(0x600000000, 0x63fffffff);

  unsigned const product = (prr >> 8) & 0xff;
  if (product != Product_r8a7795 && product != Product_r8a7796) {
    Libc::printf("Configured for R-Car Gen3 but found unknown product (prr=0x%08x)\n", prr);
    return;
  }

  // The major field counts from zero: prr 0x4f11 gives product 0x4f, major 1 + 1 and minor 1,
  // printed as ES2.1.
  unsigned major = ((prr >> 4) & 0xf) + 1;
  unsigned minor = prr & 0xf;
  // r8a7796 ES1.1 carries the revision fields of an ES2.0 in its product register.
  if ((prr & 0x7fff) == 0x5210) {
    // Decoded as above, 0x5210 would give major 2 and minor 0.
    major = 1;
    minor = 1;
  }

  if (product == Product_r8a7795) {
    add_ram_bank(0x500000000, 0x53fffffff);
    add_ram_bank(0x700000000, 0x73fffffff);
  }
  Libc::printf("  Found R-Car Gen3 %s ES%u.%u\n",
               product == Product_r8a7795 ? "r8a7795" : "r8a7796", major, minor);
}

void Platform_rcar3::reboot()
{
  Cpu::secure_monitor_call(Psci_system_reset);
}
