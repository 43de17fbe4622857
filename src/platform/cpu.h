#pragma once
#include <stdint.h>

// The processor as the loader sees it. On the board these are single instructions; the
// host build supplies a model whose values a test chooses.
namespace Cpu
{

enum class Id_register {
  Midr_el1,
  Mpidr_el1,
  Revidr_el1,
  Id_pfr0_el1,
  Id_pfr1_el1,
  Id_dfr0_el1,
  Id_afr0_el1,
  Id_mmfr0_el1,
  Id_mmfr1_el1,
  Id_mmfr2_el1,
  Id_mmfr3_el1,
  Id_isar0_el1,
  Id_isar1_el1,
  Id_isar2_el1,
  Id_isar3_el1,
  Id_isar4_el1,
  Id_isar5_el1,
  Id_isar6_el1,
  Id_aa64dfr0_el1,
  Id_aa64dfr1_el1,
  Id_aa64isar0_el1,
  Id_aa64isar1_el1,
  Id_aa64isar2_el1,
  Id_aa64mmfr0_el1,
  Id_aa64mmfr1_el1,
  Id_aa64pfr0_el1,
  Id_aa64pfr1_el1,
};

uint64_t read_id_register(Id_register reg);
// The raw CurrentEL register: the exception level sits in bits 2 and 3.
uint64_t current_el();
// Full data memory barrier, inner shareable domain.
void memory_barrier();
// Cleans every data cache line that holds a byte of [first, last] to the point of coherency,
// by virtual address, so that a reader with its caches off or other memory attributes sees
// what the loader wrote.
void clean_data_cache(uint64_t first, uint64_t last);
// Waits for the cleans before it, invalidates the instruction cache (inner shareable) and
// synchronises the instruction stream, so that code the loader copied is fetched as written.
void invalidate_instruction_cache();
// SMC #0 / HVC #0 with the function identifier in x0; the result is x0 afterwards.
uint64_t secure_monitor_call(uint64_t function);
uint64_t hypervisor_call(uint64_t function);
// Calls `entry` as a function without arguments, from the current stack.
void call(uint64_t entry);
// Spins forever.
[[noreturn]] void halt();

} // namespace Cpu
