/*
 * Stands in for the processor on the host. The Cpu functions work on one shared State: register
 * reads take their values from it, while barriers, cache maintenance, monitor and hypervisor calls
 * and the kernel call leave a record there. Calls that would not come back end the run by throwing
 * Host_stop. Afterwards coherence_fault compares the recorded cleans with what memory holds now,
 * so it has to run before that memory changes or reset() empties the record.
 */
#include "env/host_cpu.h"

#include <stdio.h>
#include <string.h>

#include "env/host_stop.h"

namespace
{

constexpr uint64_t Psci_system_off = 0x84000008;
constexpr uint64_t Psci_system_reset = 0x84000009;
constexpr uint64_t Psci_not_supported = static_cast<uint64_t>(-1);

Host_cpu::State make_state()
{
  // The empty braces zero the registers, counters and kernel_returns, but record_cache_ops keeps
  // its default of true.
  Host_cpu::State s{};
  for (unsigned i = 0; i < Host_cpu::Id_register_count; ++i)
    s.id_registers[i] = Host_cpu::default_id_register(static_cast<Cpu::Id_register>(i));
  // CurrentEL holds the level in bits 3 and 2, so EL2 reads as 8.
  s.current_el = 2u << 2;
  return s;
}

// The function is recorded before the throw, so that a call that ends the run still shows in the
// record.
uint64_t psci(std::vector<uint64_t>& record, uint64_t function)
{
  record.push_back(function);
  if (function == Psci_system_reset || function == Psci_system_off)
    throw Host_stop{Host_stop::Reboot, function};
  return Psci_not_supported;
}

// Mapped memory only: a unit test may clean a range it never backed with RAM.
uint64_t digest(Host_ram::Range r)
{
  // An unmapped range gives 0 at the clean and again at the check, so it does not count as
  // rewritten.
  if (!Host_ram::is_mapped(r))
    return 0;
  uint8_t const* p = reinterpret_cast<uint8_t const*>(r.first);
  uint64_t n = r.last - r.first + 1, h = 0xcbf29ce484222325ull;
  // Whole words first, then the tail by bytes: 20 bytes take two words and four single bytes.
  // memcpy lets the range start at any alignment.
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t word;
    memcpy(&word, p, sizeof(word));
    h = (h ^ word) * 0x100000001b3ull;
    // Multiplication carries a difference only towards higher bits; the shift brings it back down.
    h ^= h >> 29;
  }
  for (; n; --n, ++p)
    h = (h ^ *p) * 0x100000001b3ull;
  return h;
}

std::string range_text(Host_ram::Range r)
{
  char text[64];
  snprintf(text, sizeof(text), "[%#llx, %#llx]", static_cast<unsigned long long>(r.first),
           static_cast<unsigned long long>(r.last));
  return text;
}

} // namespace

namespace Host_cpu
{

State& state()
{
  static State s = make_state();
  return s;
}

void reset()
{
  // Assigns in place: references from state() stay valid, but all records are emptied and changed
  // registers return to their defaults.
  state() = make_state();
}

void set_exception_level(unsigned el)
{
  state().current_el = static_cast<uint64_t>(el) << 2;
}

uint64_t default_id_register(Cpu::Id_register reg)
{
  using R = Cpu::Id_register;
  switch (reg) {
  case R::Midr_el1:
    return 0x411fd070;
  case R::Mpidr_el1:
    return 0x80000000;
  case R::Id_aa64pfr0_el1:
    return 0x1122;
  case R::Id_aa64isar0_el1:
    return 0x11120;
  case R::Id_aa64mmfr0_el1:
    return 0x1124;
  case R::Id_aa64dfr0_el1:
    return 0x10305106;
  default:
    return 0;
  }
}

namespace
{

// One row for each register of the model; a register without a row cannot be found by its
// encoding.
struct Id_encoding {
  unsigned crm, op2;
  Cpu::Id_register reg;
};
constexpr Id_encoding id_encodings[] = {
    {0, 0, Cpu::Id_register::Midr_el1},         {0, 5, Cpu::Id_register::Mpidr_el1},
    {0, 6, Cpu::Id_register::Revidr_el1},       {1, 0, Cpu::Id_register::Id_pfr0_el1},
    {1, 1, Cpu::Id_register::Id_pfr1_el1},      {1, 2, Cpu::Id_register::Id_dfr0_el1},
    {1, 3, Cpu::Id_register::Id_afr0_el1},      {1, 4, Cpu::Id_register::Id_mmfr0_el1},
    {1, 5, Cpu::Id_register::Id_mmfr1_el1},     {1, 6, Cpu::Id_register::Id_mmfr2_el1},
    {1, 7, Cpu::Id_register::Id_mmfr3_el1},     {2, 0, Cpu::Id_register::Id_isar0_el1},
    {2, 1, Cpu::Id_register::Id_isar1_el1},     {2, 2, Cpu::Id_register::Id_isar2_el1},
    {2, 3, Cpu::Id_register::Id_isar3_el1},     {2, 4, Cpu::Id_register::Id_isar4_el1},
    {2, 5, Cpu::Id_register::Id_isar5_el1},     {2, 7, Cpu::Id_register::Id_isar6_el1},
    {5, 0, Cpu::Id_register::Id_aa64dfr0_el1},  {5, 1, Cpu::Id_register::Id_aa64dfr1_el1},
    {6, 0, Cpu::Id_register::Id_aa64isar0_el1}, {6, 1, Cpu::Id_register::Id_aa64isar1_el1},
    {6, 2, Cpu::Id_register::Id_aa64isar2_el1}, {7, 0, Cpu::Id_register::Id_aa64mmfr0_el1},
    {7, 1, Cpu::Id_register::Id_aa64mmfr1_el1}, {4, 0, Cpu::Id_register::Id_aa64pfr0_el1},
    {4, 1, Cpu::Id_register::Id_aa64pfr1_el1},
};

} // namespace

bool id_register_at(unsigned crm, unsigned op2, Cpu::Id_register& reg)
{
  // Without a match, as for CRm 2 and op2 6, `reg` keeps its old value.
  for (Id_encoding const& e : id_encodings) {
    if (e.crm == crm && e.op2 == op2) {
      reg = e.reg;
      return true;
    }
  }
  return false;
}

std::string coherence_fault(std::vector<Host_ram::Range> const& handed_over)
{
  std::vector<Cache_op> const& ops = state().cache_ops;
  // Backwards, so that a range written after its clean may still be cleaned again later.
  std::vector<Host_ram::Range> cleaned;
  bool invalidated_after = false;
  for (auto op = ops.rbegin(); op != ops.rend(); ++op) {
    if (op->kind == Cache_op::Invalidate_instruction_cache) {
      // Going backwards, `cleaned` is empty only until the last clean is met. For clean,
      // invalidate, clean the invalidation therefore does not count.
      invalidated_after |= cleaned.empty();
      continue;
    }
    // The digest is taken from memory as it is now. A difference is no fault if later cleans,
    // already in `cleaned`, cover the whole range.
    if (digest(op->range) != op->digest && Host_ram::first_uncovered(cleaned, op->range))
      return "the loader wrote into " + range_text(op->range) + " after cleaning it";
    cleaned.push_back(op->range);
  }
  for (Host_ram::Range const& r : handed_over) {
    uint64_t byte;
    if (Host_ram::first_uncovered(cleaned, r, &byte)) {
      char text[24];
      snprintf(text, sizeof(text), "%#llx", static_cast<unsigned long long>(byte));
      return "the loader hands over " + range_text(r) + " without cleaning " + text +
             " to the point of coherency";
    }
  }
  // Without any clean there is no invalidation to ask for.
  if (!cleaned.empty() && !invalidated_after)
    return "the instruction cache is not invalidated after the last clean";
  return {};
}

} // namespace Host_cpu

namespace Cpu
{

uint64_t read_id_register(Id_register reg)
{
  return Host_cpu::state().id_registers[static_cast<unsigned>(reg)];
}

uint64_t current_el()
{
  return Host_cpu::state().current_el;
}

void memory_barrier()
{
  ++Host_cpu::state().barriers;
}

void clean_data_cache(uint64_t first, uint64_t last)
{
  if (!Host_cpu::state().record_cache_ops)
    return;
  Host_ram::Range r{first, last};
  // The digest must be taken now, while memory holds what the clean wrote back; `last` is
  // inclusive.
  Host_cpu::state().cache_ops.push_back({Host_cpu::Cache_op::Clean, r, digest(r)});
}

void invalidate_instruction_cache()
{
  if (!Host_cpu::state().record_cache_ops)
    return;
  // The range and digest are only fillers: coherence_fault skips past this kind before it reads
  // them.
  Host_cpu::state().cache_ops.push_back({Host_cpu::Cache_op::Invalidate_instruction_cache, {}, 0});
}

uint64_t secure_monitor_call(uint64_t function)
{
  return psci(Host_cpu::state().smc_calls, function);
}

uint64_t hypervisor_call(uint64_t function)
{
  return psci(Host_cpu::state().hvc_calls, function);
}

void call(uint64_t entry)
{
  Host_cpu::state().kernel_calls.push_back(entry);
  if (Host_cpu::state().kernel_returns)
    return;
  throw Host_stop{Host_stop::Kernel_call, entry};
}

void halt()
{
  throw Host_stop{Host_stop::Halt, 0};
}

} // namespace Cpu
