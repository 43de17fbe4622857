#pragma once
#include <stdint.h>

#include "efi/efi.h"
#include "efi/firmware_pieces.h"
#include "memory/region.h"

// The firmware lives inside the RAM banks while the loader runs: its code, its stack (the
// loader's stack too), its heap, its tables and the loaded image. Its memory map says
// which pages of RAM are free; everything else is the firmware's and must stay untouched.

// Claims every free piece of RAM that the firmware can map write-back (the only kind the
// loader and the kernel run in) from the firmware as loader code, one request per piece
// so that no request straddles a page in use, and repeats with a fresh map while the
// firmware refuses pieces it allocated meanwhile. Claimed pages become the loader's, and
// executable where the firmware maps free memory execute-never. A piece still refused
// after the last round stays the firmware's (EDK2 refuses some pages it lists as free):
// the loader leaves it alone, and only a segment linked into it stops the boot.
void claim_free_memory();

// Enters every piece of RAM the loader did not claim (or, without a claim, that the map
// does not list as free) as a used region ".firmware", leaving out the loaded image and
// the regions already reserved. Without a map from the firmware it warns and enters
// nothing.
void reserve_firmware_memory();
