#pragma once
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "env/host_ram.h"

#include <unicorn/unicorn.h>

class Host_device;

// The AArch64 processor and physical memory that the board file runs on, as the firmware
// hands them over: a Cortex-A57 at EL1 or EL2 (non-secure), the MMU on with identity
// mapping, RAM where the board has it and device models behind their register pages.
class Emulated_machine
{
public:
  // Why the run ended; the first reason given wins.
  struct Stop {
    enum Kind { None, Exit_reached, Reboot, Keys_exhausted, Crash, Harness_error };
    Kind kind = None;
    uint64_t value = 0;
    std::string message;
  };

  using Range = Host_ram::Range;

  // Everything below this address is identity-mapped by the page tables.
  static constexpr uint64_t Mapped_limit = 1ull << 39;

  Emulated_machine();
  ~Emulated_machine();
  Emulated_machine(Emulated_machine const&) = delete;
  Emulated_machine& operator=(Emulated_machine const&) = delete;

  // Maps RAM over the ranges (they may overlap one another); false, with the reason on
  // standard error, when the ranges cannot be mapped.
  bool map_ram(std::vector<Range> ranges);
  bool is_ram(Range range) const;
  // The RAM mapped, whole pages, in ascending order.
  std::vector<Range> const& ram() const { return _ram; }
  // A device model behind the register page at `page`: an access at page + o reaches the
  // model at o - `device_offset`.
  bool map_device(uint64_t page, uint64_t size, Host_device* device, uint64_t device_offset);

  void write(uint64_t address, void const* bytes, uint64_t size);
  std::vector<uint8_t> read(uint64_t address, uint64_t size);

  uint64_t reg(int id);
  void set_reg(int id, uint64_t value);
  // X0 to X30 by number; 31 is the zero register.
  uint64_t x_register(unsigned n);
  uint64_t read_sysreg(unsigned op0, unsigned op1, unsigned crn, unsigned crm, unsigned op2);

  // Builds the page tables in `table_page` (4 KiB, mapped already), with the gigabyte
  // `device_gib` as device memory, and the processor state a firmware leaves: `entry` runs
  // at exception level `el` with the stack `stack_top` and the arguments x0 and x1.
  // `eret_address` holds room for the one instruction that drops there from EL3.
  void prepare_start(uint64_t table_page, uint64_t eret_address, uint64_t device_gib, unsigned el,
                     uint64_t entry, uint64_t stack_top, uint64_t x0, uint64_t x1);

  // Runs until one of `exits` is reached (Stop::Exit_reached with the address) or
  // something else stops the run; the first call starts at the prepared state.
  Stop run(std::vector<uint64_t> const& exits, unsigned timeout_seconds);

  // Ends the run; models and hooks call it. Only the first reason counts.
  void stop(Stop::Kind kind, uint64_t value = 0, std::string message = {});
  bool stopping() const { return _stop.kind != Stop::None; }

  uc_engine* engine() { return _uc; }

private:
  void check(uc_err err, char const* what);
  void write_sysreg(unsigned op0, unsigned op1, unsigned crn, unsigned crm, unsigned op2,
                    uint64_t value);
  static void on_invalid_memory(uc_engine*, uc_mem_type type, uint64_t address, int size,
                                int64_t value, void* user);

  uc_engine* _uc = nullptr;
  std::vector<Range> _ram;
  struct Device_window;
  std::vector<std::unique_ptr<Device_window>> _windows;
  uint64_t _start = 0;
  bool _started = false;
  uint64_t _bad_address = 0;
  bool _bad_access = false;
  Stop _stop;
};
