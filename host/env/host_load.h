#pragma once
#include <stdint.h>

#include <vector>

#include "modules/image_format.h"

// Loads a packed loader file into host RAM at `load_address` as the firmware does (each
// section at its virtual address, zeros up to the image size) and makes it the image the
// core treats as its own. The RAM must be mapped already. Throws Pe::Error for a file
// that is not a PE32+ AArch64 image or carries no image info record.
Image_info* host_load_image(std::vector<uint8_t> const& file, uint64_t load_address);
// Makes the image already placed at `load_address` the core's own image.
Image_info* host_adopt_image(uint64_t load_address, uint64_t size);

// The image info record inside an image as it lies in memory, found by its magic; null
// when there is none.
Image_info* find_image_info(uint8_t* image, uint64_t size);
