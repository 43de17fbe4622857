#pragma once
#include "sim.h"

// Runs the board file itself, byte for byte, on an AArch64 instruction emulator with the
// board's devices and a stub firmware, from the firmware's call of the entry point to the
// call into the kernel. Same output, report and exit statuses as the host engine.
int run_emulated(Sim_options const& options);
