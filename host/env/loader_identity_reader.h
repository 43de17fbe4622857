#pragma once
// Reads the loader identity record of an image, for the tools that judge an image without
// trusting the build they come from. Host code only.
#include <string.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "env/pe_image.h"
#include "modules/image_format.h"

struct Loader_identity_info {
  Loader_identity record;
  std::string platform;
  std::string build_number, build_date, build_compiler;

  // As the loader's build line shows it behind "Build: ".
  std::string build_line() const
  {
    return "#" + build_number + " " + build_date + ", " + build_compiler;
  }
};

namespace Loader_identity_reader
{

constexpr size_t Longest_string = 256;

inline std::string string_at(std::vector<uint8_t> const& image, uint64_t address, size_t end)
{
  if (address >= end)
    throw Pe::Error("the loader identity record names a string outside the loader");
  uint8_t const* first = image.data() + address;
  uint8_t const* last = image.data() + std::min<uint64_t>(end, address + Longest_string);
  uint8_t const* nul = std::find(first, last, 0);
  if (nul == last)
    throw Pe::Error("the loader identity record names a string without its end");
  return std::string(first, nul);
}

// The loader's own part of an image: what lies in front of the appended data, once the
// image tool has said where that begins. A module may hold any bytes, another loader too.
inline size_t loader_part_end(std::vector<uint8_t> const& image)
{
  static char const magic[] = IMAGE_INFO_MAGIC;
  auto info = std::search(image.begin(), image.end(), magic, magic + sizeof(magic));
  if (image.end() - info < ptrdiff_t(sizeof(Image_info)))
    return image.size();
  Image_info record;
  memcpy(&record, &*info, sizeof(record));
  if (!record.processed || record.image_data < record.base ||
      record.image_data - record.base > image.size())
    return image.size();
  return size_t(record.image_data - record.base);
}

} // namespace Loader_identity_reader

// The identity of the loader in `image`, laid out as the firmware loads it (a loader file
// before packing has the same layout). None for a loader built without the record; throws
// Pe::Error for a record that cannot be read.
inline std::optional<Loader_identity_info> read_loader_identity(std::vector<uint8_t> const& image)
{
  using namespace Loader_identity_reader;
  static char const magic[] = LOADER_IDENTITY_MAGIC;
  size_t end = loader_part_end(image);
  auto last = image.begin() + static_cast<ptrdiff_t>(end);
  auto found = std::search(image.begin(), last, magic, magic + sizeof(magic));
  if (found == last)
    return std::nullopt;
  if (last - found < ptrdiff_t(Loader_identity_v1_size))
    throw Pe::Error("the loader identity record is cut off");
  Loader_identity_info info{};
  size_t at = size_t(found - image.begin());
  memcpy(&info.record, &*found, Loader_identity_v1_size);
  if (info.record.version < Loader_identity_version || info.record.size < sizeof(Loader_identity))
    throw Pe::Error("the loader identity record has version " +
                    std::to_string(info.record.version) +
                    ", without the platform, the build line and the addresses of version " +
                    std::to_string(Loader_identity_version));
  if (end - at < sizeof(Loader_identity))
    throw Pe::Error("the loader identity record is cut off");
  memcpy(&info.record, &*found, sizeof(Loader_identity));
  info.platform = string_at(image, info.record.platform, end);
  info.build_number = string_at(image, info.record.build_number, end);
  info.build_date = string_at(image, info.record.build_date, end);
  info.build_compiler = string_at(image, info.record.build_compiler, end);
  return info;
}
