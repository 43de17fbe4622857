#pragma once
// The type names the JSON documents give beside the numbers. Freestanding, for the demo
// kernel's report too.
#include <stdint.h>

// A module's type, as the module table and the module information block hold it; null for
// the types without a name.
inline char const* module_type_name(uint64_t type)
{
  constexpr char const* names[] = {"Other", "Kernel", "Pager0", "Roottask"};
  return type < 4 ? names[type] : nullptr;
}

// A memory descriptor's type: the name of the region type it describes.
inline char const* descriptor_type_name(uint64_t type)
{
  switch (type) {
  case 1:
    return "Ram";
  case 2:
    return "Kern";
  case 3:
    return "Pager0";
  case 13:
    return "Info";
  case 14:
    return "Root";
  case 15:
    return "Arch";
  }
  return nullptr;
}
