#include "platform/platform_arm.h"

#include <stddef.h>

#include "base/bytes.h"
#include "base/panic.h"
#include "drivers/console.h"
#include "kernel_options_page.h"
#include "libc/loader_state.h"
#include "platform/cpu.h"

Platform_arm* plat;
LOADER_STATE(plat);

void select_platform()
{
  for (unsigned i = 0; i < platform_list_size; ++i) {
    Platform_arm* candidate = platform_list[i];
    if (candidate && candidate->probe()) {
      plat = candidate;
      plat->init();
      return;
    }
  }
}

void reboot_now()
{
  console_drain();
  if (plat)
    plat->reboot();
  Cpu::halt();
}

void write_uart_description(uint8_t* config, Uart_description const& uart)
{
  store_le(config + 8, uart.clock_hz, 4);
  store_le(config + 12, uart.baud, 4);
  config[16] = uart.irq;
  config[17] = 0;
  config[18] = 0;
  config[19] = uart.kind;
  store_le(config + 20, uart.base, 8);
}

void Platform_arm::reboot()
{
  Cpu::halt();
}

void Platform_arm::setup_kernel_options(uint8_t* options_page)
{
  Cpu::memory_barrier();
  // This loader carries no symbol for the platform value, so the kernel reads 0.
  store_le(options_page + offsetof(vq_kernel_options_t, platform_value), 0, 8);
}

void Platform_arm::reserve_cpu_boot()
{
  // This loader's image carries no CPU boot area, so there is nothing to reserve.
}

void Platform_arm::boot_kernel(uint64_t entry)
{
  console_drain();
  Cpu::call(entry);
  loader_exit();
}
