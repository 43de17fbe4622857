/*
 * Tracks which lines the guest stored into are still dirty in the data cache or may be fetched
 * stale, and words the fault when such a line is executed or handed over. Stores set marks on a
 * line, cleans and invalidations take them off, and the barriers finish that work through `_sync`,
 * one state for all lines. The order of calls decides the result: clean, DSB, invalidation, DSB,
 * ISB. The fault methods return an empty string when nothing is wrong. A separate scan finds the
 * maintenance instructions in code bytes.
 */
#include "cache_model.h"

#include <stdio.h>

#include <algorithm>

namespace
{

std::string at_text(char const* format, uint64_t address)
{
  char text[200];
  snprintf(text, sizeof(text), format, static_cast<unsigned long long>(address));
  return text;
}

} // namespace

Cache_model::Page_lines const* Cache_model::lines_of(uint64_t address) const
{
  auto group = _groups.find(group_of(address));
  return group == _groups.end() ? nullptr : &group->second;
}

void Cache_model::store(uint64_t address, uint64_t size)
{
  uint64_t last_line = (address + size - 1) & ~(_line - 1);
  for (uint64_t line = address & ~(_line - 1);; line += _line) {
    uint64_t group = group_of(line);
    if (group != _last_group) {
      _last_group = group;
      _last_lines = &_groups[group];
    }
    Page_lines& l = *_last_lines;
    uint64_t bit = bit_of(line);
    l.stored |= bit;
    l.dirty_to_coherency |= bit;
    l.dirty_to_unification |= bit;
    l.instruction_stale |= bit;
    // A clean begun before this store does not cover the new bytes, so the next DSB must not count
    // for them.
    l.clean_in_flight &= ~bit;
    if (line == last_line)
      return;
  }
}

void Cache_model::clean(uint64_t address, bool to_coherency)
{
  auto group = _groups.find(group_of(address));
  if (group == _groups.end())
    return;
  Page_lines& l = group->second;
  uint64_t bit = bit_of(address);
  if (to_coherency)
    l.dirty_to_coherency &= ~bit;
  // A clean to coherency passes the point of unification too, so both kinds get here. Cleaning a
  // line again that is not dirty does not put it in flight again.
  if (l.dirty_to_unification & bit) {
    l.dirty_to_unification &= ~bit;
    l.clean_in_flight |= bit;
  }
}

void Cache_model::invalidate_instruction_line(uint64_t address)
{
  auto group = _groups.find(group_of(address));
  if (group != _groups.end()) {
    Page_lines& l = group->second;
    // The stale bit of this line survives while the line is dirty or its clean is in flight; the
    // inverted bit keeps the other 63 lines of the group as they are.
    l.instruction_stale &= l.dirty_to_unification | l.clean_in_flight | ~bit_of(address);
  }
  _sync = Sync::Needs_dsb;
}

void Cache_model::invalidate_instruction_cache()
{
  // Only lines whose clean has completed reach the instruction side.
  for (auto& group : _groups)
    group.second.instruction_stale &=
        group.second.dirty_to_unification | group.second.clean_in_flight;
  _sync = Sync::Needs_dsb;
}

// Completes the cleans of all groups. `_sync` moves on only from a pending invalidation, so a DSB
// ahead of the invalidation does not count for it.
void Cache_model::data_barrier()
{
  for (auto& group : _groups)
    group.second.clean_in_flight = 0;
  if (_sync == Sync::Needs_dsb)
    _sync = Sync::Needs_isb;
}

// An ISB before that DSB changes nothing.
void Cache_model::instruction_barrier()
{
  if (_sync == Sync::Needs_isb)
    _sync = Sync::Done;
}

std::string Cache_model::execution_fault(uint64_t address) const
{
  Page_lines const* l = lines_of(address);
  uint64_t bit = bit_of(address);
  if (!l || !(l->stored & bit))
    return {};
  if (l->dirty_to_unification & bit)
    return at_text("the processor executes %#llx, which the loader stored and did not clean",
                   address);
  if (l->instruction_stale & bit)
    return at_text("the processor executes %#llx, which the loader stored, without an "
                   "instruction cache invalidation after a completed clean",
                   address);
  if (_sync != Sync::Done)
    return at_text("the processor executes %#llx, which the loader stored, without a DSB and an "
                   "ISB after the instruction cache invalidation",
                   address);
  return {};
}

std::string Cache_model::handover_fault(std::vector<Host_ram::Range> const& ranges) const
{
  auto inside = [&ranges](uint64_t line) {
    return std::any_of(ranges.begin(), ranges.end(), [line](Host_ram::Range const& r) {
      return r.first <= line && line <= r.last;
    });
  };
  // The map has no order, so the lowest line is searched for across the groups. A line counts by
  // its first address: one that begins before a range is not inside it.
  uint64_t lowest = ~0ull;
  bool dirty = false;
  for (auto const& group : _groups) {
    uint64_t faulty = group.second.dirty_to_coherency | group.second.instruction_stale;
    if (_sync != Sync::Done)
      faulty |= group.second.stored;
    for (unsigned i = 0; i < 64; ++i) {
      // Undoes group_of() and bit_of(): with 64-byte lines, group 2 and bit 3 give (128 + 3) * 64
      // = 0x20c0.
      uint64_t line = (group.first * 64 + i) * _line;
      if (!(faulty & (1ull << i)) || line >= lowest || !inside(line))
        continue;
      lowest = line;
      dirty = group.second.dirty_to_coherency & (1ull << i);
    }
  }
  if (lowest == ~0ull)
    return {};
  if (dirty)
    return at_text("the line at %#llx, which the loader stored, is still dirty in the data cache",
                   lowest);
  std::string why = execution_fault(lowest);
  return why.empty() ? at_text("the line at %#llx may be fetched stale", lowest) : why;
}

namespace
{

struct Encoding {
  uint32_t pattern, mask;
  Maintenance_instruction::Kind kind;
};

// The system instructions with their Rt field masked where they take an address.
constexpr Encoding encodings[] = {
    {0xd50b7a20, 0xffffffe0, Maintenance_instruction::Clean_to_coherency},           // DC CVAC
    {0xd50b7e20, 0xffffffe0, Maintenance_instruction::Clean_to_coherency},           // DC CIVAC
    {0xd50b7b20, 0xffffffe0, Maintenance_instruction::Clean_to_unification},         // DC CVAU
    {0xd50b7420, 0xffffffe0, Maintenance_instruction::Zero_block},                   // DC ZVA
    {0xd50b7520, 0xffffffe0, Maintenance_instruction::Invalidate_instruction_line},  // IC IVAU
    {0xd508711f, 0xffffffff, Maintenance_instruction::Invalidate_instruction_cache}, // IC IALLUIS
    {0xd508751f, 0xffffffff, Maintenance_instruction::Invalidate_instruction_cache}, // IC IALLU
    {0xd5033b9f, 0xffffffff, Maintenance_instruction::Data_barrier},                 // DSB ISH
    {0xd5033f9f, 0xffffffff, Maintenance_instruction::Data_barrier},                 // DSB SY
    {0xd5033fdf, 0xffffffff, Maintenance_instruction::Instruction_barrier},          // ISB
};

} // namespace

std::vector<Maintenance_instruction> maintenance_instructions(uint8_t const* code, uint64_t size,
                                                              uint64_t address)
{
  std::vector<Maintenance_instruction> out;
  // A tail shorter than four bytes is not read.
  for (uint64_t at = 0; at + 4 <= size; at += 4) {
    uint32_t word = code[at] | code[at + 1] << 8 | code[at + 2] << 16 |
                    static_cast<uint32_t>(code[at + 3]) << 24;
    // The low five bits are Rt; the barriers and the whole-cache invalidations have 31 there.
    for (Encoding const& e : encodings)
      if ((word & e.mask) == e.pattern)
        out.push_back({e.kind, address + at, word & 31});
  }
  return out;
}
