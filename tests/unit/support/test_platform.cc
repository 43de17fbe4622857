/*
 * Ends a test body by throwing Host_stop from the platform's reboot and catching it again in
 * run_until_stop.
 */
#include "support/test_platform.h"

#include <stdexcept>

void Test_platform::reboot()
{
  ++reboots;
  if (!_reboot_returns)
    throw Host_stop{Host_stop::Reboot, 0};
}

Host_stop run_until_stop(std::function<void()> const& body)
{
  try {
    body();
  } catch (Host_stop const& stop) {
    return stop;
  }
  throw std::logic_error("the loader went on where it should have stopped");
}
