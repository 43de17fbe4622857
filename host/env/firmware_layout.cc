#include "env/firmware_layout.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <stdexcept>

namespace Firmware_layout
{

namespace
{

// Must stay a power of two, because ~(Page - 1) and | (Page - 1) serve as rounding masks.
constexpr uint64_t Page = 4096;

using R = Role;

// U-Boot relocates itself to the top of the RAM below 4 GiB that it reports to the
// board: on R-Car Gen3 the first bank's end at 0x7fffffff. Below its code lie its
// runtime services, its heap, its stack and the EFI tables and device tree copy it
// hands to an application; `bootefi` then loads the image top-down beneath them.
std::vector<Piece> const Rcar3_u_boot = {
    {0x7dcf0000, 0x7dcfffff, EfiRuntimeServicesData, R::Tables},
    {0x7dd00000, 0x7ddfffff, EfiBootServicesData, R::Stack},
    {0x7de00000, 0x7feeffff, EfiBootServicesData, R::Heap},
    {0x7fef0000, 0x7fefffff, EfiRuntimeServicesCode, R::Runtime},
    {0x7ff00000, 0x7fffffff, EfiBootServicesCode, R::Code},
};

// U-Boot as above, with a piece of free memory it cannot map write-back, as firmware lists
// a buffer it shares with a device that does not snoop the caches: only the loader's
// choice keeps its pieces and the kernel out of it.
std::vector<Piece> const Rcar3_u_boot_uncached = [] {
  std::vector<Piece> pieces = {
      {0x60000000, 0x60ffffff, EfiConventionalMemory, R::Uncached, EFI_MEMORY_UC}};
  pieces.insert(pieces.end(), Rcar3_u_boot.begin(), Rcar3_u_boot.end());
  return pieces;
}();

// QEMU's virt board with 2 GiB (RAM 0x40000000 - 0xbfffffff). EDK2 keeps ACPI tables,
// runtime memory, its boot-services memory and the image in the top 60 MiB of RAM (with
// 1 GiB: 0x7c42d000 - 0x7fffffff); with 2 GiB all of that lies above the loader's RAM.
std::vector<Piece> const Qemu_edk2 = {
    {0xbc42d000, 0xbc47ffff, EfiACPIReclaimMemory, R::Tables},
    {0xbc480000, 0xbc4fffff, EfiBootServicesData, R::Stack},
    {0xbc500000, 0xbe7fffff, EfiBootServicesData, R::Heap},
    {0xbe800000, 0xbeffffff, EfiRuntimeServicesData, R::Runtime},
    {0xbf000000, 0xbfffffff, EfiBootServicesCode, R::Code},
};

// The same with 1 GiB: everything from 0x7c42d000 up lies inside the loader's RAM.
std::vector<Piece> const Qemu_edk2_1g = {
    {0x7c42d000, 0x7c47ffff, EfiACPIReclaimMemory, R::Tables},
    {0x7c480000, 0x7c4fffff, EfiBootServicesData, R::Stack},
    {0x7c500000, 0x7e7fffff, EfiBootServicesData, R::Heap},
    {0x7e800000, 0x7effffff, EfiRuntimeServicesData, R::Runtime},
    {0x7f000000, 0x7fffffff, EfiBootServicesCode, R::Code},
};

// U-Boot on QEMU's virt board sits at the top of RAM like on R-Car, and copies the device
// tree on every `bootefi` to 127 MiB above the start of RAM: that copy reaches into the
// loader's RAM at 0x48000000.
std::vector<Piece> const Qemu_u_boot = {
    {0x47f00000, 0x48002fff, EfiACPIReclaimMemory, R::Tables},
    {0xbdd00000, 0xbddfffff, EfiBootServicesData, R::Stack},
    {0xbde00000, 0xbfeeffff, EfiBootServicesData, R::Heap},
    {0xbfef0000, 0xbfefffff, EfiRuntimeServicesCode, R::Runtime},
    {0xbff00000, 0xbfffffff, EfiBootServicesCode, R::Code},
};

// Compared with the 2 GiB table, the upper four pieces move down by 0x40000000 with the end of
// RAM; Tables stays, as its place is counted from the start of RAM.
std::vector<Piece> const Qemu_u_boot_1g = {
    {0x47f00000, 0x48002fff, EfiACPIReclaimMemory, R::Tables},
    {0x7dd00000, 0x7ddfffff, EfiBootServicesData, R::Stack},
    {0x7de00000, 0x7feeffff, EfiBootServicesData, R::Heap},
    {0x7fef0000, 0x7fefffff, EfiRuntimeServicesCode, R::Runtime},
    {0x7ff00000, 0x7fffffff, EfiBootServicesCode, R::Code},
};

// Above every RAM bank of both boards: nothing the loader places or presets can reach it.
std::vector<Piece> const Outside = {
    {0x1000000000, 0x10000fffff, EfiBootServicesCode, R::Code},
    {0x1000100000, 0x10001fffff, EfiBootServicesData, R::Stack},
};

struct Named {
  char const* platform;
  char const* name;
  std::vector<Piece> const* pieces;
  uint64_t ram_last;
};

constexpr uint64_t Qemu_1g_ram_last = 0x7fffffff;

Named const Layouts[] = {
    {"rcar3", "u-boot", &Rcar3_u_boot, 0},
    {"rcar3", "u-boot-uncached", &Rcar3_u_boot_uncached, 0},
    {"rcar3", "outside", &Outside, 0},
    {"qemu-virt", "edk2", &Qemu_edk2, 0},
    {"qemu-virt", "u-boot", &Qemu_u_boot, 0},
    {"qemu-virt", "edk2-1g", &Qemu_edk2_1g, Qemu_1g_ram_last},
    {"qemu-virt", "u-boot-1g", &Qemu_u_boot_1g, Qemu_1g_ram_last},
    {"qemu-virt", "outside", &Outside, 0},
};

uint64_t parse_address(std::string const& text)
{
  char* end;
  // strtoull sets errno on overflow but does not clear it on success, so a stale value would
  // reject a good address.
  errno = 0;
  unsigned long long value = strtoull(text.c_str(), &end, 0);
  // Empty text needs its own test: strtoull leaves end on the terminating NUL, which looks like a
  // complete parse. For "12k" end stops at the k.
  if (text.empty() || *end || errno)
    throw std::invalid_argument("'" + text + "' is not an address");
  return value;
}

Piece parse_range(std::string const& text)
{
  size_t dash = text.find('-');
  if (dash == std::string::npos)
    throw std::invalid_argument("'" + text + "' is not a range FIRST-LAST");
  uint64_t first = parse_address(text.substr(0, dash));
  uint64_t last = parse_address(text.substr(dash + 1));
  // 0x80000000-0x80000fff passes; 0x80000000-0x80001000 fails, as last + 1 leaves a remainder of
  // 1. A last byte of 0xffffffffffffffff wraps to 0 and passes.
  if (last < first || first % Page || (last + 1) % Page)
    throw std::invalid_argument("range '" + text +
                                "' must run from a page's first byte to a page's last");
  return {first, last, EfiBootServicesData, R::Heap};
}

Layout parse_ranges(std::string const& text)
{
  Layout layout;
  layout.name = text;
  size_t at = 0;
  // With <=, empty text or a trailing comma still yields one empty item, which parse_range rejects
  // for want of a dash.
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos)
      comma = text.size();
    layout.pieces.push_back(parse_range(text.substr(at, comma - at)));
    at = comma + 1;
  }
  // Once sorted, comparing direct neighbours is enough to find an overlap, and back() is the
  // highest range.
  std::sort(layout.pieces.begin(), layout.pieces.end(),
            [](Piece const& a, Piece const& b) { return a.first < b.first; });
  for (size_t i = 1; i < layout.pieces.size(); ++i)
    if (layout.pieces[i].first <= layout.pieces[i - 1].last)
      throw std::invalid_argument("the ranges of '" + text + "' overlap");
  layout.pieces.back().type = EfiBootServicesCode;
  layout.pieces.back().role = R::Code;
  return layout;
}

bool overlaps(uint64_t first, uint64_t last, Piece const& p)
{
  return first <= p.last && p.first <= last;
}

} // namespace

// Gives the first match or null; a layout built from ranges has no Stack, Runtime or Tables piece.
// The pointer refers into `pieces`, so it is valid only while that vector is unchanged.
Piece const* Layout::piece(Role role) const
{
  for (Piece const& p : pieces)
    if (p.role == role)
      return &p;
  return nullptr;
}

std::vector<std::string> names(std::string const& platform)
{
  std::vector<std::string> out;
  for (Named const& n : Layouts)
    if (platform == n.platform)
      out.push_back(n.name);
  return out;
}

std::string default_name(std::string const& platform)
{
  return platform == "qemu-virt" ? "edk2" : platform == "rcar3" ? "u-boot" : "outside";
}

std::string names_text(std::string const& platform)
{
  std::vector<std::string> all =
      platform == "none" ? std::vector<std::string>{"outside"} : names(platform);
  std::string text;
  for (size_t i = 0; i < all.size(); ++i)
    text += (i == 0 ? "" : i + 1 == all.size() ? " and " : ", ") + all[i];
  return text;
}

Layout parse(std::string const& platform, std::string const& text)
{
  for (Named const& n : Layouts)
    if ((platform == n.platform || (platform == "none" && n.pieces == &Outside)) && text == n.name)
      return {n.name, *n.pieces, n.ram_last};
  if (!text.empty() && (text[0] < '0' || text[0] > '9'))
    throw std::invalid_argument("no firmware layout '" + text + "' for platform " + platform +
                                "; its layouts are " + names_text(platform) +
                                ", or give inclusive page ranges FIRST-LAST,...");
  return parse_ranges(text);
}

void check_any(std::string const& text)
{
  for (char const* platform : {"rcar3", "qemu-virt"}) {
    try {
      parse(platform, text);
      return;
    } catch (std::invalid_argument const&) {
      if (text.empty() || (text[0] >= '0' && text[0] <= '9'))
        throw;
    }
  }
  throw std::invalid_argument("no firmware layout '" + text + "'; the layouts are " +
                              names_text("rcar3") + " for rcar3, " + names_text("qemu-virt") +
                              " for qemu-virt, or give inclusive page ranges FIRST-LAST,...");
}

// The masks need `alignment` to be a power of two. With Rcar3_u_boot, a bank ending at 0x7fffffff,
// and size and alignment 0x200000: 0x7fe00000 hits Heap, 0x7dc00000 hits Tables at 0x7dcf0000, and
// 0x7daf0000 rounds down to 0x7da00000, which is clear.
uint64_t load_address(Layout const& layout, Host_ram::Range bank, uint64_t size, uint64_t alignment)
{
  if (alignment < Page)
    alignment = Page;
  // Passing this test means bank.last - (size - 1) cannot fall below bank.first; rounding down
  // still can, hence the check in the loop.
  if (!size || size - 1 > bank.last - bank.first)
    return 0;
  uint64_t candidate = (bank.last - (size - 1)) & ~(alignment - 1);
  for (;;) {
    if (candidate < bank.first)
      return 0;
    Piece const* in_way = nullptr;
    // Picks the lowest piece hit. Any start between there and the candidate would still overlap
    // it, so no fit is skipped, and the candidate falls every round, which ends the loop.
    for (Piece const& p : layout.pieces)
      if (overlaps(candidate, candidate + size - 1, p) && (!in_way || p.first < in_way->first))
        in_way = &p;
    if (!in_way)
      return candidate;
    // With fewer than `size` bytes beneath the piece, the subtraction below would wrap to a huge
    // address.
    if (in_way->first < size)
      return 0;
    candidate = (in_way->first - size) & ~(alignment - 1);
  }
}

Memory_map::Memory_map(std::vector<Host_ram::Range> const& ram, Layout const& layout,
                       Host_ram::Range image)
{
  for (Host_ram::Range const& r : ram)
    set(r.first, r.last, EfiConventionalMemory);
  for (Piece const& p : layout.pieces)
    set(p.first, p.last, p.type, p.attribute);
  set(image.first & ~(Page - 1), image.last | (Page - 1), EfiLoaderCode);
}

void Memory_map::set(uint64_t first, uint64_t last, EFI_MEMORY_TYPE type, uint64_t attribute)
{
  Entry const entry{first, last, type, attribute};
  replace(first, last, &entry);
}

void Memory_map::drop(uint64_t first, uint64_t last)
{
  replace(first, last, nullptr);
}

void Memory_map::replace(uint64_t first, uint64_t last, Entry const* with)
{
  std::vector<Entry> out;
  for (Entry const& e : _entries) {
    if (e.last < first || e.first > last) {
      out.push_back(e);
      continue;
    }
    if (e.first < first)
      out.push_back({e.first, first - 1, e.type, e.attribute});
    if (e.last > last)
      out.push_back({last + 1, e.last, e.type, e.attribute});
  }
  if (with)
    out.push_back(*with);
  std::sort(out.begin(), out.end(),
            [](Entry const& a, Entry const& b) { return a.first < b.first; });
  _entries.clear();
  for (Entry const& e : out) {
    if (!_entries.empty() && _entries.back().type == e.type &&
        _entries.back().attribute == e.attribute && _entries.back().last + 1 == e.first)
      _entries.back().last = e.last;
    else
      _entries.push_back(e);
  }
  ++_key;
}

// `at` is the first byte not yet shown to be free. The walk relies on sorted entries: after a hole
// no later entry contains `at`, so the result is false.
bool Memory_map::is_free(uint64_t first, uint64_t last) const
{
  uint64_t at = first;
  for (Entry const& e : _entries) {
    if (e.last < at || e.first > at)
      continue;
    if (e.type != EfiConventionalMemory)
      return false;
    if (e.last >= last)
      return true;
    at = e.last + 1;
  }
  return false;
}

EFI_STATUS Memory_map::allocate_address(uint64_t address, uint64_t pages, EFI_MEMORY_TYPE type)
{
  if (address % Page || !pages)
    return EFI_INVALID_PARAMETER;
  if (!is_free(address, address + Page - 1))
    return EFI_NOT_FOUND;
  uint64_t last = address + pages * Page - 1;
  if (last < address || !is_free(address, last))
    return EFI_OUT_OF_RESOURCES;
  std::vector<Entry> const before = _entries;
  for (Entry const& e : before)
    if (e.last >= address && e.first <= last)
      set(std::max(e.first, address), std::min(e.last, last), type, e.attribute);
  return EFI_SUCCESS;
}

std::vector<uint8_t> Memory_map::descriptors(uint64_t descriptor_size) const
{
  return descriptors(_entries, descriptor_size);
}

std::vector<uint8_t> Memory_map::descriptors(std::vector<Entry> const& entries,
                                             uint64_t descriptor_size)
{
  std::vector<uint8_t> bytes(entries.size() * descriptor_size);
  for (size_t i = 0; i < entries.size(); ++i) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = entries[i].type;
    d.PhysicalStart = entries[i].first;
    d.NumberOfPages = (entries[i].last - entries[i].first + 1) / Page;
    d.Attribute = entries[i].attribute;
    memcpy(bytes.data() + i * descriptor_size, &d, std::min<uint64_t>(sizeof(d), descriptor_size));
  }
  return bytes;
}

} // namespace Firmware_layout
