#include "env/host_image.h"

#include "efi/entry.h"
#include "modules/image_info.h"

namespace {
uint64_t host_load_address;
Image_info* host_image_info;
} // namespace

void set_loader_image(uint64_t load_address, Image_info* info)
{
  host_load_address = load_address;
  host_image_info = info;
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
