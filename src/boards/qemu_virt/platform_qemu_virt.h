#pragma once
#include "modules/boot_modules.h"
#include "platform/platform_arm.h"

// QEMU's `virt` board under UEFI firmware: PL011 console at 0x09000000, RAM from
// 0x48000000 to 0x7fffffff (shared with the firmware, whose memory map says what is
// free). It reboots through the firmware's ResetSystem, and only when that comes back
// through PSCI by the conduit of the exception level the firmware started us at.
//
// The kernel is told of a PL011 at 0x09000000 with a 24 MHz reference clock, 115200 baud,
// interrupt 33 (GIC SPI 1).
class Platform_qemu_virt : public Platform_arm, public Boot_modules_image_mode
{
public:
  void init() override;
  void setup_memory_map() override;
  Boot_modules_image_mode* modules() override { return this; }
  bool probe() override { return true; }
  char const* platform_name() const override { return "qemu-virt"; }
  void reboot() override;
  void describe_uart(uint8_t* config) const override;

  enum : uint64_t { Uart_base = 0x09000000, Ram_first = 0x48000000, Ram_last = 0x7fffffff };
};

extern Platform_qemu_virt platform_qemu_virt;
