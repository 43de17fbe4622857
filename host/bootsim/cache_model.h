#pragma once
#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "env/host_ram.h"

// The caches of the board's cores as far as the kernel call needs them: the instruction
// side does not snoop the data cache (CTR_EL0.IDC and DIC read 0 on Cortex-A57 and A53),
// so what the loader stores stays dirty in the data cache until it cleans the line, and
// code it stored may be fetched stale until, after the clean and a DSB, the instruction
// cache is invalidated and a DSB and an ISB follow. Lines are tracked only once the guest
// stored into them; what the firmware placed is in memory already.
class Cache_model
{
public:
  // The data cache line, as CTR_EL0 gives its smallest size: a power of two.
  explicit Cache_model(uint64_t line) : _line(line) {}

  void store(uint64_t address, uint64_t size);
  // DC CVAC and DC CIVAC (to the point of coherency) or DC CVAU (unification), by address.
  void clean(uint64_t address, bool to_coherency);
  // IC IVAU by address, IC IALLU and IC IALLUIS.
  void invalidate_instruction_line(uint64_t address);
  void invalidate_instruction_cache();
  // A DSB that waits for the maintenance before it, and an ISB.
  void data_barrier();
  void instruction_barrier();

  // Why the processor would execute other code at `address` than the guest stored there.
  std::string execution_fault(uint64_t address) const;
  // Why a reader with its caches off would find other bytes in `ranges` than the guest
  // stored: the lowest line still dirty, or one whose code may be fetched stale.
  std::string handover_fault(std::vector<Host_ram::Range> const& ranges) const;

private:
  // One bit per line of a group of 64 lines.
  struct Page_lines {
    uint64_t stored = 0;
    uint64_t dirty_to_coherency = 0;
    uint64_t dirty_to_unification = 0;
    // Cleaned to unification, and no DSB since: the clean may not have completed.
    uint64_t clean_in_flight = 0;
    // The instruction cache may hold what the line held before the guest stored into it.
    uint64_t instruction_stale = 0;
  };
  // The instruction barriers after the last instruction cache invalidation.
  enum class Sync { Done, Needs_dsb, Needs_isb };

  uint64_t group_of(uint64_t address) const { return address / (_line * 64); }
  uint64_t bit_of(uint64_t address) const { return 1ull << (address / _line % 64); }
  Page_lines const* lines_of(uint64_t address) const;

  uint64_t _line;
  std::unordered_map<uint64_t, Page_lines> _groups;
  // Stores come in runs through one group: the last one stored into, found without a lookup
  // (elements of the map keep their place).
  uint64_t _last_group = ~0ull;
  Page_lines* _last_lines = nullptr;
  Sync _sync = Sync::Done;
};

// The maintenance instructions a code range holds, each with its address: a model of the
// caches sees the guest execute them through a hook on each address.
struct Maintenance_instruction {
  enum Kind {
    Clean_to_coherency,
    Clean_to_unification,
    Zero_block,
    Invalidate_instruction_line,
    Invalidate_instruction_cache,
    Data_barrier,
    Instruction_barrier,
  } kind;
  uint64_t address;
  unsigned rt; // the address register of the by-address kinds; 31 is the zero register
};

std::vector<Maintenance_instruction> maintenance_instructions(uint8_t const* code, uint64_t size,
                                                              uint64_t address);
