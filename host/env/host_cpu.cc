/*
 * Stands in for the processor on the host by serving register reads and privileged calls from one
 * shared State. The Cpu functions read or record into that state, and tests prepare and inspect it
 * through Host_cpu. Calls that would end the run on a board throw Host_stop, so control unwinds to
 * whoever catches it.
 */
#include "env/host_cpu.h"

#include "env/host_stop.h"

namespace
{

constexpr uint64_t Psci_system_off = 0x84000008;
constexpr uint64_t Psci_system_reset = 0x84000009;
constexpr uint64_t Psci_not_supported = static_cast<uint64_t>(-1);

Host_cpu::State make_state()
{
  Host_cpu::State s{};
  for (unsigned i = 0; i < Host_cpu::Id_register_count; ++i)
    s.id_registers[i] = Host_cpu::default_id_register(static_cast<Cpu::Id_register>(i));
  // CurrentEL holds the level in bits 3:2, so EL2 reads as 8.
  s.current_el = 2u << 2;
  return s;
}

uint64_t psci(std::vector<uint64_t>& record, uint64_t function)
{
  // Recorded before the throw, so a test can still see the call that ended the run.
  record.push_back(function);
  if (function == Psci_system_reset || function == Psci_system_off)
    throw Host_stop{Host_stop::Reboot, function};
  return Psci_not_supported;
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
  // Assigns in place: references from state() stay valid, while recorded calls, the barrier count
  // and kernel_returns are cleared.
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

} // namespace Host_cpu

namespace Cpu
{

uint64_t read_id_register(Id_register reg)
{
  // The enumerator indexes the array directly, so its value must stay below Id_register_count.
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
