#pragma once

// Asks the firmware for a cold reset of the whole system. The firmware knows how its board
// resets (on an ARM board: the PSCI call through the conduit it was built for), so a board
// whose conduit the loader cannot tell for sure resets this way first. Returns only when
// the firmware's reset came back.
void efi_reset_system();
