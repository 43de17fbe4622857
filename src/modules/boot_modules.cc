#include "modules/boot_modules.h"

#include <string.h>

#include "libc/libc.h"
#include "modules/attributes.h"
#include "modules/image_info.h"

char const module_region_name[] = ".Module";

namespace
{

char const nodes_key[] = "nodes";

uint64_t record_address(Modinfo_module const* record)
{
  return reinterpret_cast<uint64_t>(record);
}

// One ':'-separated item of a "nodes" value: a node number or an inclusive range.
struct Nodes_item {
  // Bounded by `length`, not by a NUL.
  char const* text;
  uint64_t length;
  char const* next; // the following item, or null when this one ends the list
  uint64_t next_remaining;
};

Nodes_item next_nodes_item(char const* text, uint64_t remaining)
{
  uint64_t stop = 0;
  while (stop < remaining && text[stop] != ':' && text[stop] != 0)
    ++stop;
  Nodes_item item{text, remaining, nullptr, 0};
  if (stop < remaining && text[stop] == ':')
    item.length = stop;
  // "0:2-3" gives the item "0" and leaves 3 bytes at "2-3"; a trailing ':' starts no further item.
  if (stop + 1 < remaining && text[stop + 1] != 0) {
    item.next = text + stop + 1;
    item.next_remaining = remaining - stop - 1;
  }
  return item;
}

bool parse_nodes_item(Nodes_item const& item, uint32_t* lo, uint32_t* hi)
{
  uint64_t digits = Boot_modules_image_mode::parse_decimal(item.text, item.length, lo);
  if (digits == item.length) {
    *hi = *lo;
    return true;
  }
  // Fewer digits than the length were read, so this index is still inside the item.
  if (item.text[digits] != '-')
    return false;
  uint64_t rest = item.length - digits - 1;
  return Boot_modules_image_mode::parse_decimal(item.text + digits + 1, rest, hi) == rest;
}

} // namespace

Module_desc Boot_modules_image_mode::module(uint32_t index, bool) const
{
  Modinfo_module const* record = module_record(index);
  uint64_t base = record_address(record);
  Module_desc desc;
  desc.start = base + static_cast<uint64_t>(record->data_offset);
  // One past the last byte, unlike a Region's inclusive end.
  desc.end = desc.start + record->size;
  desc.name = base + record->name_offset;
  desc.attrs = reinterpret_cast<uint64_t>(module_attrs(record));
  return desc;
}

uint32_t Boot_modules_image_mode::num_modules() const
{
  return mod_header->num_mods;
}

void Boot_modules_image_mode::reserve()
{
  // The region covers the table up to the NUL of its highest string, so nothing placed
  // later may take the last bytes of that string.
  uint64_t table = reinterpret_cast<uint64_t>(mod_header);
  regions_list.add(Region(table, modinfo_end - 1, ".modinfo", Region::Boot));
  for (uint32_t i = 0; i < num_modules(); ++i) {
    Module_desc desc = module(i, true);
    regions_list.add(module_region(i, desc.start, desc.end - desc.start, Region::Boot));
  }
}

int Boot_modules_image_mode::find_module(uint32_t type, uint32_t node) const
{
  // The first match in table order wins, so a module meant for certain nodes must precede a
  // general one of the same type to be chosen.
  Module_records records = module_records();
  for (uint32_t i = 0; i < records.count; ++i) {
    Modinfo_module const* record = records.first + i;
    if ((record->flags & 7) == type && nodes_match(record, node))
      return module_index(record);
  }
  return -1;
}

bool Boot_modules_image_mode::nodes_match(Modinfo_module const* record, uint32_t node)
{
  uint8_t const* attrs = module_attrs(record);
  // A module without attributes, without the key or with an empty value suits every node.
  if (!attrs || !attr_present(attrs))
    return true;
  uint8_t const* nodes = attr_find(attrs, nodes_key, sizeof(nodes_key) - 1);
  if (!nodes || attr_value_len(nodes) == 0)
    return true;

  char const* text = reinterpret_cast<char const*>(attr_value(nodes));
  uint64_t remaining = attr_value_len(nodes);
  while (text) {
    Nodes_item item = next_nodes_item(text, remaining);
    uint32_t lo, hi;
    // Items are judged left to right: "0:x" matches node 0 before the bad item is reached, while
    // for node 1 that item is reported and the module is rejected.
    if (!parse_nodes_item(item, &lo, &hi)) {
      Libc::printf("Invalid 'nodes' range: %.*s\n", static_cast<int>(item.length), item.text);
      return false;
    }
    if (lo <= node && node <= hi)
      return true;
    text = item.next;
    remaining = item.next_remaining;
  }
  return false;
}

uint64_t Boot_modules_image_mode::parse_decimal(char const* text, uint64_t length, uint32_t* value)
{
  uint32_t v = 0;
  uint64_t read = 0;
  // "12-15" stores 12 and returns 2; callers compare the count with the length to notice other
  // characters.
  for (; read < length && text[read] >= '0' && text[read] <= '9'; ++read)
    v = v * 10 + static_cast<uint32_t>(text[read] - '0');
  *value = v;
  return read;
}

void Boot_modules_image_mode::settle_module_regions()
{
  // The sub-types have to be equal before optimize runs, because it merges just regions of one
  // kind. The name is compared by pointer, which leaves other regions untouched.
  for (Region* r = regions_list.begin(); r != regions_list.end(); ++r)
    if (r->name() == module_region_name)
      r->sub_type(7);
  regions_list.optimize();
}

// A region of one byte has the same first and last address, which the region list takes
// for an empty one. A module of one byte (a file holding only a newline) keeps the byte
// behind it too: in the image that is padding up to the next module's page, at its new
// place the zeros that fill its page.
Region Boot_modules_image_mode::module_region(uint32_t index, uint64_t start, uint64_t size,
                                              Region::Type type)
{
  return Region::start_size(start, size == 1 ? 2 : size, module_region_name, type,
                            static_cast<short>(index));
}
