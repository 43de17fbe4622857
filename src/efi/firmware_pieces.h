#pragma once
#include <stdint.h>

#include "memory/region.h"

// What the firmware's memory map leaves the boot to know: which used regions are the
// firmware's and which free pieces it refused to hand over.

// Firmware memory in the used-regions list: regions of type Boot with this name (compared
// by pointer). The loader leaves them alone; they are not described to the kernel.
extern char const firmware_region_name[];

// A piece of RAM the firmware refused to hand over, with the status it answered. The
// piece stays firmware memory.
struct Firmware_refusal {
  Region piece;
  uint64_t status;
};

void forget_firmware_refusals();
void note_firmware_refusal(Region const& piece, uint64_t status);
// The refusal of a piece that overlaps `range`; null for none.
Firmware_refusal const* firmware_refusal(Region const& range);
