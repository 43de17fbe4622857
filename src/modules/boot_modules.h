#pragma once
#include <stdint.h>

#include "memory/region.h"
#include "modules/image_format.h"

struct Internal_module_list;
struct vqutil_vqmod_info;

// The name of every region that stands for a module's bytes. Module regions are told
// apart by this pointer, never by the text, so there is exactly one such string.
extern char const module_region_name[];

// The boot-module provider: the loader's view of the modules appended to its image.
class Boot_modules_image_mode
{
public:
  virtual ~Boot_modules_image_mode() {}
  virtual void reserve();
  virtual Module_desc module(uint32_t index, bool uncompress) const;
  virtual uint32_t num_modules() const;
  virtual vqutil_vqmod_info* construct_mbi(unsigned long mod_addr,
                                           Internal_module_list const& internals);
  virtual void move_module(uint32_t index, uint64_t dest);
  virtual int find_module(uint32_t type, uint32_t node) const;

  void move_modules(uint64_t target);
  void sorter_add(uint32_t index);
  static bool nodes_match(Modinfo_module const* record, uint32_t node);
  static uint64_t parse_decimal(char const* text, uint64_t length, uint32_t* value);
  static void settle_module_regions();
  static Region module_region(uint32_t index, uint64_t start, uint64_t size, Region::Type type);
};

// A boot relocates its modules once, so the sorter is never emptied on the board; tests
// and fuzzing run many relocations in one process and start each from an empty sorter.
void reset_module_sorter();
