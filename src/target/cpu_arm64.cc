/*
 * Wraps the AArch64 instructions that C++ cannot express: system register reads, barriers, cache
 * maintenance, SMC and HVC calls, and the jump to an entry address. Code that was just written has
 * to pass through clean_data_cache and then invalidate_instruction_cache, whose opening DSB
 * completes the cleans, before call branches to it. The registers named _el1 can be read only at
 * EL1 or higher.
 */
#include "platform/cpu.h"

// MRS encodes the register in the instruction itself, so the name is pasted into the assembly text
// and each register needs its own use of the macro.
#define READ_SYSREG(name)                                                                          \
  ({                                                                                               \
    uint64_t v;                                                                                    \
    asm volatile("mrs %0, " #name : "=r"(v));                                                      \
    v;                                                                                             \
  })

namespace Cpu
{

uint64_t read_id_register(Id_register reg)
{
  switch (reg) {
  case Id_register::Midr_el1:
    return READ_SYSREG(midr_el1);
  case Id_register::Mpidr_el1:
    return READ_SYSREG(mpidr_el1);
  case Id_register::Revidr_el1:
    return READ_SYSREG(revidr_el1);
  case Id_register::Id_pfr0_el1:
    return READ_SYSREG(id_pfr0_el1);
  case Id_register::Id_pfr1_el1:
    return READ_SYSREG(id_pfr1_el1);
  case Id_register::Id_dfr0_el1:
    return READ_SYSREG(id_dfr0_el1);
  case Id_register::Id_afr0_el1:
    return READ_SYSREG(id_afr0_el1);
  case Id_register::Id_mmfr0_el1:
    return READ_SYSREG(id_mmfr0_el1);
  case Id_register::Id_mmfr1_el1:
    return READ_SYSREG(id_mmfr1_el1);
  case Id_register::Id_mmfr2_el1:
    return READ_SYSREG(id_mmfr2_el1);
  case Id_register::Id_mmfr3_el1:
    return READ_SYSREG(id_mmfr3_el1);
  case Id_register::Id_isar0_el1:
    return READ_SYSREG(id_isar0_el1);
  case Id_register::Id_isar1_el1:
    return READ_SYSREG(id_isar1_el1);
  case Id_register::Id_isar2_el1:
    return READ_SYSREG(id_isar2_el1);
  case Id_register::Id_isar3_el1:
    return READ_SYSREG(id_isar3_el1);
  case Id_register::Id_isar4_el1:
    return READ_SYSREG(id_isar4_el1);
  case Id_register::Id_isar5_el1:
    return READ_SYSREG(id_isar5_el1);
  // ID_ISAR6_EL1 and ID_AA64ISAR2_EL1 are newer than the assembler's register names.
  case Id_register::Id_isar6_el1:
    return READ_SYSREG(s3_0_c0_c2_7);
  case Id_register::Id_aa64dfr0_el1:
    return READ_SYSREG(id_aa64dfr0_el1);
  case Id_register::Id_aa64dfr1_el1:
    return READ_SYSREG(id_aa64dfr1_el1);
  case Id_register::Id_aa64isar0_el1:
    return READ_SYSREG(id_aa64isar0_el1);
  case Id_register::Id_aa64isar1_el1:
    return READ_SYSREG(id_aa64isar1_el1);
  case Id_register::Id_aa64isar2_el1:
    return READ_SYSREG(s3_0_c0_c6_2);
  case Id_register::Id_aa64mmfr0_el1:
    return READ_SYSREG(id_aa64mmfr0_el1);
  case Id_register::Id_aa64mmfr1_el1:
    return READ_SYSREG(id_aa64mmfr1_el1);
  case Id_register::Id_aa64pfr0_el1:
    return READ_SYSREG(id_aa64pfr0_el1);
  case Id_register::Id_aa64pfr1_el1:
    return READ_SYSREG(id_aa64pfr1_el1);
  }
  // Reached only by a value that matches no case above; the caller cannot tell this 0 from a
  // register that reads as zero.
  return 0;
}

// The level sits in bits 3:2 and is not shifted down: EL1 comes back as 4, EL2 as 8.
uint64_t current_el()
{
  return READ_SYSREG(CurrentEL);
}

void memory_barrier()
{
  asm volatile("dmb ish" ::: "memory");
}

namespace
{

constexpr uint64_t Ctr_dic = 1ull << 29;

// The smallest data cache line of all levels: a step of it meets every line of a range.
uint64_t data_cache_line()
{
  // Bits 19:16 hold the base-two logarithm of the line size in four-byte words: a field of 4 gives
  // 4 << 4 = 64 bytes.
  return 4ull << ((READ_SYSREG(ctr_el0) >> 16) & 0xf);
}

} // namespace

// CTR_EL0.IDC only spares the clean to the point of unification for the instruction side;
// a kernel that reads with its caches off needs every line at the point of coherency. Eight
// lines a step keep the loop's own instructions small beside the cleans of a large range.
void clean_data_cache(uint64_t first, uint64_t last)
{
  uint64_t line = data_cache_line();
  uint64_t at = first & ~(line - 1);
  // last is the final byte, not one past it, and must not lie below first, or the subtraction can
  // wrap. With 64-byte lines, 0x1010 to 0x1080 starts at 0x1000 and gives 0x80 / 64 + 1 = 3 lines.
  uint64_t lines = (last - at) / line + 1;
  for (; lines >= 8; lines -= 8)
    asm volatile("dc cvac, %0\n\tadd %0, %0, %1\n\t"
                 "dc cvac, %0\n\tadd %0, %0, %1\n\t"
                 "dc cvac, %0\n\tadd %0, %0, %1\n\t"
                 "dc cvac, %0\n\tadd %0, %0, %1\n\t"
                 "dc cvac, %0\n\tadd %0, %0, %1\n\t"
                 "dc cvac, %0\n\tadd %0, %0, %1\n\t"
                 "dc cvac, %0\n\tadd %0, %0, %1\n\t"
                 "dc cvac, %0\n\tadd %0, %0, %1"
                 : "+r"(at)
                 : "r"(line)
                 : "memory");
  for (; lines; --lines, at += line)
    asm volatile("dc cvac, %0" ::"r"(at) : "memory");
}

void invalidate_instruction_cache()
{
  // Without this wait for the earlier cleans, a fetch after the invalidation could refill the
  // cache with the old instructions.
  asm volatile("dsb ish" ::: "memory");
  if (!(READ_SYSREG(ctr_el0) & Ctr_dic))
    asm volatile("ic ialluis" ::: "memory");
  // The DSB waits for the invalidation to complete; the ISB then makes this core drop what it has
  // already fetched.
  asm volatile("dsb ish\n\tisb" ::: "memory");
}

uint64_t secure_monitor_call(uint64_t function)
{
  // Binding the variable to x0 passes the function number in and takes the result out of the same
  // register.
  register uint64_t x0 asm("x0") = function;
  // Firmware of the oldest calling convention may change x1 to x17.
  asm volatile("smc #0"
               : "+r"(x0)::"x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9", "x10", "x11",
                 "x12", "x13", "x14", "x15", "x16", "x17", "memory");
  return x0;
}

uint64_t hypervisor_call(uint64_t function)
{
  register uint64_t x0 asm("x0") = function;
  asm volatile("hvc #0"
               : "+r"(x0)::"x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9", "x10", "x11",
                 "x12", "x13", "x14", "x15", "x16", "x17", "memory");
  return x0;
}

void call(uint64_t entry)
{
  reinterpret_cast<void (*)()>(entry)();
}

void halt()
{
  // An event ends a WFE, so the loop has to put the core back to sleep.
  for (;;)
    asm volatile("wfe");
}

} // namespace Cpu
