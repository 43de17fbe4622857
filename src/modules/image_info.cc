#include "modules/image_info.h"

#include <string.h>

#include "base/panic.h"
#include "libc/loader_state.h"
#include "modules/image_checks.h"
#include "platform/platform_arm.h"

// The record the image tool finds by its magic and fills when it appends the modules.
__attribute__((used)) Image_info image_info = {IMAGE_INFO_MAGIC, 0, 0, 0, 0, 0, 0, 0, 0, 0};
LOADER_STATE(image_info);

Modinfo_header* mod_header;
LOADER_STATE(mod_header);
uint64_t modinfo_end;
LOADER_STATE(modinfo_end);

namespace
{

// Counts the NUL: base 0x1000, offset 0x60 and the text "abc" give 0x1064. The string must be
// known to end, as strlen has no limit.
uint64_t string_end(uint64_t base, uint64_t offset)
{
  char const* s = reinterpret_cast<char const*>(base + offset);
  return base + offset + strlen(s) + 1;
}

void raise_modinfo_end(uint64_t end)
{
  if (end > modinfo_end)
    modinfo_end = end;
}

} // namespace

void init_modules_infos()
{
  Image_info* info = loader_image_info();
  uint64_t load = loader_load_address();
  uint64_t delta = load - info->base;
  info->base = load;
  info->loader_end += delta;
  info->image_data += delta;
  if (info->extra_addr)
    info->extra_addr += delta;
  if (!info->processed || !info->loader_end || !info->image_data || !info->header_offset)
    panic("bootstrap ELF file post-processing did not run");

  // Runs before the boot sequence can stop a machine without a platform, so the
  // translation falls back to identity there.
  uint64_t header_address = load + info->header_offset;
  mod_header = reinterpret_cast<Modinfo_header*>(plat ? plat->loader_to_phys(header_address)
                                                      : header_address);
  LOADER_ASSERT((reinterpret_cast<unsigned long>(mod_header) & 7ul) == 0,
                Site::Module_header_alignment);
  check_module_table();

  uint64_t header = reinterpret_cast<uint64_t>(mod_header);
  modinfo_end = 0;
  raise_modinfo_end(string_end(header, mod_header->loader_cmdline_offset));
  Module_records records = module_records();
  for (uint32_t i = 0; i < records.count; ++i) {
    Modinfo_module const* m = records.first + i;
    uint64_t record = reinterpret_cast<uint64_t>(m);
    raise_modinfo_end(string_end(record, m->name_offset));
    raise_modinfo_end(string_end(record, m->cmdline_offset));
    raise_modinfo_end(string_end(record, m->md5_alt_offset));
    raise_modinfo_end(string_end(record, m->md5_offset));
  }
}

char const* loader_cmdline()
{
  return reinterpret_cast<char const*>(reinterpret_cast<uint64_t>(mod_header) +
                                       mod_header->loader_cmdline_offset);
}

Module_records module_records()
{
  uint64_t first = reinterpret_cast<uint64_t>(mod_header) + mod_header->mods_offset;
  return {reinterpret_cast<Modinfo_module*>(first), mod_header->num_mods};
}

Modinfo_module* module_record(uint32_t index)
{
  return module_records().first + index;
}

// The inverse of module_record: a record 192 bytes behind the first has index 2. The record must
// belong to the table, and its index must fit in 15 bits.
int16_t module_index(Modinfo_module const* record)
{
  uint64_t distance =
      reinterpret_cast<uint64_t>(record) - reinterpret_cast<uint64_t>(module_records().first);
  return static_cast<int16_t>(distance / sizeof(Modinfo_module));
}
