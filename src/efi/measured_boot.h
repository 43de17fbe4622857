#pragma once
#include "module_info_block.h"

// Where the firmware offers its TCG2 protocol with a TPM present, extends PCR 8 with the
// loader's command line and then each module's command line as the kernel receives it, and
// PCR 9 with each module's bytes, in the module information block's order, one logged event
// each; the module table's modules only, never the platform's internal ones. Without the
// protocol or without a TPM it does nothing and prints nothing. A refused extend is a
// warning: the boot goes on, and the PCRs then cannot match their prediction.
void measure_boot_set(vqutil_vqmod_info const* mbi);
