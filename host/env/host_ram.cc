/*
 * Maps host memory at fixed addresses and keeps a process-wide list of the pieces it mapped. A
 * request is rounded to pages, reduced to the gaps the list does not cover, and mapped gap by gap,
 * with a rollback if one fails. Callers can collect the pieces they caused to be mapped, which is
 * how the mapping object at the end releases its own and leaves earlier ones alone. Two helpers do
 * plain range arithmetic without touching the list.
 */
#include "env/host_ram.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>

namespace
{

using Host_ram::Range;

constexpr uint64_t Page_mask = 0xfff;

// Every piece mapped here, sorted by address and disjoint.
std::vector<Range>& pieces()
{
  static std::vector<Range> p;
  return p;
}

// Both ends are inclusive, so the last byte is rounded up to the end of its page: [0x1234, 0x2000]
// becomes [0x1000, 0x2fff].
Range page_rounded(Range r)
{
  return {r.first & ~Page_mask, r.last | Page_mask};
}

// The parts of `r` that no piece covers yet, in ascending order.
std::vector<Range> uncovered(Range r)
{
  std::vector<Range> gaps;
  uint64_t next = r.first;
  for (Range const& p : pieces()) {
    if (p.last < next)
      continue;
    if (p.first > r.last)
      break;
    if (p.first > next)
      gaps.push_back({next, p.first - 1});
    if (p.last >= r.last)
      return gaps;
    // Cannot overflow: the return above has taken the pieces that reach r.last.
    next = p.last + 1;
  }
  gaps.push_back({next, r.last});
  return gaps;
}

void record(Range r)
{
  auto& p = pieces();
  // Inserting in place keeps the order that lets uncovered() stop at the first piece beyond its
  // range.
  auto at = std::lower_bound(p.begin(), p.end(), r,
                             [](Range const& a, Range const& b) { return a.first < b.first; });
  p.insert(at, r);
}

void unmap_piece(Range r)
{
  munmap(reinterpret_cast<void*>(r.first), r.last - r.first + 1);
  auto& p = pieces();
  p.erase(std::remove_if(p.begin(), p.end(),
                         [&](Range const& x) { return x.first == r.first && x.last == r.last; }),
          p.end());
}

bool map_piece(Range r)
{
  void* want = reinterpret_cast<void*>(r.first);
  size_t size = r.last - r.first + 1;
  // With MAP_FIXED_NOREPLACE the call fails where something else in the process already occupies
  // the range, instead of replacing it.
  void* got = mmap(want, size, PROT_READ | PROT_WRITE,
                   MAP_FIXED_NOREPLACE | MAP_NORESERVE | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (got == MAP_FAILED) {
    fprintf(stderr, "host RAM: cannot map [%#llx, %#llx] at its own address: %s\n",
            static_cast<unsigned long long>(r.first), static_cast<unsigned long long>(r.last),
            strerror(errno));
    return false;
  }
  if (got != want) {
    // A kernel that does not know MAP_FIXED_NOREPLACE takes the address as a mere hint.
    munmap(got, size);
    fprintf(stderr, "host RAM: cannot map [%#llx, %#llx] at its own address: placed at %p\n",
            static_cast<unsigned long long>(r.first), static_cast<unsigned long long>(r.last), got);
    return false;
  }
  record(r);
  return true;
}

} // namespace

namespace Host_ram
{

bool map(Range range, std::vector<Range>* created)
{
  std::vector<Range> mine;
  for (Range const& gap : uncovered(page_rounded(range))) {
    if (!map_piece(gap)) {
      // Only this call's pieces go; those that were mapped before stay.
      for (Range const& r : mine)
        unmap_piece(r);
      return false;
    }
    mine.push_back(gap);
  }
  if (created)
    created->insert(created->end(), mine.begin(), mine.end());
  return true;
}

void unmap(Range range)
{
  Range r = page_rounded(range);
  // Collected first, because unmap_piece erases from the list this loop walks. A piece that only
  // partly overlaps the range stays mapped whole.
  std::vector<Range> inside;
  for (Range const& p : pieces())
    if (p.first >= r.first && p.last <= r.last)
      inside.push_back(p);
  for (Range const& p : inside)
    unmap_piece(p);
}

bool map_board(bool four_banks, std::vector<Range>* created)
{
  std::vector<Range> banks = {Bank_1, Bank_2};
  if (four_banks) {
    banks.push_back(Bank_3);
    banks.push_back(Bank_4);
  }
  std::vector<Range> mine;
  for (Range const& bank : banks) {
    // A bank that fails has undone its own pieces and added none to `mine`, so the loop below has
    // only the earlier banks to undo.
    if (!map(bank, &mine)) {
      for (Range const& r : mine)
        unmap_piece(r);
      return false;
    }
  }
  if (created)
    created->insert(created->end(), mine.begin(), mine.end());
  return true;
}

void unmap_all()
{
  std::vector<Range> all = pieces();
  for (Range const& p : all)
    unmap_piece(p);
}

bool is_mapped(Range range)
{
  return uncovered(range).empty();
}

std::vector<Range> without(std::vector<Range> ranges, std::vector<Range> const& holes)
{
  for (Range const& h : holes) {
    std::vector<Range> rest;
    for (Range const& r : ranges) {
      if (h.last < r.first || h.first > r.last) {
        rest.push_back(r);
        continue;
      }
      // A hole inside a range leaves two parts: [0, 9] without [3, 5] gives [0, 2] and [6, 9]. The
      // two comparisons also keep h.first - 1 and h.last + 1 from wrapping.
      if (r.first < h.first)
        rest.push_back({r.first, h.first - 1});
      if (h.last < r.last)
        rest.push_back({h.last + 1, r.last});
    }
    ranges = rest;
  }
  return ranges;
}

bool first_uncovered(std::vector<Range> ranges, Range wanted, uint64_t* byte)
{
  if (byte)
    *byte = wanted.first;
  // A range that wraps around holds bytes no list of ranges can.
  if (wanted.last < wanted.first)
    return true;
  std::sort(ranges.begin(), ranges.end(),
            [](Range const& a, Range const& b) { return a.first < b.first; });
  // `at` is the first wanted byte not yet found. With [0, 4] and [3, 7] for a wanted [2, 9] it
  // moves from 2 to 5 to 8, and 8 is reported.
  uint64_t at = wanted.first;
  for (Range const& r : ranges) {
    if (r.first > at || r.last < at)
      continue;
    if (r.last >= wanted.last)
      return false;
    at = r.last + 1;
  }
  if (byte)
    *byte = at;
  return true;
}

} // namespace Host_ram

// The initializer of _ok fills _created, which works because _created is declared first and so is
// already constructed.
Host_ram_mapping::Host_ram_mapping(Host_ram::Range range) : _ok(Host_ram::map(range, &_created)) {}

Host_ram_mapping::Host_ram_mapping(bool four_banks)
    : _ok(Host_ram::map_board(four_banks, &_created))
{
}

Host_ram_mapping::~Host_ram_mapping()
{
  for (Host_ram::Range const& r : _created)
    Host_ram::unmap(r);
}
