#pragma once
#include <stdint.h>

class Boot_modules_image_mode;
struct Internal_module_list;
struct vq_kernel_info_t;

enum class EL_Support : uint32_t { Hyp = 0, Non_hyp = 1, Unknown = 2 };

// Everything that depends on the board or the processor.
class Platform_arm
{
public:
  virtual ~Platform_arm() {}
  virtual void init() = 0;
  virtual void setup_memory_map() = 0;
  virtual void post_memory_hook() {}
  virtual Boot_modules_image_mode* modules() = 0;
  virtual bool probe() = 0;
  // The name the kernel info page carries, at most 15 characters.
  virtual char const* platform_name() const = 0;
  virtual uint64_t loader_to_phys(uint64_t address) { return address; }
  virtual uint64_t phys_to_loader(uint64_t address) { return address; }
  virtual uint32_t num_nodes() { return 1; }
  virtual uint32_t first_node() { return 0; }
  virtual uint32_t current_node() { return 0; }
  virtual void reboot();
  virtual void add_internal_modules(Internal_module_list&) {}
  virtual void post_load_hook(vq_kernel_info_t*) {}
  virtual void setup_kernel_config(vq_kernel_info_t* kip);
  // The serial port description every kernel options record carries (28 bytes, zero
  // on entry); a platform without one for the kernel leaves it so.
  virtual void describe_uart(uint8_t*) const {}
  // Flags the platform adds to every kernel options record.
  virtual uint32_t option_flags() const { return 0; }
  virtual void setup_kernel_options(uint8_t* options_page);
  virtual void reserve_cpu_boot();
  [[noreturn]] virtual void boot_kernel(uint64_t entry);

  void detect_kernel_type(vq_kernel_info_t const* kip);

  EL_Support kernel_type = EL_Support::Unknown;
};

// A serial port as the kernel options record describes it, in the 28 bytes `describe_uart`
// fills: bytes 0 to 7 stay zero, then the reference clock in Hz and the line speed (32 bits
// each), the interrupt, two zero bytes, the UART kind (1 a PL011, 2 a SCIF) and the base
// address of its registers (64 bits), all little-endian.
struct Uart_description {
  uint32_t clock_hz;
  uint32_t baud;
  uint8_t irq;
  uint8_t kind;
  uint64_t base;
};
void write_uart_description(uint8_t* config, Uart_description const& uart);

// No platform until select_platform finds one.
extern Platform_arm* plat;

// The built-in platforms, probed in table order; null entries are skipped. Each build
// links exactly one definition of this table.
extern Platform_arm* platform_list[];
extern unsigned const platform_list_size;

void select_platform();
