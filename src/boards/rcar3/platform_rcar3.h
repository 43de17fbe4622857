#pragma once
#include "modules/boot_modules.h"
#include "platform/platform_arm.h"

// Renesas R-Car Gen3 (r8a7795, r8a7796): SCIF console, RAM banks by product, PSCI reset.
// The board's firmware lives at the top of the first bank.
class Platform_rcar3 : public Platform_arm, public Boot_modules_image_mode
{
public:
  void init() override;
  void setup_memory_map() override;
  Boot_modules_image_mode* modules() override { return this; }
  bool probe() override { return true; }
  char const* platform_name() const override { return "rcar3"; }
  void reboot() override;
  void describe_uart(uint8_t* config) const override;
  uint32_t option_flags() const override;
};

extern Platform_rcar3 platform_rcar3;
