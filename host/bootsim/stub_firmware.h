#pragma once
#include <stdint.h>

#include <deque>
#include <functional>
#include <string>

class Emulated_machine;

// The firmware the board file meets in the emulator: a system table with its boot and
// runtime services, text console and configuration table in emulated memory, and the
// stack and page tables a firmware leaves. Every firmware function is a breakpoint
// instruction of its own, served here when the processor stops on it. The calls the
// loader makes (through gnu-efi's library set-up and Print, its console, and the QEMU
// platform's claim of its RAM) are answered; any other call is answered with
// EFI_UNSUPPORTED and counts as a harness error.
class Stub_firmware
{
public:
  // Outside every RAM bank, so nothing the loader places or presets can reach it.
  static constexpr uint64_t Base = 0x1000000000;
  static constexpr uint64_t Size = 0x200000;
  static constexpr uint64_t Page_table = Base;
  static constexpr uint64_t Start_code = Base + 0x1000;
  static constexpr uint64_t Stack_top = Base + Size;

  struct Setup {
    uint64_t image_base;
    uint64_t image_size;
    std::string acpi; // "2" (both tables), "1" or "none"
  };

  // Maps the firmware's memory and builds its tables.
  Stub_firmware(Emulated_machine& machine, Setup const& setup);

  uint64_t image_handle() const { return _image_handle; }
  uint64_t system_table() const { return _system_table; }

  // Serves the firmware function whose breakpoint stopped the processor at `pc` and
  // returns to its caller; false when there is no firmware function at `pc`.
  bool serve(uint64_t pc);

  void queue_keys(std::string const& keys);
  // With no key queued, this many key reads in a row end the run as keys exhausted.
  unsigned long stop_when_idle = 0;
  // Every code unit the firmware console shows.
  std::function<void(char16_t)> on_console;

  // Calls the stub does not serve, each logged on standard error as it happens.
  unsigned harness_errors = 0;

  struct Service;

private:
  uint64_t place(void const* bytes, uint64_t size);
  template <typename T> uint64_t place(T const& value) { return place(&value, sizeof(value)); }
  void build(Setup const& setup);

  uint64_t arg(unsigned n);
  uint64_t handle_protocol();
  uint64_t allocate_pages();
  uint64_t allocate_pool();
  uint64_t output_string();
  uint64_t read_key_stroke();

  Emulated_machine& _machine;
  uint64_t _next_data;
  uint64_t _pool_next;
  uint64_t _image_handle = 0;
  uint64_t _system_table = 0;
  uint64_t _loaded_image = 0;
  uint64_t _con_in = 0;
  uint64_t _con_out = 0;
  std::deque<uint16_t> _keys;
  unsigned long _idle_reads = 0;
};
