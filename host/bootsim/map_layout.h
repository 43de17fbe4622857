#pragma once
// The memory map's layout, shared by the picture and its text twin: every range the map
// shows as an item in a column, and the stretches of address space it draws (the RAM
// banks, and whatever lies outside them) cut into pieces at every item's edge.
#include <stdint.h>

#include <string>
#include <vector>

#include "boot_picture.h"

namespace Map
{

enum Column { Banks, Free, Regions, Modules, Pages, Marks, Requests, Columns };

struct Item {
  uint64_t first, last; // inclusive
  Column column;
  std::string kind;   // "bank", "free", a region type, "module", "loader", "page", "mark",
                      // "target", "request", "outside"
  std::string label;  // drawn text
  bool point = false; // a single address, drawn as a line
  bool bad = false;   // a failed digest or a failed request
};

// A stretch of address space drawn without a break: a bank, or a range outside RAM.
struct Stretch {
  uint64_t first, last;
  bool ram;
  std::vector<uint64_t> cuts; // ascending piece boundaries, from first to last + 1
};

struct Layout {
  std::vector<Item> items;
  std::vector<Stretch> stretches;
};

Layout layout_of(Boot_picture const& picture);

// "4 KiB", "1 GiB", "1.5 MiB", "600 bytes".
std::string size_text(uint64_t bytes);
std::string hex_address(uint64_t value); // 16 digits

} // namespace Map
