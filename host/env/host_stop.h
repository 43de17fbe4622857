#pragma once
#include <stdint.h>

// Thrown by the host models where the board would leave the loader for good: a reset
// through PSCI, a halt, the call into the kernel, or key input that ran out.
struct Host_stop {
  enum Reason { Reboot, Halt, Kernel_call, Keys_exhausted };
  Reason reason;
  uint64_t value;
};
