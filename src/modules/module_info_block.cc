#include "module_info_block.h"

#include <string.h>

#include "base/pages.h"
#include "base/panic.h"
#include "modules/boot_modules.h"
#include "modules/image_info.h"
#include "modules/internal_modules.h"

namespace
{

// Bytes the block's header takes before the entries, with room to spare.
constexpr uint64_t Header_bytes = 88;
constexpr uint64_t Entries_offset = sizeof(vqutil_vqmod_info);

// Rounds the length with its NUL up to a multiple of 8: 7 characters take 8 bytes, 8 characters
// take 16.
uint64_t string_slot(char const* text)
{
  return (strlen(text) + 1 + 7) & ~uint64_t(7);
}

// Never null: the table checks at start found every command line ending inside the loaded
// image, and no firmware places the image at address 0.
char const* record_cmdline(Modinfo_module const* record)
{
  uint64_t address = reinterpret_cast<uint64_t>(record) + record->cmdline_offset;
  return reinterpret_cast<char const*>(address);
}

bool has_root_role(Modinfo_module const* record)
{
  uint64_t type = record->flags & 7;
  return type >= Kernel && type <= Roottask;
}

uint64_t block_bytes(uint32_t mod_count, Internal_module_list const& internals)
{
  uint64_t bytes = Header_bytes + sizeof(vqutil_vqmod_entry) * uint64_t(mod_count);
  Module_records records = module_records();
  for (uint32_t i = 0; i < records.count; ++i)
    bytes += string_slot(record_cmdline(records.first + i));
  for (Internal_module const* m = internals.first; m; m = m->next)
    bytes += string_slot(m->name);
  return bytes;
}

// Copies `text` to the cursor and moves the cursor past its 8-byte slot.
uint64_t place_string(char const* text, char** cursor)
{
  uint64_t address = reinterpret_cast<uint64_t>(*cursor);
  strcpy(*cursor, text);
  *cursor += string_slot(text);
  return address;
}

void fill_image_entry(vqutil_vqmod_entry* entry, Modinfo_module const* record, char** cursor)
{
  entry->cmdline = place_string(record_cmdline(record), cursor);
  // move_module rewrites data_offset relative to the record, so this sum gives the module's new
  // place once the modules have moved.
  entry->mod_start =
      reinterpret_cast<uint64_t>(record) + static_cast<uint64_t>(record->data_offset);
  entry->mod_end = entry->mod_start + record->size;
  entry->flags = record->flags & 7;
}

// The kernel, the root pager and the root task come first, so that entry 0 is the kernel.
void fill_image_entries(Module_records const& records, bool root_roles, vqutil_vqmod_entry* entries,
                        uint32_t* next, char** cursor)
{
  // Each pass keeps the table's order and `next` carries on between them: records of types 0, 1,
  // 2, 3 are entered in the order 1, 2, 3, 0.
  for (uint32_t i = 0; i < records.count; ++i)
    if (has_root_role(records.first + i) == root_roles)
      fill_image_entry(&entries[(*next)++], records.first + i, cursor);
}

} // namespace

vqutil_vqmod_info* Boot_modules_image_mode::construct_mbi(unsigned long mod_addr,
                                                          Internal_module_list const& internals)
{
  uint32_t mod_count = num_modules() + internals.count;
  LOADER_ASSERT(mod_count >= 1, Site::Block_module_count);

  uint64_t bytes = block_bytes(mod_count, internals);
  uint64_t size = round_up_page(bytes);
  uint64_t block = mem_manager->find_free_ram(size, 0, ~0ull, 12, ~0u);
  if (!block)
    panic("fatal: could not allocate MBI memory: %lu bytes\n", size);
  regions_list.add(Region::start_size(block, size, ".mbi_rt", Region::Root, 7));

  vqutil_vqmod_info* mbi = reinterpret_cast<vqutil_vqmod_info*>(block);
  memset(mbi, 0, bytes);
  mbi->mods = block + Entries_offset;
  mbi->mods_count = num_modules();

  Module_records records = module_records();
  for (uint32_t i = 0; i < records.count; ++i) {
    Modinfo_module const* record = records.first + i;
    if (record->size == 0)
      panic(
          "Module %hu '%s' empty, modules must not have zero size.", static_cast<unsigned short>(i),
          reinterpret_cast<char const*>(reinterpret_cast<uint64_t>(record) + record->name_offset));
  }

  move_modules(mod_addr);
  settle_module_regions();

  vqutil_vqmod_entry* entries = reinterpret_cast<vqutil_vqmod_entry*>(block + Entries_offset);
  char* cursor = reinterpret_cast<char*>(entries + mod_count);
  uint32_t next = 0;
  fill_image_entries(records, true, entries, &next, &cursor);
  fill_image_entries(records, false, entries, &next, &cursor);

  for (Internal_module* m = internals.first; m; m = m->next) {
    vqutil_vqmod_entry* entry = &entries[mbi->mods_count++];
    entry->cmdline = reinterpret_cast<uint64_t>(cursor);
    strcpy(cursor, m->name);
    m->fill_entry(entry);
    entry->flags = 0;
    cursor += string_slot(m->name);
  }
  return mbi;
}
