/*
 * Turns the picture of a boot into a layout to draw: labelled items sorted into columns, and the
 * stretches of address space they lie in. Items are collected first and marks at one address
 * merged; then each bank becomes a stretch, and so does whatever items cover outside the banks.
 * Last, each stretch is cut where items begin and end, so this order has to stay. Ranges include
 * their last address; only the cuts are exclusive ends.
 */
#include "map_layout.h"

#include <stdio.h>

#include <algorithm>

#include "memory/region.h"

namespace Map
{

namespace
{

// Something empty still occupies its first address, where the plain formula would end one below
// it: 0x1000 with size 0x1000 ends at 0x1fff, with size 0 at 0x1000.
uint64_t end_of(uint64_t first, uint64_t size)
{
  return size ? first + size - 1 : first;
}

std::string module_label(Boot_picture::Module const& m)
{
  // Bytes left out are asked about first, because the digest then says nothing about the module.
  char const* verdict = m.bytes_left_out ? ", bytes left out"
                        : m.digest_ok    ? ", digest ok"
                                         : ", DIGEST MISMATCH";
  return m.name + ", " + size_text(m.size) + verdict;
}

// A program's loaded segments carry its module's name, as its file does: the word
// "segment" tells them apart.
std::string region_label(Boot_picture::Region const& r)
{
  bool segment = (r.type == Region::Kern || r.type == Region::Pager0 || r.type == Region::Root) &&
                 !r.label.empty() && r.label[0] != '.';
  return r.label + (segment ? " segment, " : ", ") + size_text(r.last - r.first + 1);
}

// The free pieces of a bank: what neither a region nor a module covers.
void add_free(Layout& l, Boot_picture const& p, Boot_picture::Region const& bank)
{
  std::vector<std::pair<uint64_t, uint64_t>> used;
  for (auto const& r : p.regions)
    used.emplace_back(r.first, r.last);
  for (auto const& m : p.modules)
    if (m.size)
      used.emplace_back(m.first, end_of(m.first, m.size));
  std::sort(used.begin(), used.end());
  // The lowest address not yet known to be covered. In a bank 0x0-0xfff with 0x100-0x1ff and
  // 0x180-0x2ff in use, it goes from 0 to 0x200 to 0x300, giving the free pieces 0x0-0xff and
  // 0x300-0xfff.
  uint64_t at = bank.first;
  bool done = false;
  auto free_piece = [&](uint64_t first, uint64_t last) {
    l.items.push_back({first, last, Free, "free", "free " + size_text(last - first + 1)});
  };
  for (auto const& [first, last] : used) {
    if (done || last < at || first > bank.last)
      continue;
    if (first > at)
      free_piece(at, first - 1);
    // A flag instead of last + 1, which would wrap to 0 for a range that ends at the top of the
    // address space.
    if (last >= bank.last)
      done = true;
    else
      at = std::max(at, last + 1);
  }
  if (!done)
    free_piece(at, bank.last);
}

void add_requests(Layout& l, Boot_picture const& p)
{
  for (auto const& r : p.requests) {
    if (r.fixed) {
      l.items.push_back({r.first, end_of(r.first, r.size), Requests, "request", r.text});
      l.items.back().bad = true;
      continue;
    }
    // Drawn in every bank, none of which could hold it: where it would begin, or, in a bank
    // that ends below its bound, as high as it could lie, so that it shows at its size.
    for (auto const& bank : p.ram) {
      uint64_t first = std::max(r.above, bank.first);
      std::string text = r.text;
      if (first > bank.last) {
        uint64_t room = bank.last - bank.first;
        // In a bank 0x40000000-0x7fffffff, a request for 0x200000 above 0x80000000 is drawn from
        // 0x7fe00000. One larger than the bank starts at the bank's beginning and is clipped
        // below.
        first = r.size && r.size - 1 <= room ? bank.last - (r.size - 1) : bank.first;
        text += ": this bank ends below that";
      } else {
        text += ": no free piece here";
      }
      uint64_t last = std::min(bank.last, r.size ? end_of(first, r.size) : first);
      l.items.push_back({first, last, Requests, "request", text});
      l.items.back().bad = true;
    }
    // A bound that lies in no bank is also shown at its own address, which later gets a stretch
    // outside the RAM.
    if (r.above > 0 && std::none_of(p.ram.begin(), p.ram.end(), [&](auto const& b) {
          return r.above >= b.first && r.above <= b.last;
        })) {
      l.items.push_back({r.above, end_of(r.above, r.size), Requests, "request", r.text});
      l.items.back().bad = true;
    }
  }
}

// Marks at one address share one line.
void merge_points(Layout& l)
{
  std::vector<Item> merged;
  for (Item const& i : l.items) {
    // Only points merge. The first one keeps its place, column and colour flag, and later ones add
    // just their label.
    auto same = std::find_if(merged.begin(), merged.end(), [&](Item const& m) {
      return i.point && m.point && m.first == i.first;
    });
    if (same == merged.end())
      merged.push_back(i);
    else
      same->label += "; " + i.label;
  }
  l.items = merged;
}

// The parts of [first, last] that no bank holds.
void outside_parts(Boot_picture const& p, uint64_t first, uint64_t last,
                   std::vector<std::pair<uint64_t, uint64_t>>& parts)
{
  std::vector<std::pair<uint64_t, uint64_t>> banks;
  for (auto const& b : p.ram)
    banks.emplace_back(b.first, b.last);
  std::sort(banks.begin(), banks.end());
  uint64_t at = first;
  for (auto const& [b_first, b_last] : banks) {
    if (b_last < at || b_first > last)
      continue;
    if (b_first > at)
      parts.emplace_back(at, b_first - 1);
    // The rest of the range lies inside this bank. For the range 0x0-0x2fff and a bank
    // 0x1000-0x1fff this is not met, and the parts are 0x0-0xfff and 0x2000-0x2fff.
    if (b_last >= last)
      return;
    at = b_last + 1;
  }
  parts.emplace_back(at, last);
}

// Collects the borders of the items, clipped to the stretch, so that no item begins or ends
// between two neighbouring cuts. A point adds only its address, since it has no extent.
void cut(Layout& l)
{
  for (Stretch& s : l.stretches) {
    s.cuts = {s.first, s.last + 1};
    for (Item const& i : l.items) {
      if (i.last < s.first || i.first > s.last)
        continue;
      s.cuts.push_back(std::max(i.first, s.first));
      if (!i.point)
        s.cuts.push_back(std::min(i.last, s.last) + 1);
    }
    std::sort(s.cuts.begin(), s.cuts.end());
    s.cuts.erase(std::unique(s.cuts.begin(), s.cuts.end()), s.cuts.end());
  }
}

} // namespace

// Picks the largest unit that fits at least once, up to TiB. Exact multiples print whole and
// others with one decimal: 2097152 gives "2 MiB", 1536 gives "1.5 KiB".
std::string size_text(uint64_t bytes)
{
  static char const* const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  unsigned u = 0;
  uint64_t scale = 1;
  while (u < 4 && bytes >= scale * 1024) {
    scale *= 1024;
    ++u;
  }
  char text[48];
  if (bytes == 1)
    return "1 byte";
  if (bytes % scale == 0)
    snprintf(text, sizeof(text), "%llu %s", static_cast<unsigned long long>(bytes / scale),
             units[u]);
  else
    snprintf(text, sizeof(text), "%.1f %s", static_cast<double>(bytes) / static_cast<double>(scale),
             units[u]);
  return text;
}

std::string hex_address(uint64_t value)
{
  char text[24];
  snprintf(text, sizeof(text), "0x%016llx", static_cast<unsigned long long>(value));
  return text;
}

Layout layout_of(Boot_picture const& p)
{
  Layout l;
  unsigned n = 0;
  for (auto const& bank : p.ram) {
    l.items.push_back(
        {bank.first, bank.last, Banks, "bank",
         "RAM bank " + std::to_string(n++) + ", " + size_text(bank.last - bank.first + 1)});
    add_free(l, p, bank);
  }
  for (auto const& r : p.regions)
    l.items.push_back({r.first, r.last, Regions, region_type_name(r.type), region_label(r)});
  if (!p.modules.empty()) {
    uint64_t first = ~0ull, last = 0;
    for (auto const& m : p.modules) {
      first = std::min(first, m.first);
      last = std::max(last, end_of(m.first, m.size));
    }
    l.items.push_back(
        {first, last, Modules, "area", "module area, " + size_text(last - first + 1)});
  }
  for (auto const& m : p.modules) {
    l.items.push_back({m.first, end_of(m.first, m.size), Modules, "module", module_label(m)});
    // Bytes that were left out on purpose are not marked as a mismatch.
    l.items.back().bad = !m.digest_ok && !m.bytes_left_out;
  }
  if (p.loader_size)
    l.items.push_back({p.loader_first, end_of(p.loader_first, p.loader_size), Pages, "loader",
                       "loader image, " + size_text(p.loader_size)});
  for (auto const& m : p.marks) {
    l.items.push_back({m.address, end_of(m.address, m.size), m.size ? Pages : Marks,
                       m.size ? "page" : "mark", m.label});
    l.items.back().point = m.size == 0;
  }
  if (p.has_module_target) {
    std::string label = "-modaddr target";
    auto lowest = std::min_element(p.modules.begin(), p.modules.end(),
                                   [](auto const& a, auto const& b) { return a.first < b.first; });
    // With no modules there is no lowest one, and the label stays plain.
    if (lowest != p.modules.end() && lowest->first != p.module_target)
      label += "; the modules begin at " + hex_address(lowest->first);
    l.items.push_back({p.module_target, p.module_target, Marks, "target", label});
    l.items.back().point = true;
  }
  add_requests(l, p);
  merge_points(l);

  for (auto const& bank : p.ram)
    l.stretches.push_back({bank.first, bank.last, true, {}});
  // Whatever lies outside every bank gets a stretch of its own, so that it is drawn too.
  std::vector<std::pair<uint64_t, uint64_t>> outside;
  for (Item const& i : l.items)
    outside_parts(p, i.first, i.last, outside);
  std::sort(outside.begin(), outside.end());
  for (auto const& [first, last] : outside) {
    // The parts are sorted, so only the last stretch can touch the next part: 0x1000-0x1fff and
    // 0x2000-0x2fff become one. A bank's stretch is not extended.
    if (!l.stretches.empty() && !l.stretches.back().ram && first <= l.stretches.back().last + 1)
      l.stretches.back().last = std::max(l.stretches.back().last, last);
    else
      l.stretches.push_back({first, last, false, {}});
  }
  // Banks were added before the outside parts, so address order has to be restored.
  std::sort(l.stretches.begin(), l.stretches.end(),
            [](Stretch const& a, Stretch const& b) { return a.first < b.first; });
  cut(l);
  return l;
}

} // namespace Map

// The mask keeps the index within 0 to 7, and the padding blanks of the table's names are removed.
std::string region_type_name(unsigned type)
{
  std::string name = region_type_names[type & 7];
  while (!name.empty() && name.back() == ' ')
    name.pop_back();
  return name;
}
