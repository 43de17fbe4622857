#include "modules/image_checks.h"

#include <string.h>

#include "base/panic.h"
#include "libc/libc.h"
#include "modules/attributes.h"
#include "modules/image_info.h"
#include "platform/platform_arm.h"

namespace
{

// The loaded image, [first, end).
struct Extent {
  uint64_t first;
  uint64_t end;

  // Compares `size` with the bytes left, because `address + size` could wrap around. In an image
  // [0x1000, 0x3000), address 0x2ff0 leaves 0x10 bytes, so a size of 0x20 is refused. The address
  // `end` holds only size 0.
  bool holds(uint64_t address, uint64_t size) const
  {
    return address >= first && address <= end && size <= end - address;
  }
  // Needs an address that holds() has accepted; past `end` the subtraction would wrap.
  uint64_t bytes_from(uint64_t address) const { return end - address; }
};

// Uses the same translation as init_modules_infos does for `mod_header`, so that the bounds and
// the table's addresses can be compared.
Extent loaded_image()
{
  uint64_t load = loader_load_address();
  uint64_t first = plat ? plat->loader_to_phys(load) : load;
  return {first, first + loader_image_size()};
}

[[noreturn]] void damaged(char const* format, ...) __attribute__((format(printf, 1, 2)));

void damaged(char const* format, ...)
{
  Libc::printf("\nDamaged boot image: ");
  va_list args;
  va_start(args, format);
  Libc::vprintf(format, args);
  va_end(args);
  panic(" (the loaded image has 0x%lx bytes)", loader_image_size());
}

uint64_t address_of(void const* p)
{
  return reinterpret_cast<uint64_t>(p);
}

// Why the string at `base` + `offset` cannot be read, or null when it ends in the image.
char const* string_fault(Extent const& image, uint64_t base, uint64_t offset)
{
  uint64_t s = base + offset;
  if (!image.holds(s, 1))
    return "lies outside the loaded image";
  if (!memchr(reinterpret_cast<void const*>(s), 0, image.bytes_from(s)))
    return "has no terminating NUL inside the loaded image";
  return nullptr;
}

void check_header(Extent const& image)
{
  uint64_t header = address_of(mod_header);
  if (!image.holds(header, sizeof(Modinfo_header)))
    damaged("module-info header at offset 0x%lx lies outside the loaded image",
            loader_image_info()->header_offset);
  if (char const* fault = string_fault(image, header, mod_header->loader_cmdline_offset))
    damaged("loader command line at offset 0x%lx %s", mod_header->loader_cmdline_offset, fault);
  uint64_t records = header + mod_header->mods_offset;
  if (!image.holds(records, 0))
    damaged("module records at mods_offset 0x%lx lie outside the loaded image",
            mod_header->mods_offset);
  // Counts the whole records that fit: 200 bytes hold two records of 96 bytes, so a num_mods of 3
  // stops the boot.
  if (image.bytes_from(records) / sizeof(Modinfo_module) < mod_header->num_mods)
    damaged("num_mods %u: the module records run past the end of the loaded image",
            mod_header->num_mods);
}

// The message prints the module's name, so name_offset must have been checked before.
void check_record_string(Extent const& image, uint32_t index, Modinfo_module const* record,
                         char const* field, uint64_t offset)
{
  if (char const* fault = string_fault(image, address_of(record), offset))
    damaged("module %u '%s': %s at offset 0x%lx %s", index,
            reinterpret_cast<char const*>(address_of(record) + record->name_offset), field, offset,
            fault);
}

// Whether the record at `r` with its key and value ends inside the image.
bool attribute_record_fits(Extent const& image, uint8_t const* r)
{
  uint64_t at = address_of(r);
  // The first byte is tested before attr_header_size gets the record, and the whole header before
  // the two lengths are taken from it.
  if (!image.holds(at, 1) || !image.holds(at, attr_header_size(r)))
    return false;
  uint64_t room = image.bytes_from(at) - attr_header_size(r);
  uint64_t key = attr_key_len(r), value = attr_value_len(r);
  // Testing the key first keeps `room - key` from wrapping. With 10 bytes of room a key of 6
  // leaves 4, so a value of 5 does not fit.
  return key <= room && value <= room - key;
}

// Every record of the list and its end mark lie inside the image.
void check_attribute_list(Extent const& image, uint32_t index, Modinfo_module const* record,
                          uint8_t const* first)
{
  char const* name = reinterpret_cast<char const*>(address_of(record) + record->name_offset);
  // attr_next is applied only to a record that has passed the fit test, and the walk returns only
  // at an end mark.
  for (uint8_t const* r = first;; r = attr_next(r)) {
    if (!image.holds(address_of(r), 1))
      damaged("module %u '%s': attribute list at offset 0x%lx has no end inside the loaded "
              "image",
              index, name, record->attr_offset);
    if (!attr_present(r))
      return;
    if (!attribute_record_fits(image, r))
      damaged("module %u '%s': attribute record at offset 0x%lx runs past the loaded image", index,
              name, address_of(r) - address_of(record));
  }
}

void check_record(Extent const& image, uint32_t index, Modinfo_module const* record)
{
  uint64_t base = address_of(record);
  if (char const* fault = string_fault(image, base, record->name_offset))
    damaged("module %u: name at offset 0x%lx %s", index, record->name_offset, fault);
  char const* name = reinterpret_cast<char const*>(base + record->name_offset);
  check_record_string(image, index, record, "command line", record->cmdline_offset);
  check_record_string(image, index, record, "checksum", record->md5_alt_offset);
  check_record_string(image, index, record, "checksum", record->md5_offset);

  uint64_t start = base + static_cast<uint64_t>(record->data_offset);
  if (!image.holds(start, record->size))
    damaged("module %u '%s': data at data_offset %ld, 0x%x bytes, lies outside the loaded "
            "image",
            index, name, static_cast<long>(record->data_offset), record->size);
  if (!image.holds(base + record->attr_offset, 4))
    damaged("module %u '%s': attribute block at offset 0x%lx lies outside the loaded image", index,
            name, record->attr_offset);
  if (uint8_t const* attrs = module_attrs(record))
    check_attribute_list(image, index, record, attrs);
}

} // namespace

void check_module_table()
{
  Extent const image = loaded_image();
  // Must come first, because module_records takes the first record's place and the count from the
  // header.
  check_header(image);
  Module_records records = module_records();
  for (uint32_t i = 0; i < records.count; ++i)
    check_record(image, i, records.first + i);
}
