#include <string.h>

#include "base/pages.h"
#include "base/panic.h"
#include "libc/libc.h"
#include "libc/loader_state.h"
#include "memory/region.h"

Region regions_slots[Regions_slot_count];
LOADER_STATE(regions_slots);
Region ram_slots[Ram_slot_count];
LOADER_STATE(ram_slots);

Region_list ram_list;
LOADER_STATE(ram_list);
Region_list regions_list;
LOADER_STATE(regions_list);

namespace
{

constexpr unsigned long long No_limit = ~0ull;

long long megabytes(unsigned long long bytes)
{
  return static_cast<long long>(bytes >> 20);
}

// Also shortens the region: the new end is set between the two printed ranges.
void print_limiting(char const* list_name, Region& region, unsigned long long new_end,
                    char const* limit_kind, unsigned long long limit)
{
  Libc::printf("  Limiting '%s' region ", list_name);
  region.print_range();
  region.end(new_end);
  Libc::printf(" to ");
  region.print_range();
  Libc::printf(" due to %lld MB %s limit\n", megabytes(limit), limit_kind);
}

void print_dropping(char const* list_name, Region const& region, char const* limit_kind,
                    unsigned long long limit)
{
  Libc::printf("  Dropping '%s' region ", list_name);
  region.print_range();
  Libc::printf(" due to %lld MB %s limit\n", megabytes(limit), limit_kind);
}

bool same_kind(Region const& a, Region const& b)
{
  // Names are compared by pointer, so equal text at two addresses counts as two kinds.
  return a._type == b._type && a._sub_type == b._sub_type && a._name == b._name &&
         a._kip_flag == b._kip_flag;
}

// Regions of one kind that share a page, or lie in neighbouring pages, become one.
bool mergeable(Region const& p, Region const& q)
{
  unsigned long long p_end_page = round_up_page(p._end);
  unsigned long long q_begin_page = round_down_page(q._begin);
  return same_kind(p, q) && q_begin_page <= p_end_page;
}

// Slot numbers by first address, the earlier slot first among equal ones (a heap sort: no
// memory beyond the numbers, n log n steps).
bool before(Region const* regions, unsigned short a, unsigned short b)
{
  return regions[a]._begin < regions[b]._begin || (regions[a]._begin == regions[b]._begin && a < b);
}

void sift_down(Region const* regions, unsigned short* order, unsigned root, unsigned count)
{
  for (unsigned child; (child = 2 * root + 1) < count; root = child) {
    if (child + 1 < count && before(regions, order[child], order[child + 1]))
      ++child;
    if (!before(regions, order[root], order[child]))
      return;
    unsigned short t = order[root];
    order[root] = order[child];
    order[child] = t;
  }
}

void sort_by_first_address(Region const* regions, unsigned short* order, unsigned count)
{
  for (unsigned i = count / 2; i-- > 0;)
    sift_down(regions, order, i, count);
  for (unsigned end = count; end-- > 1;) {
    unsigned short t = order[0];
    order[0] = order[end];
    order[end] = t;
    sift_down(regions, order, 0, end);
  }
}

} // namespace

void Region_list::init(Region* storage, unsigned slots, char const* name,
                       unsigned long long max_combined_size, unsigned long long address_limit)
{
  _storage = storage;
  _next_free = storage;
  _storage_end = storage + slots;
  _list_name = name;
  _max_combined_size = max_combined_size;
  _address_limit = address_limit;
  _combined_size = 0;
  _overlapping = false;
}

Region* Region_list::first_ending_from(unsigned long long address) const
{
  Region* first = _storage;
  if (_overlapping) {
    while (first != _next_free && first->_end < address)
      ++first;
    return first;
  }
  size_t count = static_cast<size_t>(_next_free - _storage);
  while (count) {
    size_t half = count / 2;
    if (first[half]._end < address) {
      first += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return first;
}

void Region_list::add(Region const& r, bool may_overlap)
{
  Region region = r;
  if (region._begin == 0 && region._end == 0) {
    Libc::printf("  WARNING: trying to add invalid region to %s list.\n", _list_name);
    return;
  }

  // All ones means "no limit": a region ending at the last address stays whole.
  unsigned long long const limit = _address_limit;
  if (limit != No_limit && region._begin >= limit) {
    print_dropping(_list_name, region, "address", limit);
    return;
  }
  if (limit != No_limit && region._end >= limit)
    print_limiting(_list_name, region, limit - 1, "address", limit);

  unsigned long long const max = _max_combined_size;
  if (_combined_size >= max) {
    print_dropping(_list_name, region, "size", max);
    return;
  }
  // At least 1 after the check above, so the new end cannot fall before the beginning. With 0x1000
  // bytes of room, a region from 0x10000 is cut to end at 0x10fff.
  unsigned long long const room = max - _combined_size;
  if (region.size() > room)
    print_limiting(_list_name, region, region._begin + room - 1, "size", max);

  add_nolimitcheck(region, may_overlap);
}

void Region_list::add_nolimitcheck(Region const& region, bool may_overlap)
{
  if (region._begin == region._end)
    return;

  if (_next_free == _storage_end)
    optimize();
  if (_next_free == _storage_end)
    panic("Bootstrap: %s: Region overflow\n", "add_nolimitcheck");

  Region* pos = _next_free;
  if (_next_free != _storage && region._begin <= (_next_free - 1)->_end)
    pos = first_ending_from(region._begin);

  bool const overlaps = pos != _next_free && region._end >= pos->_begin;
  if (!may_overlap && overlaps) {
    Libc::printf("  New region for list %s:\t", _list_name);
    region.print();
    Libc::printf("  overlaps with:         \t");
    pos->print();
    dump();
    panic("region overlap");
  }

  memmove(pos + 1, pos, static_cast<size_t>(_next_free - pos) * sizeof(Region));
  *pos = region;
  ++_next_free;
  _combined_size += region.size();
  _overlapping = _overlapping || overlaps;
}

bool Region_list::unite(Region const& range)
{
  unsigned long long first = range._begin, last = range._end;
  Region* from = first ? first_ending_from(first - 1) : _storage;
  Region* to = from;
  for (; to != _next_free && (last == ~0ull || to->_begin <= last + 1); ++to) {
    if (to->_begin < first)
      first = to->_begin;
    if (to->_end > last)
      last = to->_end;
  }
  if (from == to) {
    if (_next_free == _storage_end)
      return false;
    memmove(from + 1, from, static_cast<size_t>(_next_free - from) * sizeof(Region));
    ++_next_free;
  } else {
    memmove(from + 1, to, static_cast<size_t>(_next_free - to) * sizeof(Region));
    _next_free -= to - from - 1;
  }
  *from = Region(first, last);
  return true;
}

// One pass: each region either merges into the last one kept or is kept behind it.
void Region_list::optimize()
{
  if (_storage == _next_free)
    return;
  Region* p = _storage;
  for (Region* q = _storage + 1; q != _next_free; ++q) {
    if (!mergeable(*p, *q)) {
      *++p = *q;
      continue;
    }
    // Regions added with may_overlap need not be sorted or disjoint: the merged region
    // covers both, so no part of either is lost.
    if (q->_begin < p->_begin)
      p->begin(q->_begin);
    if (q->_end > p->_end)
      p->end(q->_end);
  }
  _next_free = p + 1;
}

bool Region_list::sub(Region const& range)
{
  // A single region has to hold the whole range; a range that spans two regions changes nothing.
  Region* p = contains(range);
  if (!p)
    return false;

  if (p->_begin == range._begin) {
    if (p->_end == range._end)
      remove(p);
    else
      p->begin(range._end + 1);
  } else if (p->_end == range._end) {
    p->end(range._begin - 1);
  } else {
    // The tail is copied before p loses its old end, and p is cut before the add, which would
    // panic on the overlap. Taking [0x2000, 0x2fff] from [0x1000, 0x4fff] leaves [0x1000, 0x1fff]
    // and [0x3000, 0x4fff].
    Region tail = *p;
    p->end(range._begin - 1);
    tail.begin(range._end + 1);
    add(tail);
  }
  return true;
}

// In a disjoint list only the first region that ends at or after the range's start can
// overlap or contain it first.
Region* Region_list::find(Region const& range)
{
  if (!_overlapping) {
    Region* r = first_ending_from(range._begin);
    return r != _next_free && r->overlaps(range) ? r : nullptr;
  }
  for (Region* r = _storage; r != _next_free; ++r)
    if (r->overlaps(range))
      return r;
  return nullptr;
}

Region* Region_list::contains(Region const& range)
{
  if (!_overlapping) {
    Region* r = first_ending_from(range._begin);
    return r != _next_free && r->contains(range) ? r : nullptr;
  }
  for (Region* r = _storage; r != _next_free; ++r)
    if (r->contains(range))
      return r;
  return nullptr;
}

void Region_list::remove(Region* slot)
{
  memmove(slot, slot + 1, static_cast<size_t>(_next_free - slot - 1) * sizeof(Region));
  --_next_free;
}

// Each first address once, ascending, by the earliest slot that has it; the lines left over
// by regions that share a first address print the slots from that line's number on.
void Region_list::dump() const
{
  Libc::printf("Regions of list '%s'\n", _list_name);
  if (!_overlapping) {
    for (Region const* r = _storage; r != _next_free; ++r)
      r->print();
    return;
  }
  unsigned short order[Regions_slot_count];
  unsigned const count = static_cast<unsigned>(_next_free - _storage);
  for (unsigned i = 0; i < count; ++i)
    order[i] = static_cast<unsigned short>(i);
  sort_by_first_address(_storage, order, count);
  unsigned line = 0;
  for (unsigned i = 0; i < count; ++i)
    if (i == 0 || _storage[order[i]]._begin != _storage[order[i - 1]]._begin) {
      _storage[order[i]].print();
      ++line;
    }
  for (; line < count; ++line)
    _storage[line].print();
}
