#pragma once
#include <stdint.h>

#include "kernel_info_page.h"

// The kernel info pages and options records lie wherever the kernel's program headers
// say. Before the loader reads or writes one, it must lie in the kernel's loaded segments
// (the Kern regions of the used-regions list), or a damaged kernel would send the loader's
// reads and writes anywhere.
bool loaded_kernel_holds(uint64_t address, uint64_t size);

// Stops the boot unless the page's version and feature strings end with their empty
// string inside the page: the feature detection, the placeholder fill and the copy to the
// other nodes walk them.
void check_kip_strings(vq_kernel_info_t const* kip, uint32_t node);

// Writes `value` (up to its first white space) into every "utest_opts=" feature
// placeholder of a page, truncated to the placeholder's length.
void fill_feature_placeholders(vq_kernel_info_t* kip, char const* value);
