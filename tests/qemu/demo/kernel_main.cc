// The demo kernel proper: reports what the loader handed over on the serial port that its
// options record describes, then switches the machine off.
#include "report.h"

extern "C" {
// Bounds of the page and record segments, from the linker script.
extern unsigned char demo_kip_start[], demo_kip_end[];
extern unsigned char demo_options_start[], demo_options_end[];
void _start();
[[noreturn]] void power_off();
[[noreturn]] void kernel_main(uint64_t entry_count);
}

namespace
{

// PL011 data and flag registers; the line settings stay as the firmware and the loader left
// them.
enum : unsigned { Pl011_data = 0x000 / 4, Pl011_flags = 0x018 / 4, Tx_fifo_full = 1u << 5 };

void serial_put_raw(volatile uint32_t* uart, char c)
{
  while (uart[Pl011_flags] & Tx_fifo_full)
    ;
  uart[Pl011_data] = static_cast<unsigned char>(c);
}

// A raw serial line needs a carriage return before every line feed.
void serial_put(char c, void* context)
{
  auto* uart = static_cast<uint32_t volatile*>(context);
  if (c == '\n')
    serial_put_raw(uart, '\r');
  serial_put_raw(uart, c);
}

void serial_write(Report_output const& out, char const* s)
{
  while (*s)
    out.put(*s++, out.context);
}

// The benchmark build tells the virtual counter at its entry, for the instruction counts
// under QEMU's -icount; the other builds print the report alone.
#ifdef DEMO_ENTRY_COUNT
constexpr bool Tell_entry_count = true;
#else
constexpr bool Tell_entry_count = false;
#endif

void write_entry_count(Report_output const& out, uint64_t count)
{
  serial_write(out, "=== KERNEL ENTRY COUNT 0x");
  for (int shift = 60; shift >= 0; shift -= 4)
    out.put("0123456789abcdef"[(count >> shift) & 0xf], out.context);
  serial_write(out, " ===\n");
}

} // namespace

void kernel_main(uint64_t entry_count)
{
  Report_input const in{reinterpret_cast<uintptr_t>(&_start), demo_kip_start,
                        static_cast<size_t>(demo_kip_end - demo_kip_start), demo_options_start,
                        static_cast<size_t>(demo_options_end - demo_options_start)};
  unsigned char const* record = first_filled_options(in);
  uint64_t const base = record ? options_uart_base(record) : 0;
  if (base) {
    Report_output const out{serial_put, reinterpret_cast<void*>(base)};
    if (Tell_entry_count)
      write_entry_count(out, entry_count);
    serial_write(out, "=== KERNEL REPORT BEGIN ===\n");
    write_report(in, out);
    serial_write(out, "=== KERNEL REPORT END ===\n");
  }
  power_off();
}
