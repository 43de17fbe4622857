#pragma once
#include "modules/boot_modules.h"
#include "platform/platform_arm.h"

// QEMU's `virt` board under UEFI firmware: PL011 console at 0x09000000, RAM from
// 0x48000000 to 0x7fffffff (free with 2 GiB of guest RAM), PSCI through the conduit of
// the exception level the firmware started us at.
class Platform_qemu_virt : public Platform_arm, public Boot_modules_image_mode
{
public:
  void init() override;
  void setup_memory_map() override;
  Boot_modules_image_mode* modules() override { return this; }
  bool probe() override { return true; }
  char const* platform_name() const override { return "qemu-virt"; }
  void reboot() override;

  enum : uint64_t { Uart_base = 0x09000000, Ram_first = 0x48000000, Ram_last = 0x7fffffff };
};

extern Platform_qemu_virt platform_qemu_virt;
