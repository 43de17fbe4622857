#pragma once
#include <stdint.h>

#include "modules/image_format.h"

// Which loaded image the core sees as its own: its load address and its image info record.
// Until set_loader_image_size says otherwise, the image reaches to the top of the address
// space, so tables that tests lay out anywhere in RAM count as inside it.
void set_loader_image(uint64_t load_address, Image_info* info);
// How many bytes the firmware loaded from the load address, as the PE header says.
void set_loader_image_size(uint64_t size);
