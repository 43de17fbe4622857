#pragma once
#include "modules/boot_modules.h"
#include "platform/platform_arm.h"

// QEMU's `virt` board under UEFI firmware: PL011 console at 0x09000000, RAM from
// 0x48000000 to 0x7fffffff (shared with the firmware, whose memory map says what is
// free), PSCI through the conduit of the exception level the firmware started us at.
//
// The serial description it gives the kernel (kernel options record bytes 16 to 43):
//   offset  0: 8 bytes, 0
//   offset  8: 32 bits, 24000000, the UART's reference clock in Hz
//   offset 12: 32 bits, 115200, the line speed
//   offset 16: 8 bits, 33, the UART's interrupt (GIC SPI 1)
//   offset 17: 8 bits, 0
//   offset 18: 8 bits, 0
//   offset 19: 8 bits, 1, the UART kind: a PL011 (the R-Car SCIF is 2)
//   offset 20: 64 bits, 0x09000000, the base address of the UART's registers
//
// The firmware maps free RAM execute-never, so the platform claims every free piece of RAM
// as loader code from the firmware once the RAM list is complete; the claimed pages become
// executable and the kernel can run from them.
class Platform_qemu_virt : public Platform_arm, public Boot_modules_image_mode
{
public:
  void init() override;
  void setup_memory_map() override;
  void post_memory_hook() override;
  Boot_modules_image_mode* modules() override { return this; }
  bool probe() override { return true; }
  char const* platform_name() const override { return "qemu-virt"; }
  void reboot() override;
  void describe_uart(uint8_t* config) const override;

  enum : uint64_t { Uart_base = 0x09000000, Ram_first = 0x48000000, Ram_last = 0x7fffffff };
};

extern Platform_qemu_virt platform_qemu_virt;
