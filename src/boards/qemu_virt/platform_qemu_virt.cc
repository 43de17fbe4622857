#include "boards/qemu_virt/platform_qemu_virt.h"

#include "drivers/console.h"
#include "drivers/pl011_port.h"
#include "drivers/register_block.h"
#include "efi/efi_reset.h"
#include "libc/libc.h"
#include "libc/loader_state.h"
#include "memory/region.h"
#include "platform/cpu.h"

Platform_qemu_virt platform_qemu_virt;
// Its kernel_type is what setup_kernel_config found for the last boot.
LOADER_STATE(platform_qemu_virt);

namespace
{

constexpr uint64_t Psci_system_reset = 0x84000009;

// The PL011 as the kernel is told of it.
constexpr uint32_t Uart_clock = 24000000;
constexpr uint32_t Uart_baud = 115200;
constexpr uint8_t Uart_irq = 33; // GIC SPI 1
constexpr uint8_t Uart_kernel_type = 1;

} // namespace

void Platform_qemu_virt::describe_uart(uint8_t* config) const
{
  write_uart_description(config, {Uart_clock, Uart_baud, Uart_irq, Uart_kernel_type, Uart_base});
}

void Platform_qemu_virt::init()
{
  static Pl011_port port;
  static Mmio_register_block regs(Uart_base, 0);
  port.attach(&regs);
  set_console(&port);
}

void Platform_qemu_virt::setup_memory_map()
{
  ram_list.add(Region(Ram_first, Ram_last, ".ram", Region::Ram));
}

void Platform_qemu_virt::reboot()
{
  efi_reset_system();
  // Only a firmware whose reset came back gets here. The conduit is then a guess from the
  // exception level: the firmware hands applications EL1 on a board without EL2 (PSCI
  // through HVC to QEMU) and EL2 when virtualization is on (PSCI through SMC); firmware
  // that runs the application at EL1 on a board with EL2 makes the guess wrong, and the
  // wrong conduit traps.
  if (Cpu::current_el() & 8)
    Cpu::secure_monitor_call(Psci_system_reset);
  else
    Cpu::hypervisor_call(Psci_system_reset);
}
