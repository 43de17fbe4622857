#pragma once
#include <stdint.h>

#include "modules/image_format.h"

// The loader's own image: where it was loaded and where its image info record is. On the
// board these come from the running image; on the host from the image that was loaded.
uint64_t loader_load_address();
Image_info* loader_image_info();

extern Modinfo_header* mod_header;
extern uint64_t modinfo_end;

void init_modules_infos();
char const* loader_cmdline();

// The module records follow one another from the first; every offset in a record counts
// from that record's own first byte.
struct Module_records {
  Modinfo_module* first;
  uint32_t count;
};
Module_records module_records();
Modinfo_module* module_record(uint32_t index);
int16_t module_index(Modinfo_module const* record);
