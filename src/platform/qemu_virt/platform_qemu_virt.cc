/*
 * Sets up the QEMU `virt` board. init() fills the kernel's serial description and then installs
 * the loader's own console on the same PL011; the memory methods register the fixed RAM range and
 * claim free memory. reboot() picks the PSCI conduit from the current exception level.
 */
#include "platform/qemu_virt/platform_qemu_virt.h"

#include <string.h>

#include "boot/kernel_options.h"
#include "drivers/console.h"
#include "drivers/pl011_port.h"
#include "drivers/register_block.h"
#include "efi/firmware_memory.h"
#include "libc/libc.h"
#include "memory/region.h"
#include "platform/cpu.h"

Platform_qemu_virt platform_qemu_virt;

namespace
{

constexpr uint64_t Psci_system_reset = 0x84000009;

void store_le(uint8_t* where, uint64_t value, unsigned bytes)
{
  // Lowest byte first, with no alignment needed: 115200 (0x1c200) in 4 bytes becomes 00 c2 01 00.
  for (unsigned i = 0; i < bytes; ++i)
    where[i] = static_cast<uint8_t>(value >> (8 * i));
}

void describe_uart()
{
  store_le(kernel_uart_config + 8, 24000000, 4);
  store_le(kernel_uart_config + 12, 115200, 4);
  kernel_uart_config[16] = 33;
  kernel_uart_config[17] = 0;
  kernel_uart_config[18] = 0;
  kernel_uart_config[19] = 1;
  store_le(kernel_uart_config + 20, Platform_qemu_virt::Uart_base, 8);
}

} // namespace

void Platform_qemu_virt::init()
{
  describe_uart();
  // Static, because set_console() receives a pointer to the port, which must outlive this call.
  static Pl011_port port;
  static Mmio_register_block regs(Uart_base, 0);
  port.attach(&regs);
  set_console(&port);
}

void Platform_qemu_virt::setup_memory_map()
{
  ram_list.add(Region(Ram_first, Ram_last, ".ram", Region::Ram));
}

void Platform_qemu_virt::post_memory_hook()
{
  claim_free_memory();
}

void Platform_qemu_virt::reboot()
{
  // The firmware hands applications EL1 under a hypervisor-less board (PSCI through HVC)
  // and EL2 when virtualization is on (PSCI through SMC); the wrong conduit traps.
  if (Cpu::current_el() & 8)
    Cpu::secure_monitor_call(Psci_system_reset);
  else
    Cpu::hypervisor_call(Psci_system_reset);
}
