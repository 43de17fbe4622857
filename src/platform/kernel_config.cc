// What the kernel learns about the processor: whether it must run at EL2, and the
// identification registers in the page's fixed slots.
#include <string.h>

#include "base/bytes.h"
#include "base/panic.h"
#include "kernel_info_page.h"
#include "platform/cpu.h"
#include "platform/kip_strings.h"
#include "platform/platform_arm.h"

void Platform_arm::detect_kernel_type(vq_kernel_info_t const* kip)
{
  kernel_type = EL_Support::Non_hyp;
  for_each_feature(kip_strings(kip), [this](char const* feature) {
    if (strcmp(feature, "arm:hyp") != 0)
      return true;
    kernel_type = EL_Support::Hyp;
    return false;
  });
}

namespace
{

struct Id_slot {
  unsigned offset;
  Cpu::Id_register reg;
};

using R = Cpu::Id_register;
constexpr Id_slot id_slots[] = {
    {Kip_cpu_midr_el1, R::Midr_el1},
    {Kip_cpu_mpidr_el1, R::Mpidr_el1},
    {Kip_cpu_revidr_el1, R::Revidr_el1},
    {Kip_cpu_id_pfr0_el1, R::Id_pfr0_el1},
    {Kip_cpu_id_pfr1_el1, R::Id_pfr1_el1},
    {Kip_cpu_id_dfr0_el1, R::Id_dfr0_el1},
    {Kip_cpu_id_afr0_el1, R::Id_afr0_el1},
    {Kip_cpu_id_mmfr0_el1, R::Id_mmfr0_el1},
    {Kip_cpu_id_mmfr1_el1, R::Id_mmfr1_el1},
    {Kip_cpu_id_mmfr2_el1, R::Id_mmfr2_el1},
    {Kip_cpu_id_mmfr3_el1, R::Id_mmfr3_el1},
    {Kip_cpu_id_isar0_el1, R::Id_isar0_el1},
    {Kip_cpu_id_isar1_el1, R::Id_isar1_el1},
    {Kip_cpu_id_isar2_el1, R::Id_isar2_el1},
    {Kip_cpu_id_isar3_el1, R::Id_isar3_el1},
    {Kip_cpu_id_isar4_el1, R::Id_isar4_el1},
    {Kip_cpu_id_isar5_el1, R::Id_isar5_el1},
    {Kip_cpu_id_isar6_el1, R::Id_isar6_el1},
    {Kip_cpu_id_aa64dfr0_el1, R::Id_aa64dfr0_el1},
    {Kip_cpu_id_aa64dfr1_el1, R::Id_aa64dfr1_el1},
    {Kip_cpu_id_aa64isar0_el1, R::Id_aa64isar0_el1},
    {Kip_cpu_id_aa64isar1_el1, R::Id_aa64isar1_el1},
    {Kip_cpu_id_aa64isar2_el1, R::Id_aa64isar2_el1},
    {Kip_cpu_id_aa64mmfr0_el1, R::Id_aa64mmfr0_el1},
    {Kip_cpu_id_aa64mmfr1_el1, R::Id_aa64mmfr1_el1},
    {Kip_cpu_id_aa64pfr0_el1, R::Id_aa64pfr0_el1},
    {Kip_cpu_id_aa64pfr1_el1, R::Id_aa64pfr1_el1},
};

} // namespace

void Platform_arm::setup_kernel_config(vq_kernel_info_t* kip)
{
  detect_kernel_type(kip);
  uint8_t* page = reinterpret_cast<uint8_t*>(kip);
  for (Id_slot const& slot : id_slots)
    store_le(page + slot.offset, Cpu::read_id_register(slot.reg), 8);
  LOADER_ASSERT(kernel_type != EL_Support::Unknown, Site::Kernel_type_known);
  if (kernel_type == EL_Support::Hyp && !(Cpu::current_el() & 8))
    panic("Kernel requires EL2 (virtualization) but running in EL1.");
}
