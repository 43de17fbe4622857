#pragma once
#include <stdint.h>

#include "kernel_info_page.h"
#include "modules/image_format.h"

// Where the segment of class `segment_class` lies in the linked image: 1 with its
// address and memory size, or the walk's result when there is no such segment.
int find_segment_of_class(Module_desc const& module, uint32_t segment_class, uint64_t* address,
                          uint64_t* size);

// The kernel info page of `node` in the loaded kernel. Null when the kernel's page
// segment has no page for the node; a kernel without that segment is scanned instead.
vq_kernel_info_t* find_kip(Module_desc const& kernel, uint64_t offset, uint32_t node);

// Gives `destination` the version and feature strings of `source`.
void copy_kip_strings(vq_kernel_info_t const* source, vq_kernel_info_t* destination);
