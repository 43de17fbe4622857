#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "env/host_ram.h"
#include "platform/cpu.h"

// The host's processor model: the identification registers and exception level a test
// chooses, and a record of barriers, cache maintenance, monitor and hypervisor calls and
// the kernel call.
namespace Host_cpu
{

constexpr unsigned Id_register_count = 27;

// Cache maintenance in program order. A clean keeps a digest of the bytes it sent to
// memory, so that a later write into the cleaned range shows.
struct Cache_op {
  enum Kind { Clean, Invalidate_instruction_cache } kind;
  Host_ram::Range range;
  uint64_t digest;
};

struct State {
  uint64_t id_registers[Id_register_count];
  uint64_t current_el; // raw CurrentEL value
  unsigned barriers;
  std::vector<Cache_op> cache_ops;
  // The record of cache maintenance hashes every cleaned byte; a benchmark of the loader's
  // own work switches it off.
  bool record_cache_ops = true;
  std::vector<uint64_t> smc_calls;
  std::vector<uint64_t> hvc_calls;
  std::vector<uint64_t> kernel_calls;
  // The kernel call comes back instead of ending the run, as a kernel that returns would.
  bool kernel_returns;
};

State& state();
// Fixed identification values (a Cortex-A57 r1p0) and EL2.
void reset();
void set_exception_level(unsigned el);
uint64_t default_id_register(Cpu::Id_register reg);
// The model's register that the system register with op0 3, op1 0, CRn 0 and the given CRm
// and op2 is, as an MRS instruction names it; false for one the model does not hold.
bool id_register_at(unsigned crm, unsigned op2, Cpu::Id_register& reg);

// Why the kernel may find other bytes than the loader wrote in `handed_over` or fetch stale
// code: a byte no clean covered, a range written again after its clean, or no instruction
// cache invalidation after the last clean. Empty when the maintenance is complete.
std::string coherence_fault(std::vector<Host_ram::Range> const& handed_over);

} // namespace Host_cpu
