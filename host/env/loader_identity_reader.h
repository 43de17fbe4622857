#pragma once
// Reads the loader identity record of an image, for the tools that judge an image without
// trusting the build they come from. Host code only.
#include <string.h>

#include <algorithm>
#include <functional>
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

// Reads `size` bytes of the loader's part at `address` (inside it).
using Read_bytes = std::function<void(uint64_t address, uint8_t* out, size_t size)>;

inline std::string string_at(Read_bytes const& read, uint64_t address, uint64_t end)
{
  if (address >= end)
    throw Pe::Error("the loader identity record names a string outside the loader");
  std::vector<uint8_t> bytes(size_t(std::min<uint64_t>(end - address, Longest_string)));
  read(address, bytes.data(), bytes.size());
  auto nul = std::find(bytes.begin(), bytes.end(), 0);
  if (nul == bytes.end())
    throw Pe::Error("the loader identity record names a string without its end");
  return std::string(bytes.begin(), nul);
}

// Where the appended data begins by the image info record `info`, or `size` when the image
// tool has not said so (an unpacked loader) or said something impossible.
inline uint64_t loader_part_end(Image_info const& info, uint64_t size)
{
  if (!info.processed || info.image_data < info.base || info.image_data - info.base > size)
    return size;
  return info.image_data - info.base;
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
  return size_t(loader_part_end(record, image.size()));
}

} // namespace Loader_identity_reader

// The identity record found at `at` in a loader's part of `end` bytes; throws Pe::Error for
// a record that cannot be read.
inline Loader_identity_info read_loader_identity_at(Loader_identity_reader::Read_bytes const& read,
                                                    uint64_t at, uint64_t end)
{
  using namespace Loader_identity_reader;
  if (end - at < Loader_identity_v1_size)
    throw Pe::Error("the loader identity record is cut off");
  Loader_identity_info info{};
  read(at, reinterpret_cast<uint8_t*>(&info.record), Loader_identity_v1_size);
  if (info.record.version < Loader_identity_version || info.record.size < sizeof(Loader_identity))
    throw Pe::Error("the loader identity record has version " +
                    std::to_string(info.record.version) +
                    ", without the platform, the build line and the addresses of version " +
                    std::to_string(Loader_identity_version));
  if (end - at < sizeof(Loader_identity))
    throw Pe::Error("the loader identity record is cut off");
  read(at, reinterpret_cast<uint8_t*>(&info.record), sizeof(Loader_identity));
  info.platform = string_at(read, info.record.platform, end);
  info.build_number = string_at(read, info.record.build_number, end);
  info.build_date = string_at(read, info.record.build_date, end);
  info.build_compiler = string_at(read, info.record.build_compiler, end);
  return info;
}

// The identity of the loader in `image`, laid out as the firmware loads it
// (Pe::memory_image of a file). None for a loader built without the record; throws
// Pe::Error for a record that cannot be read.
inline std::optional<Loader_identity_info> read_loader_identity(std::vector<uint8_t> const& image)
{
  static char const magic[] = LOADER_IDENTITY_MAGIC;
  size_t end = Loader_identity_reader::loader_part_end(image);
  auto last = image.begin() + static_cast<ptrdiff_t>(end);
  auto found = std::search(image.begin(), last, magic, magic + sizeof(magic));
  if (found == last)
    return std::nullopt;
  return read_loader_identity_at([&](uint64_t address, uint8_t* out,
                                     size_t size) { memcpy(out, image.data() + address, size); },
                                 uint64_t(found - image.begin()), end);
}
