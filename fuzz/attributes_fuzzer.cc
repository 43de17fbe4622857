// The attribute walk of one module: the table check that runs when the table is first read,
// then `nodes_match` and key lookups. The input is the module's attribute records, behind
// "ATTR" at the very end of the loaded image, so a walk that runs past them leaves the
// image (and the heap buffer, which AddressSanitizer watches).
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "modules/attributes.h"
#include "modules/image_info.h"

namespace
{

template <typename T> size_t append(std::vector<uint8_t>& image, T const& value)
{
  size_t at = image.size();
  image.resize(at + sizeof(T));
  memcpy(image.data() + at, &value, sizeof(T));
  return at;
}

size_t append_string(std::vector<uint8_t>& image, std::string const& s)
{
  size_t at = image.size();
  image.insert(image.end(), s.c_str(), s.c_str() + s.size() + 1);
  return at;
}

std::vector<uint8_t> image_with_attributes(uint8_t const* data, size_t size)
{
  std::vector<uint8_t> image;
  Image_info info{};
  memcpy(info.magic, IMAGE_INFO_MAGIC, sizeof(info.magic));
  info.processed = 1;
  info.loader_end = info.image_data = info.header_offset = sizeof(Image_info);
  append(image, info);

  size_t header_at = append(image, Modinfo_header{});
  size_t record_at = append(image, Modinfo_module{});
  size_t cmdline_at = append_string(image, "");
  size_t name_at = append_string(image, "fuzz/kernel");
  size_t md5_at = append_string(image, std::string(32, '0'));
  size_t data_at = image.size();
  image.resize(image.size() + 16);
  size_t attrs_at = append_string(image, "ATTR");
  image.pop_back();
  image.insert(image.end(), data, data + size);

  Modinfo_header header{};
  header.num_mods = 1;
  header.loader_cmdline_offset = cmdline_at - header_at;
  header.mods_offset = record_at - header_at;
  memcpy(image.data() + header_at, &header, sizeof(header));
  Modinfo_module record{};
  record.flags = Kernel;
  record.data_offset = static_cast<int64_t>(data_at - record_at);
  record.size = 16;
  record.name_offset = record.cmdline_offset = name_at - record_at;
  record.md5_alt_offset = record.md5_offset = md5_at - record_at;
  record.attr_offset = attrs_at - record_at;
  memcpy(image.data() + record_at, &record, sizeof(record));
  return image;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  std::vector<uint8_t> image = image_with_attributes(data, size);
  Fuzz::begin_run();
  Fuzz::use_as_loader_image(image);
  Fuzz::run([] {
    init_modules_infos();
    Modinfo_module const* record = module_record(0);
    for (uint32_t node : {0u, 1u, 2u, 7u, 255u, 256u, 0xffffffffu})
      Boot_modules_image_mode::nodes_match(record, node);
    if (uint8_t const* attrs = module_attrs(record)) {
      attr_find(attrs, "nodes", 5);
      attr_find(attrs, "reloc", 5);
      attr_find(attrs, "", 0);
    }
    Fuzz::board.find_module(Kernel, 1);
  });
  return 0;
}
