#pragma once
#include <stdint.h>

#include <vector>

#include "platform/cpu.h"

// The host's processor model: the identification registers and exception level a test
// chooses, and a record of barriers, monitor and hypervisor calls and the kernel call.
namespace Host_cpu
{

constexpr unsigned Id_register_count = 27;

struct State {
  uint64_t id_registers[Id_register_count];
  uint64_t current_el; // raw CurrentEL value
  unsigned barriers;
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

} // namespace Host_cpu
