#pragma once
#include "module_info_block.h"

// The kernel may run with its caches off or map memory with other attributes, and the
// processor fetches instructions without looking into the data cache: before the kernel
// call every line the loader wrote into memory the kernel receives goes to the point of
// coherency, and the instruction cache is invalidated behind it, each line once. That is
// every used region but the firmware's, every module the block lists (also the program files
// whose regions were released once their programs were loaded) and the loader's own image,
// which the kernel may reuse; the free RAM that presetting fills is cleaned as it is filled.
void clean_handed_over_memory(vqutil_vqmod_info const* mbi);
