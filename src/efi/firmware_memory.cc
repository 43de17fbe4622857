#include "efi/firmware_memory.h"

#include <string.h>

#include "base/pages.h"
#include "base/panic.h"
#include "efi/efi_env.h"
#include "libc/libc.h"
#include "libc/loader_state.h"
#include "modules/image_checks.h"
#include "modules/image_info.h"
#include "platform/platform_arm.h"

namespace
{

// On QEMU's virt board EDK2's map holds 25 to 27 descriptors of 48 bytes, U-Boot's 13 to
// 17 of 40 bytes; room for 512 leaves plenty to spare.
constexpr UINTN Map_bytes = 512 * 48;
constexpr unsigned Piece_slots = 128;
// Rounds of reading the map and claiming what it lists as free.
constexpr unsigned Claim_rounds = 4;
// The region list keeps this many slots free for what the boot adds after the firmware
// regions: the programs' segments and the module information block (moved modules take
// the slots of the module regions they replace).
constexpr unsigned Slots_kept_free = 32;

alignas(8) uint8_t map_buffer[Map_bytes];
LOADER_STATE(map_buffer);

struct Map {
  UINTN size;
  UINTN descriptor_size;
};

static_assert(Piece_slots <= Regions_slot_count, "a region list orders at most that many");

// Sets of pieces: disjoint ranges in ascending order, touching ranges merged.
struct Piece_set {
  Region slots[Piece_slots];
  Region_list list;

  void clear(char const* name) { list.init(slots, Piece_slots, name); }
  void add(uint64_t first, uint64_t last);
};

// How far this boot has come with the firmware's map.
enum class Map_state { Unread, Missing, Claimed };

Piece_set owned;
LOADER_STATE(owned);
Piece_set listed_free;
LOADER_STATE(listed_free);
Map_state state;
LOADER_STATE(state);

void Piece_set::add(uint64_t first, uint64_t last)
{
  if (!list.unite(Region(first, last)))
    panic("The firmware's memory map splits RAM into more than %u free pieces", Piece_slots);
}

EFI_BOOT_SERVICES* boot_services()
{
  return efi_env.system_table->BootServices;
}

EFI_STATUS read_map(Map* map)
{
  UINTN size = Map_bytes, key = 0, descriptor_size = 0;
  UINT32 version = 0;
  EFI_STATUS status =
      boot_services()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map_buffer),
                                    &key, &descriptor_size, &version);
  if (status == EFI_BUFFER_TOO_SMALL)
    panic("The firmware's memory map needs %lu bytes, the loader has room for %lu",
          static_cast<unsigned long>(size), static_cast<unsigned long>(Map_bytes));
  if (EFI_ERROR(status))
    return status;
  // Firmware may use longer descriptors than the struct, but a shorter one would make collect_free
  // copy bytes of the next entry.
  if (descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) || size > Map_bytes)
    return EFI_INCOMPATIBLE_VERSION;
  map->size = size;
  map->descriptor_size = descriptor_size;
  return EFI_SUCCESS;
}

// The part of the RAM region inside the whole pages of [first, last]: the firmware hands
// out whole pages, so only those are free, but a RAM region that begins or ends inside such
// a page has its part of it free too.
bool pages_in(Region const& ram, uint64_t first, uint64_t last, uint64_t* free_first,
              uint64_t* free_last)
{
  if (first > ~0ull - (Page_size - 1) || last < Page_size - 1)
    return false;
  uint64_t f = round_up_page(first);
  uint64_t l = round_down_page(last + 1) - 1;
  if (f > l || l < ram.begin() || f > ram.end())
    return false;
  *free_first = f > ram.begin() ? f : ram.begin();
  *free_last = l < ram.end() ? l : ram.end();
  return true;
}

void collect_free(Map const& map, Piece_set* free)
{
  free->clear("free");
  for (UINTN at = 0; at + map.descriptor_size <= map.size; at += map.descriptor_size) {
    EFI_MEMORY_DESCRIPTOR d;
    memcpy(&d, map_buffer + at, sizeof(d));
    // Free memory the firmware cannot map write-back stays the firmware's: mapped Device
    // or Non-cacheable, the C library's unaligned accesses and cache-line zeroing would
    // fault there, and so would a kernel placed in it.
    if (d.Type != EfiConventionalMemory || !(d.Attribute & EFI_MEMORY_WB) || d.NumberOfPages == 0)
      continue;
    uint64_t first = d.PhysicalStart;
    uint64_t span = d.NumberOfPages * Page_size - 1;
    uint64_t last = d.NumberOfPages > (~0ull - first) / Page_size ? ~0ull : first + span;
    for (Region const* ram = ram_list.begin(); ram != ram_list.end(); ++ram) {
      uint64_t f, l;
      if (pages_in(*ram, first, last, &f, &l))
        free->add(f, l);
    }
  }
}

// Whole pages are claimed: a free piece that begins or ends inside a page claims that page,
// and pieces of two RAM regions in one page claim it once.
void claim_pieces(Piece_set const& free)
{
  Piece_set claims;
  claims.clear("claims");
  for (Region const* p = free.list.begin(); p != free.list.end(); ++p)
    claims.add(round_down_page(p->begin()), page_last(p->end()));
  Region const* next = free.list.begin();
  for (Region const* claim = claims.list.begin(); claim != claims.list.end(); ++claim) {
    EFI_PHYSICAL_ADDRESS address = claim->begin();
    UINTN pages = (claim->end() - claim->begin()) / Page_size + 1;
    EFI_STATUS status =
        boot_services()->AllocatePages(AllocateAddress, EfiLoaderCode, pages, &address);
    for (; next != free.list.end() && next->end() <= claim->end(); ++next) {
      Region const& p = *next;
      if (EFI_ERROR(status))
        note_firmware_refusal(p, status);
      else
        owned.add(p.begin(), p.end());
    }
  }
}

void warn_no_map(EFI_STATUS status)
{
  Libc::printf("  WARNING: firmware gives no memory map (status %#lx); RAM is taken as free\n",
               static_cast<unsigned long>(status));
}

void add_firmware_region(uint64_t first, uint64_t last)
{
  if (regions_list._storage_end - regions_list.end() <= Slots_kept_free)
    panic("The firmware's memory map splits RAM into more used pieces than the region list "
          "holds (%u slots)",
          static_cast<unsigned>(regions_list._storage_end - regions_list.begin()));
  regions_list.add(Region(first, last, firmware_region_name, Region::Boot), false);
}

// Every region reserved so far was added without overlap, so the list is disjoint and the
// first region that overlaps a range is also the lowest-placed.
void add_around_used(uint64_t first, uint64_t last)
{
  while (Region const* used = regions_list.find(Region(first, last))) {
    uint64_t begin = used->begin(), end = used->end();
    if (begin > first)
      add_firmware_region(first, begin - 1);
    if (end >= last)
      return;
    first = end + 1;
  }
  add_firmware_region(first, last);
}

// The loaded image is left to the regions the loader reserves in it.
void add_firmware_piece(uint64_t first, uint64_t last)
{
  uint64_t image = plat ? plat->loader_to_phys(loader_load_address()) : loader_load_address();
  uint64_t image_last = image + loader_image_size() - 1;
  if (loader_image_size() == 0 || image_last < first || image > last) {
    add_around_used(first, last);
    return;
  }
  if (image > first)
    add_around_used(first, image - 1);
  if (image_last < last)
    add_around_used(image_last + 1, last);
}

void reserve_outside(Region const& ram, Piece_set const& free)
{
  uint64_t cursor = ram.begin();
  for (Region const* piece = free.list.begin(); piece != free.list.end(); ++piece) {
    Region const& p = *piece;
    if (p.end() < ram.begin() || p.begin() > ram.end())
      continue;
    if (p.begin() > cursor)
      add_firmware_piece(cursor, p.begin() - 1);
    if (p.end() >= ram.end())
      return;
    cursor = p.end() + 1;
  }
  add_firmware_piece(cursor, ram.end());
}

} // namespace

void claim_free_memory()
{
  owned.clear("owned");
  for (unsigned round = 0; round < Claim_rounds; ++round) {
    Map map;
    EFI_STATUS status = read_map(&map);
    if (EFI_ERROR(status) && round == 0) {
      state = Map_state::Missing;
      return warn_no_map(status);
    }
    if (EFI_ERROR(status))
      break;
    state = Map_state::Claimed;
    collect_free(map, &listed_free);
    forget_firmware_refusals();
    if (listed_free.list.begin() == listed_free.list.end())
      break;
    claim_pieces(listed_free);
  }
}

void reserve_firmware_memory()
{
  // The state is used up here, so another call without a new claim reads a fresh map.
  Map_state const seen = state;
  state = Map_state::Unread;
  Piece_set const* free = &owned;
  if (seen == Map_state::Missing)
    return;
  if (seen == Map_state::Unread) {
    forget_firmware_refusals();
    Map map;
    EFI_STATUS status = read_map(&map);
    if (EFI_ERROR(status))
      return warn_no_map(status);
    collect_free(map, &listed_free);
    free = &listed_free;
  }
  for (Region const* ram = ram_list.begin(); ram != ram_list.end(); ++ram)
    reserve_outside(*ram, *free);
}

char const firmware_region_name[] = ".firmware";

namespace
{

constexpr unsigned Refusal_slots = 16;

Firmware_refusal refusals[Refusal_slots];
LOADER_STATE(refusals);
unsigned refusal_count;
LOADER_STATE(refusal_count);

} // namespace

void forget_firmware_refusals()
{
  refusal_count = 0;
}

void note_firmware_refusal(Region const& piece, uint64_t status)
{
  if (refusal_count < Refusal_slots)
    refusals[refusal_count++] = {piece, status};
}

Firmware_refusal const* firmware_refusal(Region const& range)
{
  for (unsigned i = 0; i < refusal_count; ++i)
    if (refusals[i].piece.overlaps(range))
      return &refusals[i];
  return nullptr;
}
