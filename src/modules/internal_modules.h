#pragma once
#include <stdint.h>

struct vqutil_vqmod_entry;

// An entry the loader itself contributes to the module information block. The block
// takes `name` as the entry's command line; `fill_entry` sets where the module lies.
class Internal_module
{
public:
  virtual void fill_entry(vqutil_vqmod_entry* entry) = 0;

  Internal_module* next = nullptr;
  char const* name = nullptr;
};

struct Internal_module_list {
  Internal_module* first; // null when the list is empty
  uint32_t count;         // nodes reachable from `first`
};
