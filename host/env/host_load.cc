/*
 * Places a packed loader file in host memory and registers it as the running image. The file is
 * expanded and copied, then the info record is located and passed on with the address and size.
 */
#include "env/host_load.h"

#include <string.h>

#include "env/host_image.h"
#include "env/pe_image.h"

Image_info* find_image_info(uint8_t* image, uint64_t size)
{
  // The magic's terminating NUL belongs to it, so a longer string never matches.
  static char const magic[] = IMAGE_INFO_MAGIC;
  if (size < sizeof(Image_info))
    return nullptr;
  // The search length lets a match start no later than size - sizeof(Image_info), so the whole
  // record lies inside the image.
  void* at = memmem(image, size - sizeof(Image_info) + sizeof(magic), magic, sizeof(magic));
  return static_cast<Image_info*>(at);
}

Image_info* host_load_image(std::vector<uint8_t> const& file, uint64_t load_address)
{
  std::vector<uint8_t> image = Pe::memory_image(file);
  memcpy(reinterpret_cast<uint8_t*>(load_address), image.data(), image.size());
  return host_adopt_image(load_address, image.size());
}

Image_info* host_adopt_image(uint64_t load_address, uint64_t size)
{
  Image_info* info = find_image_info(reinterpret_cast<uint8_t*>(load_address), size);
  // Thrown before the setters run, so a failed adoption leaves the previously registered image in
  // place.
  if (!info)
    throw Pe::Error("the image carries no image info record");
  set_loader_image(load_address, info);
  set_loader_image_size(size);
  return info;
}
