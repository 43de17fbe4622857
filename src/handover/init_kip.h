#pragma once
#include <stdint.h>

#include "kernel_info_page.h"

class Region_list;
struct vqutil_vqmod_info;

// What the boot sequence collects for a node's kernel info page.
struct boot_info_t {
  vq_uint64_t kernel_entry;
  vq_uint64_t pager0_entry;
  vq_uint64_t roottask_entry;
};

// Fills in what only the loader knows: memory descriptors, the Pager0 and root task
// entries, the module information block and the platform name.
void init_kip(vq_kernel_info_t* kip, boot_info_t* boot_info, vqutil_vqmod_info* mbi,
              Region_list* ram, Region_list* regions);
