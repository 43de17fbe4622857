#pragma once
#include <stdint.h>

#include "modules/image_format.h"

// How many bytes from the load address the firmware loaded for the loader's image: the
// loader, the table and the module files. On the board the image's own PE header says so.
uint64_t loader_image_size();

// The image tool's table is the loader's only description of its modules, and a damaged
// file (a bad flash write, a truncated copy) can make any of its offsets lead anywhere.
// These checks stop the boot with the field and its value before anything follows an
// offset out of the loaded image. They need `mod_header` set.
void check_module_table();
