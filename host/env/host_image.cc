/*
 * Holds the address, info record and size of the image the loader regards as itself, set by tests
 * or by host_load.cc and read through the loader_ functions.
 */
#include "env/host_image.h"

#include "boot/entry.h"
#include "modules/image_checks.h"
#include "modules/image_info.h"

namespace
{
uint64_t host_load_address;
Image_info* host_image_info;
uint64_t host_image_size;
} // namespace

void set_loader_image(uint64_t load_address, Image_info* info)
{
  host_load_address = load_address;
  host_image_info = info;
  // Overwrites any earlier size, so set_loader_image_size has to be called afterwards.
  host_image_size = ~0ull - load_address;
}

void set_loader_image_size(uint64_t size)
{
  host_image_size = size;
}

uint64_t loader_image_size()
{
  return host_image_size;
}

uint64_t loader_load_address()
{
  return host_load_address;
}

Image_info* loader_image_info()
{
  return host_image_info;
}

void run_static_constructors()
{
  // The host's C runtime has run them before main.
}
