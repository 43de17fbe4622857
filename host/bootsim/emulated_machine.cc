/*
 * Wraps the Unicorn engine as an AArch64 machine with RAM, device pages and a processor set up to
 * enter the loader at EL1 or EL2. RAM and devices are mapped first, prepare_start() then writes
 * the page table and registers, and run() executes up to one of the given exits. Callbacks cannot
 * throw through the engine, so they record a stop in `_stop`, which run() returns in place of its
 * own findings. A later run() goes on where the last one ended.
 */
#include "emulated_machine.h"

#include <stdio.h>

#include <algorithm>
#include <stdexcept>

#include "env/host_mmio.h"
#include "env/host_stop.h"

namespace
{

constexpr uint64_t Page = 4096;
constexpr uint64_t Gib = 1ull << 30;

// Memory attributes: index 0 normal write-back memory, index 1 device memory.
constexpr uint64_t Mair = 0x00ff;
// The low bits 01 make a valid block, bit 2 picks the attribute index and bits 8 and 9 mean inner
// shareable. Bit 10 is the access flag, without which the first access would fault.
constexpr uint64_t Block_normal = 1 | (0 << 2) | (3 << 8) | (1 << 10);
constexpr uint64_t Block_device = 1 | (1 << 2) | (1 << 10);

// 39-bit virtual addresses, 4 KiB granule, table walks write-back cacheable and inner
// shareable, 40-bit physical addresses.
constexpr uint64_t Tcr_walk = 25 | (1 << 8) | (1 << 10) | (3 << 12);
// Bit 23 turns off walks through TTBR1_EL1, which gets no table here. The 40-bit physical size
// stands at bit 32 in this register and at bit 16 in the one for EL2.
constexpr uint64_t Tcr_el1 = Tcr_walk | (1 << 23) | (2ull << 32);
constexpr uint64_t Tcr_el2 = Tcr_walk | (2 << 16) | (1 << 23) | (1ull << 31);
// MMU, data and instruction caches on, over the reserved-one bits of each level.
constexpr uint64_t Sctlr_on = (1 << 0) | (1 << 2) | (1 << 12);
constexpr uint64_t Sctlr_el1 = 0x30d00800 | Sctlr_on;
constexpr uint64_t Sctlr_el2 = 0x30c50830 | Sctlr_on;

constexpr uint64_t Scr_el3 = 0x501;      // non-secure below EL3, HVC allowed, AArch64 below
constexpr uint64_t Hcr_el2 = 1ull << 31; // EL1 runs AArch64
constexpr uint64_t Cpacr_fp_on = 3 << 20;
// 0x3c0 masks the interrupts and the low four bits give the level: 0xd for EL3, 5 for EL1 and 9
// for EL2, each with the level's own stack pointer.
constexpr uint64_t Pstate_el3h = 0x3cd;
constexpr uint64_t Spsr_el1h = 0x3c5;
constexpr uint64_t Spsr_el2h = 0x3c9;
constexpr uint32_t Eret = 0xd69f03e0;

} // namespace

// A device model behind a register page: callbacks of the emulator, which must not let
// an exception of the model pass through it.
struct Emulated_machine::Device_window {
  Emulated_machine* machine;
  Host_device* device;
  uint64_t device_offset;

  template <typename Access> uint64_t guarded(Access access)
  {
    // Once a stop is under way the model is left alone and reads give 0.
    if (machine->stopping())
      return 0;
    try {
      return access();
    } catch (Host_stop const& s) {
      machine->stop(s.reason == Host_stop::Keys_exhausted ? Stop::Keys_exhausted
                                                          : Stop::Harness_error,
                    s.value, "a device model stopped the run");
    } catch (std::exception const& e) {
      machine->stop(Stop::Harness_error, 0, e.what());
    }
    return 0;
  }

  uint64_t device_address(uint64_t offset)
  {
    // A window with `device_offset` 0x44 turns page offset 0x48 into register offset 4. The throw
    // ends in guarded(), since read() and write() call this inside it.
    if (offset < device_offset)
      throw std::logic_error("device access below its registers");
    return offset - device_offset;
  }

  static uint64_t read(uc_engine*, uint64_t offset, unsigned size, void* user)
  {
    auto* w = static_cast<Device_window*>(user);
    return w->guarded([&] { return w->device->read(w->device_address(offset), size); });
  }

  static void write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user)
  {
    auto* w = static_cast<Device_window*>(user);
    w->guarded([&] {
      w->device->write(w->device_address(offset), size, value);
      return uint64_t(0);
    });
  }
};

Emulated_machine::Emulated_machine()
{
  check(uc_open(UC_ARCH_ARM64, UC_MODE_ARM, &_uc), "uc_open");
  // The model decides the identification and the features of the processor, so it is
  // chosen before anything else touches the engine.
  check(uc_ctl_set_cpu_model(_uc, UC_CPU_ARM64_A57), "choosing the Cortex-A57");
  uc_hook hook;
  check(uc_hook_add(_uc, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(on_invalid_memory),
                    this, 1, 0),
        "hooking invalid accesses");
}

Emulated_machine::~Emulated_machine()
{
  uc_close(_uc);
}

void Emulated_machine::check(uc_err err, char const* what)
{
  if (err != UC_ERR_OK)
    throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
}

bool Emulated_machine::map_ram(std::vector<Range> ranges)
{
  for (Range& r : ranges) {
    // The engine maps whole pages: [0x40000800, 0x40001234] becomes [0x40000000, 0x40001fff].
    r.first &= ~(Page - 1);
    r.last |= Page - 1;
  }
  std::sort(ranges.begin(), ranges.end(),
            [](Range const& a, Range const& b) { return a.first < b.first; });
  std::vector<Range> merged;
  for (Range const& r : ranges) {
    // The ranges are sorted by start, so comparing with the last merged one is enough; the + 1
    // joins direct neighbours.
    if (!merged.empty() && r.first <= merged.back().last + 1)
      merged.back().last = std::max(merged.back().last, r.last);
    else
      merged.push_back(r);
  }
  for (Range const& r : merged) {
    if (r.last >= Mapped_limit) {
      fprintf(stderr, "bootsim: RAM [%#llx, %#llx] lies beyond what the page tables map\n",
              static_cast<unsigned long long>(r.first), static_cast<unsigned long long>(r.last));
      return false;
    }
    // A range may reach into RAM mapped already, as firmware memory across a bank's edge.
    for (Range const& piece : Host_ram::without({r}, _ram)) {
      uc_err err = uc_mem_map(_uc, piece.first, piece.last - piece.first + 1, UC_PROT_ALL);
      if (err != UC_ERR_OK) {
        fprintf(stderr, "bootsim: cannot map RAM [%#llx, %#llx]: %s\n",
                static_cast<unsigned long long>(piece.first),
                static_cast<unsigned long long>(piece.last), uc_strerror(err));
        return false;
      }
      _ram.push_back(piece);
    }
  }
  std::sort(_ram.begin(), _ram.end(),
            [](Range const& a, Range const& b) { return a.first < b.first; });
  // Neighbouring pieces become one entry, since is_ram() looks for a single entry that holds the
  // whole range.
  std::vector<Range> joined;
  for (Range const& r : _ram) {
    if (!joined.empty() && r.first == joined.back().last + 1)
      joined.back().last = r.last;
    else
      joined.push_back(r);
  }
  _ram = joined;
  return true;
}

bool Emulated_machine::is_ram(Range range) const
{
  for (Range const& r : _ram)
    if (r.first <= range.first && range.last <= r.last)
      return true;
  return false;
}

bool Emulated_machine::map_device(uint64_t page, uint64_t size, Host_device* device,
                                  uint64_t device_offset)
{
  // The engine keeps the pointer to the window, so each window has its own allocation, which stays
  // put when the vector grows. The device is not owned and must outlive the runs.
  _windows.push_back(
      std::unique_ptr<Device_window>(new Device_window{this, device, device_offset}));
  Device_window* w = _windows.back().get();
  return uc_mmio_map(_uc, page, size, Device_window::read, w, Device_window::write, w) == UC_ERR_OK;
}

void Emulated_machine::write(uint64_t address, void const* bytes, uint64_t size)
{
  check(uc_mem_write(_uc, address, bytes, size), "writing emulated memory");
}

std::vector<uint8_t> Emulated_machine::read(uint64_t address, uint64_t size)
{
  std::vector<uint8_t> bytes(size);
  check(uc_mem_read(_uc, address, bytes.data(), size), "reading emulated memory");
  return bytes;
}

uint64_t Emulated_machine::reg(int id)
{
  uint64_t v = 0;
  check(uc_reg_read(_uc, id, &v), "reading a register");
  return v;
}

void Emulated_machine::set_reg(int id, uint64_t value)
{
  check(uc_reg_write(_uc, id, &value), "writing a register");
}

// X29 and X30 have numbers apart from X0 to X28 in the engine's list, so adding `n` works for the
// others alone. Number 31 is the zero register here, not the stack pointer.
uint64_t Emulated_machine::x_register(unsigned n)
{
  if (n == 31)
    return 0;
  if (n == 29)
    return reg(UC_ARM64_REG_X29);
  if (n == 30)
    return reg(UC_ARM64_REG_X30);
  return reg(static_cast<int>(UC_ARM64_REG_X0 + n));
}

uint64_t Emulated_machine::read_sysreg(unsigned op0, unsigned op1, unsigned crn, unsigned crm,
                                       unsigned op2)
{
  // The engine's structure takes CRn and CRm first, unlike the parameters.
  uc_arm64_cp_reg r{crn, crm, op0, op1, op2, 0};
  check(uc_reg_read(_uc, UC_ARM64_REG_CP_REG, &r), "reading a system register");
  return r.val;
}

void Emulated_machine::write_sysreg(unsigned op0, unsigned op1, unsigned crn, unsigned crm,
                                    unsigned op2, uint64_t value)
{
  uc_arm64_cp_reg r{crn, crm, op0, op1, op2, value};
  check(uc_reg_write(_uc, UC_ARM64_REG_CP_REG, &r), "writing a system register");
}

// Prepares a state in which one ERET at EL3 enters `entry` at level `el` with the MMU and caches
// on. `table_page` must be aligned to a page, and it and `eret_address` must lie in RAM mapped
// before.
void Emulated_machine::prepare_start(uint64_t table_page, uint64_t eret_address,
                                     uint64_t device_gib, unsigned el, uint64_t entry,
                                     uint64_t stack_top, uint64_t x0, uint64_t x1)
{
  // 512 entries of 1 GiB map the 39-bit space one to one; entry 3 covers 0xc0000000 to 0xffffffff.
  std::vector<uint64_t> table(Page / 8);
  for (uint64_t i = 0; i < table.size(); ++i)
    table[i] = (i * Gib) | (i == device_gib ? Block_device : Block_normal);
  write(table_page, table.data(), Page);
  write(eret_address, &Eret, sizeof(Eret));

  write_sysreg(3, 6, 1, 1, 0, Scr_el3);
  write_sysreg(3, 4, 1, 1, 0, Hcr_el2);
  // CPACR_EL1: keeps floating-point and SIMD instructions from trapping at EL1.
  write_sysreg(3, 0, 1, 0, 2, Cpacr_fp_on);
  if (el == 2) {
    // MAIR, TCR, TTBR0 and SCTLR of EL2, then its stack and SPSR_EL3, from which the ERET takes
    // the new level. The other branch does the same for EL1.
    write_sysreg(3, 4, 10, 2, 0, Mair);
    write_sysreg(3, 4, 2, 0, 2, Tcr_el2);
    write_sysreg(3, 4, 2, 0, 0, table_page);
    write_sysreg(3, 4, 1, 0, 0, Sctlr_el2);
    write_sysreg(3, 6, 4, 1, 0, stack_top); // SP_EL2
    write_sysreg(3, 6, 4, 0, 0, Spsr_el2h);
  } else {
    write_sysreg(3, 0, 10, 2, 0, Mair);
    write_sysreg(3, 0, 2, 0, 2, Tcr_el1);
    write_sysreg(3, 0, 2, 0, 0, table_page);
    write_sysreg(3, 0, 1, 0, 0, Sctlr_el1);
    write_sysreg(3, 4, 4, 1, 0, stack_top); // SP_EL1
    write_sysreg(3, 6, 4, 0, 0, Spsr_el1h);
  }
  // Writing PSTATE leaves the engine's idea of the current level behind, so its return
  // from EL3 reads another level's link register: every level's holds the entry.
  write_sysreg(3, 0, 4, 0, 1, entry); // ELR_EL1
  write_sysreg(3, 4, 4, 0, 1, entry); // ELR_EL2
  write_sysreg(3, 6, 4, 0, 1, entry); // ELR_EL3
  set_reg(UC_ARM64_REG_PSTATE, Pstate_el3h);
  set_reg(UC_ARM64_REG_X0, x0);
  set_reg(UC_ARM64_REG_X1, x1);
  _start = eret_address;
}

void Emulated_machine::stop(Stop::Kind kind, uint64_t value, std::string message)
{
  // The first stop wins, so errors that follow from it do not hide the cause.
  if (_stop.kind != Stop::None)
    return;
  _stop = {kind, value, std::move(message)};
  uc_emu_stop(_uc);
}

void Emulated_machine::on_invalid_memory(uc_engine*, uc_mem_type, uint64_t address, int, int64_t,
                                         void* user)
{
  auto* m = static_cast<Emulated_machine*>(user);
  m->_bad_address = address;
  m->_bad_access = true;
}

Emulated_machine::Stop Emulated_machine::run(std::vector<uint64_t> const& exits,
                                             unsigned timeout_seconds)
{
  uint64_t begin = _start;
  if (_started) {
    // The code translated where the previous run stopped holds the stop itself.
    begin = reg(UC_ARM64_REG_PC);
    check(uc_ctl_remove_cache(_uc, begin, begin + 4), "dropping translated code");
  }
  _started = true;
  std::vector<uint64_t> list = exits;
  check(uc_ctl_exits_enable(_uc), "enabling exits");
  check(uc_ctl_set_exits(_uc, list.data(), list.size()), "setting exits");

  // With exits enabled the end address, 0 here, has no effect. The timeout is in microseconds and
  // multiplied in 64 bits.
  uc_err err = uc_emu_start(_uc, begin, 0, uint64_t(timeout_seconds) * 1000000, 0);
  uint64_t pc = reg(UC_ARM64_REG_PC);
  // A recorded stop goes before the engine's error and the program counter. It is not cleared
  // here, so another run() would return it again.
  if (_stop.kind != Stop::None)
    return _stop;
  char text[160];
  if (err != UC_ERR_OK) {
    if (_bad_access)
      snprintf(text, sizeof(text), "the loader crashed at pc %#llx: %s (address %#llx)",
               static_cast<unsigned long long>(pc), uc_strerror(err),
               static_cast<unsigned long long>(_bad_address));
    else
      snprintf(text, sizeof(text), "the loader crashed at pc %#llx: %s",
               static_cast<unsigned long long>(pc), uc_strerror(err));
    return {Stop::Crash, pc, text};
  }
  // A timeout is no error to the engine; it shows as a program counter that is none of the exits.
  if (std::find(exits.begin(), exits.end(), pc) != exits.end())
    return {Stop::Exit_reached, pc, {}};
  snprintf(text, sizeof(text), "the loader ran for %u s without an end, now at pc %#llx",
           timeout_seconds, static_cast<unsigned long long>(pc));
  return {Stop::Crash, pc, text};
}
