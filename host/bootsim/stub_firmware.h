#pragma once
#include <stdint.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "env/firmware_layout.h"
#include "env/pcr_log.h"

class Emulated_machine;

// The firmware the board file meets in the emulator: a system table with its boot and
// runtime services, text console and configuration table in emulated memory, and the
// stack and page tables a firmware leaves, all where the firmware layout puts its code and
// its stack. Every firmware function is a breakpoint instruction of its own, served here
// when the processor stops on it. The calls the loader makes (through gnu-efi's library
// set-up and Print, its console, the memory map, the claim of free RAM, the watchdog and
// the system reset, which ends the run as a reboot, and where it is offered the TCG2
// protocol's capability and measurement) are answered; any other call is
// answered with EFI_UNSUPPORTED and counts as a harness error.
class Stub_firmware
{
public:
  // The room the stub's code, tables and pool take at the start of the layout's code
  // piece; without a stack piece the stack takes the rest of the code piece, at least
  // Stack_room.
  static constexpr uint64_t Code_room = 0x80000;
  static constexpr uint64_t Stack_room = 0x80000;

  struct Setup {
    uint64_t image_base;
    uint64_t image_size;
    std::string acpi; // "2" (both tables), "1" or "none"
    Firmware_layout::Layout layout;
    // The board's RAM, which the memory map lists.
    std::vector<Host_ram::Range> ram;
    // The active banks of the TPM behind the TCG2 protocol; 0: no such protocol.
    uint32_t tpm_banks = 0;
  };

  // Maps the firmware's memory and builds its tables.
  Stub_firmware(Emulated_machine& machine, Setup const& setup);

  uint64_t page_table() const { return _base; }
  uint64_t start_code() const { return _base + 0x1000; }
  uint64_t stack_top() const { return _stack_top; }
  // The pieces of firmware memory that the stub's own work leaves alone (neither code,
  // tables, pool nor stack): the loader must not write them either.
  std::vector<Host_ram::Range> untouched() const;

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

  // The watchdog the firmware arms for five minutes before it starts an application; 0 once
  // SetWatchdogTimer switched it off.
  uint64_t watchdog_seconds = 300;

  // The events HashLogExtendEvent logged and the PCRs they extended.
  Pcr_log tpm;

  // Calls the stub does not serve, each logged on standard error as it happens.
  unsigned harness_errors = 0;

  struct Service;

private:
  uint64_t place(void const* bytes, uint64_t size);
  template <typename T> uint64_t place(T const& value) { return place(&value, sizeof(value)); }
  void build(Setup const& setup);

  uint64_t arg(unsigned n);
  uint64_t handle_protocol();
  uint64_t allocate_pool();
  uint64_t output_string();
  uint64_t read_key_stroke();
  uint64_t get_memory_map();
  uint64_t allocate_pages();
  uint64_t locate_protocol();
  uint64_t get_capability();
  uint64_t hash_log_extend_event();

  Emulated_machine& _machine;
  Firmware_layout::Layout _layout;
  Firmware_layout::Memory_map _map;
  uint64_t _base;
  uint64_t _stack_top;
  uint64_t _next_data;
  uint64_t _pool_next;
  uint64_t _image_handle = 0;
  uint64_t _system_table = 0;
  uint64_t _loaded_image = 0;
  uint64_t _con_in = 0;
  uint64_t _con_out = 0;
  uint64_t _tcg2 = 0; // the protocol's functions, where the stub offers it
  std::deque<uint16_t> _keys;
  unsigned long _idle_reads = 0;
};
