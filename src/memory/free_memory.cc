/*
 * Searches RAM for a free, aligned block, from the bottom up or from the top down. The
 * Memory_manager methods cut each RAM region to the caller's limits, let an optional filter reject
 * the resulting window, and pass it to the Region_list search, which hops over used regions until
 * a block fits. Limits are inclusive and 0 means nothing was found. The searches reserve nothing:
 * until the caller enters the block as used, a repeated search can return it again.
 */
#include "memory/region.h"

#include "libc/loader_state.h"

namespace
{

// The search never hands out an address below this, so 0 is free to mean "nothing".
constexpr unsigned long long Lowest_block = 8;

char const Window_name[] = "ram for modules";

Memory_manager memory_manager = {&ram_list, &regions_list, nullptr};
LOADER_STATE(memory_manager);

// Distance from a block's first to its last byte. A size of 0 is carried on like 1 so that
// it reaches the assertion of Region::start_size instead of passing as "nothing found".
unsigned long long span_of(unsigned long long size)
{
  return size ? size - 1 : 0;
}

// Whether the block stays inside the window.
bool fits(Region const& window, unsigned long long first, unsigned long long span)
{
  // Comparing distances avoids first + span, which could wrap. In a window ending at 0x1fff, a
  // block at 0x1f00 fits with a span of 0xff but not 0x100.
  return first >= window.begin() && first <= window.end() && span <= window.end() - first;
}

} // namespace

Memory_manager* mem_manager = &memory_manager;
LOADER_STATE(mem_manager);

unsigned long long Region_list::find_free(Region const& window, unsigned long long size,
                                          unsigned align_bits)
{
  // align_bits must be below 64; 0 allows any address.
  unsigned long long const mask = (1ull << align_bits) - 1;
  unsigned long long const span = span_of(size);
  unsigned long long from = window.begin();
  for (;;) {
    // Rounding up past the top of the address space wraps below `from`.
    unsigned long long candidate = (from + mask) & ~mask;
    if (candidate < from || !fits(window, candidate, span))
      return 0;
    Region const* used = find(Region::start_size(candidate, size));
    if (!used)
      return candidate;
    // Adding 1 to this end would wrap to 0 and start the search over from the bottom.
    if (used->end() == ~0ull)
      return 0;
    // With 4 KiB size and alignment and 0x1000 to 0x17ff used, the search goes on from 0x1800 and
    // tries 0x2000 next.
    from = used->end() + 1;
  }
}

unsigned long long Region_list::find_free_backward(Region const& window, unsigned long long size,
                                                   unsigned align_bits)
{
  unsigned long long const mask = (1ull << align_bits) - 1;
  unsigned long long const span = span_of(size);
  // Keeps the subtraction below from wrapping when the block is larger than all addresses up to
  // the window's end.
  if (span > window.end())
    return 0;
  unsigned long long candidate = (window.end() - span) & ~mask;
  for (;;) {
    if (!fits(window, candidate, span))
      return 0;
    Region const* used = find(Region::start_size(candidate, size));
    if (!used)
      return candidate;
    if (used->begin() < size)
      return 0;
    // The highest aligned start that ends below the used region: for size 0x1000 below 0x4800,
    // 0x3800 is rounded down to 0x3000. Rounding may leave the window, which fits() catches on the
    // next round.
    candidate = (used->begin() - size) & ~mask;
  }
}

unsigned long long Memory_manager::find_free_ram(unsigned long long size, unsigned long long lower,
                                                 unsigned long long upper, unsigned align_bits,
                                                 uint32_t filter_arg)
{
  if (lower < Lowest_block)
    lower = Lowest_block;
  for (Region const* r = ram->begin(); r != ram->end(); ++r) {
    if (lower >= r->end() || upper <= r->begin())
      continue;
    // The raised limit stays for later regions, which is harmless as long as the RAM list ascends.
    if (lower < r->begin())
      lower = r->begin();
    unsigned long long last = upper < r->end() ? upper : r->end();
    // Happens when the caller's limits cross, with upper below lower.
    if (lower > last)
      continue;
    Region window(lower, last, Window_name, Region::Gap, 0, false);
    if (ram_filter && !ram_filter(window, filter_arg))
      continue;
    if (unsigned long long block = regions->find_free(window, size, align_bits))
      return block;
  }
  return 0;
}

unsigned long long Memory_manager::find_free_ram_backward(unsigned long long size,
                                                          unsigned long long lower,
                                                          unsigned long long upper,
                                                          unsigned align_bits, uint32_t filter_arg)
{
  if (lower < Lowest_block)
    lower = Lowest_block;
  // end() lies behind the last region, so the step down comes first in the body; an empty list is
  // not entered.
  for (Region const* r = ram->end(); r != ram->begin();) {
    --r;
    if (lower >= r->end() || upper <= r->begin())
      continue;
    // Mirrors the forward search: here `upper` shrinks for good, while the lower limit is worked
    // out afresh for each region.
    if (upper > r->end())
      upper = r->end();
    unsigned long long first = lower > r->begin() ? lower : r->begin();
    if (first > upper)
      continue;
    Region window(first, upper, Window_name, Region::Gap, 0, false);
    if (ram_filter && !ram_filter(window, filter_arg))
      continue;
    if (unsigned long long block = regions->find_free_backward(window, size, align_bits))
      return block;
  }
  return 0;
}
