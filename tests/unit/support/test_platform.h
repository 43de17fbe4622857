#pragma once
#include <functional>

#include "env/host_stop.h"
#include "platform/platform_arm.h"

// A platform whose answers a test chooses, counting how the core uses it.
class Test_platform : public Platform_arm
{
public:
  explicit Test_platform(bool accepts = true, bool reboot_returns = false)
      : _accepts(accepts), _reboot_returns(reboot_returns)
  {
  }

  void init() override { ++inits; }
  void setup_memory_map() override {}
  Boot_modules_image_mode* modules() override { return nullptr; }
  bool probe() override
  {
    ++probes;
    return _accepts;
  }
  char const* platform_name() const override { return "test"; }
  // Throws Host_stop{Reboot} like the board's reset, unless built to return.
  void reboot() override;

  unsigned probes = 0;
  unsigned inits = 0;
  unsigned reboots = 0;

private:
  bool _accepts;
  bool _reboot_returns;
};

// Runs `body`, which must end the way the board ends the loader, and returns that end.
Host_stop run_until_stop(std::function<void()> const& body);
