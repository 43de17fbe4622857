#pragma once
#include <stdint.h>

#include "modules/image_format.h"

// Which loaded image the core sees as its own: its load address and its image info record.
void set_loader_image(uint64_t load_address, Image_info* info);
