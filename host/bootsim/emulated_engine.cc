/*
 * Boots the loader image on the instruction emulator and turns the way the run ends into an exit
 * status, with a report or map on request. The image and its symbols are loaded first, then
 * devices and stub firmware are attached, then hooks are set, and the loader runs until it halts,
 * stops or calls the kernel. During the run the engine calls back for exceptions, identification
 * registers, stores and cache maintenance; the last two feed the cache model. At the kernel's
 * first instruction that model and the watchdog are checked before the results are written.
 */
#include "emulated_engine.h"

#include <stdio.h>
#include <string.h>

#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "base/options.h"
#include "boards/qemu_virt/platform_qemu_virt.h"
#include "cache_model.h"
#include "elf_symbols.h"
#include "emulated_machine.h"
#include "emulated_report.h"
#include "env/host_cpu.h"
#include "env/host_load.h"
#include "env/host_pl011.h"
#include "env/host_prr.h"
#include "env/host_scif.h"
#include "env/loader_cmdline.h"
#include "env/loader_identity_reader.h"
#include "env/pcr_log.h"
#include "env/pe_image.h"
#include "loader_symbols.h"
#include "modules/image_format.h"
#include "sim_common.h"
#include "stub_firmware.h"

namespace
{

using Stop = Emulated_machine::Stop;
using Range = Emulated_machine::Range;

// Polls of the serial port or the firmware's keyboard without anything happening in
// between that count as waiting for a key, as in the host engine.
constexpr unsigned long Idle_polls = 100000;
// Long enough for a boot set of some MiB; a run this long is stuck.
constexpr unsigned Run_limit_seconds = 300;

constexpr uint64_t Scif_page = Host_scif::Default_base;
// The engine maps whole pages, so the page that holds the product register is mapped and not the
// register alone.
constexpr uint64_t Prr_page = Host_prr::Address & ~uint64_t(0xfff);
// The gigabyte of each board that holds its device registers: the SoC's above the RAM on
// R-Car, everything below the RAM on QEMU's virt board.
constexpr uint64_t Rcar3_device_gib = 3;
constexpr uint64_t Qemu_virt_device_gib = 0;

constexpr uint64_t Psci_system_off = 0x84000008;
constexpr uint64_t Psci_system_reset = 0x84000009;
constexpr uint64_t Psci_not_supported = static_cast<uint64_t>(-1);

// The engine's exception numbers.
enum : uint32_t {
  Exc_undefined = 1,
  Exc_prefetch_abort = 3,
  Exc_data_abort = 4,
  Exc_breakpoint = 7,
  Exc_hvc = 11,
  Exc_smc = 13,
};

// A stale ELF file would give the symbols of another build: its code must be the image's.
void check_elf_matches(Elf_symbols const& elf, Mapped_image const& image)
{
  Elf_symbols::Section const& text = elf.section(".text");
  uint64_t code = elf.address("_start");
  uint64_t skip = code - text.address;
  // A `_start` below `.text` makes `skip` wrap around, and one past its end leaves nothing to
  // compare; both give an empty vector, which counts as a mismatch. The bytes ahead of `_start`
  // are not compared.
  std::vector<uint8_t> placed = code < text.address || skip > text.bytes.size()
                                    ? std::vector<uint8_t>()
                                    : image.bytes(code, text.bytes.size() - skip);
  if (placed.empty() || memcmp(text.bytes.data() + skip, placed.data(), placed.size()) != 0)
    throw Pe::Error("the loader's ELF file is not the one this image was made from");
}

// One simulated boot. The options are held by reference and must outlive it. The hooks hold `this`
// and pointers into its members, so the object must stay in place while the engine runs.
class Emulated_run
{
public:
  explicit Emulated_run(Sim_options const& o) : _o(o) {}
  int run();

private:
  void load();
  void find_symbols();
  bool is_qemu_virt() const { return _o.platform == "qemu-virt"; }
  uint32_t psci_conduit() const;
  void attach_devices();
  void add_hooks();
  void add_cache_hooks();
  std::string board_fault_at_kernel_entry(uint64_t entry);
  void answer_with(uint64_t address, uint64_t value);
  int finish(Stop const& stop);
  int with_failure_map(int status);
  int boot();
  int run_to_kernel();

  static void on_interrupt(uc_engine*, uint32_t intno, void* user);
  static uint32_t on_mrs(uc_engine*, uc_arm64_reg reg, uc_arm64_cp_reg const* cp, void* user);
  static void on_fixed_answer(uc_engine*, uint64_t, uint32_t, void* user);
  static void on_store(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* user);
  static void on_maintenance(uc_engine*, uint64_t, uint32_t, void* user);
  void interrupt(uint32_t intno);

  // Link addresses count from the start of the image: 0x1000 with a load address of 0x48000000
  // gives 0x48001000.
  uint64_t loaded(uint64_t link_address) const { return _o.load_address + link_address; }

  Sim_options const& _o;
  Loader_symbols _symbols{};
  std::unique_ptr<Mapped_image> _image;
  Emulated_machine _machine;
  std::unique_ptr<Stub_firmware> _firmware;
  std::unique_ptr<Host_scif> _scif;
  std::unique_ptr<Host_pl011> _pl011;
  std::unique_ptr<Host_prr> _prr;
  // The hooks keep pointers to these values; a deque does not move its elements when it grows at
  // the end.
  std::deque<uint64_t> _answers;
  std::unique_ptr<Cache_model> _caches;
  uint64_t _zero_block = 0; // the bytes DC ZVA writes
  struct Maintenance_hook {
    Emulated_run* run;
    Maintenance_instruction instruction;
  };
  std::vector<Maintenance_hook> _maintenance;
  std::string _serial_log; // for the map of a failed boot

  // The board's serial port sends to standard output, kept for the map, and receives the
  // keys.
  template <typename Port> void connect_serial(Port& port)
  {
    port.on_transmit = [this](char c) {
      fputc(c, stdout);
      _serial_log += c;
    };
    port.queue_input(_o.keys);
    port.stop_when_idle(Idle_polls);
  }
};

// The symbols come first, so an ELF file that does not match ends the run before memory is mapped.
// The RAM must be mapped before place() writes into it.
void Emulated_run::load()
{
  _image = std::make_unique<Mapped_image>(_o.image);
  find_symbols();
  if (!_machine.map_ram(ram_of(_o, _image->loader_cmdline())))
    throw std::runtime_error("cannot map the board's RAM");
  if (!_machine.is_ram({_o.load_address, _o.load_address + _image->size() - 1})) {
    char text[120];
    snprintf(text, sizeof(text), "load address %#llx does not leave room for the image in RAM",
             static_cast<unsigned long long>(_o.load_address));
    throw std::runtime_error(text);
  }
  _image->place([this](uint64_t address, uint8_t const* bytes,
                       uint64_t size) { _machine.write(_o.load_address + address, bytes, size); },
                left_out(_o, *_image));
}

// An explicit ELF file wins; without one the image says where everything lies.
void Emulated_run::find_symbols()
{
  if (!_o.loader_elf.empty()) {
    Elf_symbols elf(_o.loader_elf);
    check_elf_matches(elf, *_image);
    _symbols = symbols_of(elf);
    return;
  }
  std::optional<Loader_identity_info> identity = image_identity(*_image);
  if (!identity)
    throw Pe::Error("the loader carries no identity record; name its linked ELF file with --elf");
  _symbols = symbols_of(identity->record);
}

// The serial port of the board, and on R-Car the product register.
void Emulated_run::attach_devices()
{
  bool mapped;
  if (is_qemu_virt()) {
    _pl011.reset(new Host_pl011(Platform_qemu_virt::Uart_base));
    connect_serial(*_pl011);
    hand_over_serial(*_pl011);
    mapped = _machine.map_device(Platform_qemu_virt::Uart_base, 0x1000, _pl011.get(), 0);
  } else {
    _scif.reset(new Host_scif);
    connect_serial(*_scif);
    hand_over_serial(*_scif, _o);
    _prr.reset(new Host_prr(_o.prr));
    // The product register need not begin its page: the last argument is its offset there, which
    // the machine takes off the offset of an access.
    mapped = _machine.map_device(Scif_page, 0x1000, _scif.get(), 0) &&
             _machine.map_device(Prr_page, 0x1000, _prr.get(), Host_prr::Address - Prr_page);
  }
  if (!mapped)
    throw std::runtime_error("cannot map the device registers");

  Stub_firmware::Setup setup{_o.load_address,
                             _image->size(),
                             _o.acpi,
                             firmware_layout_of(_o),
                             ram_of(_o, _image->loader_cmdline()),
                             pcr_bank_bits(_o.tpm)};
  _firmware.reset(new Stub_firmware(_machine, setup));
  _firmware->on_console = firmware_console;
  _firmware->queue_keys(_o.keys);
  _firmware->stop_when_idle = Idle_polls;
}

// Replaces the function at `address` by a fixed result. Begin and end of the hook are the same
// address, so it fires on the function's first instruction alone.
void Emulated_run::answer_with(uint64_t address, uint64_t value)
{
  _answers.push_back(value);
  uc_hook hook;
  if (uc_hook_add(_machine.engine(), &hook, UC_HOOK_CODE, reinterpret_cast<void*>(on_fixed_answer),
                  &_answers.back(), address, address) != UC_ERR_OK)
    throw std::runtime_error("cannot hook a platform operation");
}

void Emulated_run::add_hooks()
{
  uc_engine* uc = _machine.engine();
  uc_hook hook;
  // A begin above the end, here 1 and 0, makes the engine hook the whole address space.
  if (uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), this, 1, 0) !=
          UC_ERR_OK ||
      uc_hook_add(uc, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(on_mrs), this, 1, 0,
                  UC_ARM64_INS_MRS) != UC_ERR_OK)
    throw std::runtime_error("cannot hook the processor's exceptions");
  // With one node numbered 0 the loader's own functions answer. Any other setup gets fixed
  // answers, and the current node is the first one.
  if (_o.nodes != 1 || _o.first_node != 0) {
    answer_with(loaded(_symbols.num_nodes), _o.nodes);
    answer_with(loaded(_symbols.first_node), _o.first_node);
    answer_with(loaded(_symbols.current_node), _o.first_node);
  }
  add_cache_hooks();
}

// Every store of the guest into RAM, and every maintenance instruction of the loader's code,
// where the code has one.
void Emulated_run::add_cache_hooks()
{
  // CTR_EL0: bits 16 to 19 hold the base-two logarithm of the smallest data line in 4-byte words,
  // so a 4 there gives 4 << 4 = 64 bytes.
  uint64_t ctr = _machine.read_sysreg(3, 3, 0, 0, 1);
  _caches.reset(new Cache_model(4ull << ((ctr >> 16) & 0xf)));
  // DCZID_EL0: its low four bits give the DC ZVA block in the same unit.
  _zero_block = 4ull << (_machine.read_sysreg(3, 3, 0, 0, 7) & 0xf);
  uc_engine* uc = _machine.engine();
  uc_hook hook;
  // The hook fires for the guest's own stores and not for uc_mem_write(), so bytes placed from
  // outside the guest do not become dirty lines.
  for (Range const& r : _machine.ram())
    if (uc_hook_add(uc, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(on_store), this, r.first,
                    r.last) != UC_ERR_OK)
      throw std::runtime_error("cannot hook the stores into RAM");
  for (Pe::Section_header const& section : _image->layout().sections) {
    // Added in 64 bits, where the sum of two 32-bit fields cannot wrap.
    uint64_t end = uint64_t(section.virtual_address) + section.virtual_size;
    if (!(section.characteristics & Pe::Scn_mem_execute) || end > _image->size())
      continue;
    std::vector<uint8_t> code = _image->bytes(section.virtual_address, section.virtual_size);
    for (Maintenance_instruction const& i : maintenance_instructions(
             code.data(), section.virtual_size, loaded(section.virtual_address)))
      _maintenance.push_back({this, i});
  }
  // Hooked after the vector is complete, because growing it would move the elements the hooks
  // point to.
  for (Maintenance_hook& m : _maintenance)
    if (uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(on_maintenance), &m,
                    m.instruction.address, m.instruction.address) != UC_ERR_OK)
      throw std::runtime_error("cannot hook the loader's cache maintenance");
}

void Emulated_run::on_store(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t,
                            void* user)
{
  static_cast<Emulated_run*>(user)->_caches->store(address, static_cast<uint64_t>(size));
}

// A code hook runs before its instruction does, so Rt still holds the operand. The kinds without
// an address have 31 as Rt, which x_register() reads as 0, and that value goes unused.
void Emulated_run::on_maintenance(uc_engine*, uint64_t, uint32_t, void* user)
{
  auto* m = static_cast<Maintenance_hook*>(user);
  Cache_model& caches = *m->run->_caches;
  uint64_t address = m->run->_machine.x_register(m->instruction.rt);
  switch (m->instruction.kind) {
  case Maintenance_instruction::Clean_to_coherency:
    caches.clean(address, true);
    break;
  case Maintenance_instruction::Clean_to_unification:
    caches.clean(address, false);
    break;
  case Maintenance_instruction::Zero_block:
    // DC ZVA writes the whole aligned block around the address: 0x1234 with 64-byte blocks marks
    // 0x1200 to 0x123f.
    caches.store(address & ~(m->run->_zero_block - 1), m->run->_zero_block);
    break;
  case Maintenance_instruction::Invalidate_instruction_line:
    caches.invalidate_instruction_line(address);
    break;
  case Maintenance_instruction::Invalidate_instruction_cache:
    caches.invalidate_instruction_cache();
    break;
  case Maintenance_instruction::Data_barrier:
    caches.data_barrier();
    break;
  case Maintenance_instruction::Instruction_barrier:
    caches.instruction_barrier();
    break;
  }
}

// Returns the first fault found or an empty string: first the code at the entry itself, then the
// lines in RAM outside the firmware's pieces, then an armed watchdog.
std::string Emulated_run::board_fault_at_kernel_entry(uint64_t entry)
{
  std::string fault = _caches->execution_fault(entry);
  if (fault.empty()) {
    std::vector<Range> firmware;
    for (Firmware_layout::Piece const& p : firmware_layout_of(_o).pieces)
      firmware.push_back({p.first, p.last});
    // The loader's stack lies in the firmware's memory.
    fault = _caches->handover_fault(Host_ram::without(_machine.ram(), firmware));
  }
  if (!fault.empty())
    return "at the kernel call " + fault;
  if (_firmware->watchdog_seconds) {
    char text[160];
    snprintf(text, sizeof(text),
             "the kernel is called with the firmware's watchdog armed: the board resets %llu "
             "seconds after the loader started",
             static_cast<unsigned long long>(_firmware->watchdog_seconds));
    return text;
  }
  return {};
}

// Skips the function: the result goes into X0 and the link register into the program counter. This
// works at the first instruction, where X30 still holds the caller's return address.
void Emulated_run::on_fixed_answer(uc_engine* uc, uint64_t, uint32_t, void* user)
{
  uint64_t lr = 0;
  uc_reg_read(uc, UC_ARM64_REG_X30, &lr);
  uc_reg_write(uc, UC_ARM64_REG_X0, user);
  uc_reg_write(uc, UC_ARM64_REG_PC, &lr);
}

uint32_t Emulated_run::on_mrs(uc_engine* uc, uc_arm64_reg reg, uc_arm64_cp_reg const* cp, void*)
{
  // Both engines show the host processor model's fixed identification values.
  if (cp->op0 != 3 || cp->op1 != 0 || cp->crn != 0)
    return 0;
  Cpu::Id_register id;
  if (!Host_cpu::id_register_at(cp->crm, cp->op2, id))
    return 0;
  // Returning 1 tells the engine that the register is written already; the returns of 0 above let
  // it carry out the MRS itself.
  uint64_t value = Host_cpu::default_id_register(id);
  uc_reg_write(uc, reg, &value);
  return 1;
}

void Emulated_run::on_interrupt(uc_engine*, uint32_t intno, void* user)
{
  auto* run = static_cast<Emulated_run*>(user);
  // An exception must not pass through the engine's C frames, so it becomes a stop that finish()
  // reports.
  try {
    run->interrupt(intno);
  } catch (std::exception const& e) {
    run->_machine.stop(Stop::Harness_error, 0, e.what());
  }
}

// R-Car's firmware answers PSCI calls from EL3 at either level. QEMU's virt board without
// EL3 answers them from the hypervisor's level: through HVC at EL1, through SMC at EL2.
uint32_t Emulated_run::psci_conduit() const
{
  return is_qemu_virt() && _o.el == 1 ? Exc_hvc : Exc_smc;
}

void Emulated_run::interrupt(uint32_t intno)
{
  uint64_t pc = _machine.reg(UC_ARM64_REG_PC);
  // A breakpoint that serve() takes needs nothing more; one it refuses goes on to the crash report
  // below.
  if (intno == Exc_breakpoint && _firmware->serve(pc))
    return;
  if (intno == psci_conduit()) {
    uint64_t function = _machine.reg(UC_ARM64_REG_X0);
    // Power-off counts as a reboot too. Other function numbers get -1 in X0 and the loader runs
    // on.
    if (function == Psci_system_reset || function == Psci_system_off)
      _machine.stop(Stop::Reboot, function);
    else
      _machine.set_reg(UC_ARM64_REG_X0, Psci_not_supported);
    return;
  }
  char const* what = intno == Exc_undefined        ? "undefined instruction"
                     : intno == Exc_prefetch_abort ? "instruction abort"
                     : intno == Exc_data_abort     ? "data abort"
                     : intno == Exc_breakpoint     ? "breakpoint"
                     : intno == Exc_hvc            ? "hypervisor call"
                                                   : "exception";
  char text[120];
  snprintf(text, sizeof(text), "the loader crashed at pc %#llx: %s (exception %u)",
           static_cast<unsigned long long>(pc), what, intno);
  _machine.stop(Stop::Crash, pc, text);
}

int Emulated_run::finish(Stop const& stop)
{
  fflush(stdout);
  // A reboot and running out of keys have statuses of their own and still get a map; the other
  // stops print their message and give Sim_error.
  switch (stop.kind) {
  case Stop::Reboot:
    return with_failure_map(Rebooted);
  case Stop::Keys_exhausted:
    fputs(Keys_ran_out_message, stderr);
    return with_failure_map(Keys_ran_out);
  case Stop::Exit_reached:
  case Stop::None:
  case Stop::Crash:
  case Stop::Harness_error:
    break;
  }
  fprintf(stderr, "bootsim: %s\n", stop.message.c_str());
  return Sim_error;
}

int Emulated_run::boot()
{
  _machine.prepare_start(_firmware->page_table(), _firmware->start_code(),
                         is_qemu_virt() ? Qemu_virt_device_gib : Rcar3_device_gib, _o.el,
                         _o.load_address + _image->entry_point(), _firmware->stack_top(),
                         _firmware->image_handle(), _firmware->system_table());
  Firmware_guard guard(_firmware->untouched(),
                       [this](uint64_t address, std::vector<uint8_t> const& bytes) {
                         _machine.write(address, bytes.data(), bytes.size());
                       });
  // run_to_kernel() is an argument and so finishes before checked() begins: the guard reads memory
  // as the run left it.
  return guard.checked(run_to_kernel(), [this](uint64_t address, uint64_t size) {
    return _machine.read(address, size);
  });
}

int Emulated_run::run_to_kernel()
{
  uint64_t call = loaded(_symbols.kernel_call);
  uint64_t halt = loaded(_symbols.halt);

  // Reaching either address ends the run as Exit_reached, so the stop's value tells the kernel
  // call from the halt.
  Stop stop = _machine.run({call, halt}, Run_limit_seconds);
  if (stop.kind != Stop::Exit_reached)
    return finish(stop);
  if (stop.value == halt) {
    fflush(stdout);
    return with_failure_map(Halted);
  }
  // The kernel call: the run ends where the kernel's first instruction would run.
  uint64_t entry = _machine.reg(UC_ARM64_REG_X0);
  // Goes on from the call itself, so that cache maintenance between it and the kernel's first
  // instruction still reaches `_caches` before the check.
  stop = _machine.run({entry}, Run_limit_seconds);
  if (stop.kind != Stop::Exit_reached)
    return finish(stop);
  fflush(stdout);
  std::string fault = board_fault_at_kernel_entry(entry);
  if (!fault.empty()) {
    fprintf(stderr, "bootsim: %s\n", fault.c_str());
    return Sim_error;
  }
  Emulated_report_source source{_machine,
                                _symbols,
                                _o.load_address,
                                *_image,
                                _o.first_node,
                                _o.nodes,
                                _o.tpm != "none" ? &_firmware->tpm : nullptr,
                                _o.skip_module_bytes};
  // The files are written before the digests are compared, so a mismatch there does not keep them
  // from being made.
  if ((!_o.report.empty() || !_o.map.empty()) &&
      !write_emulated_report(source, entry, {_o.report, _o.map, run_description(_o)}))
    return Sim_error;
  return kernel_call_status(_o, emulated_digest_mismatches(source));
}

// Passes `status` through unless a map was asked for and cannot be written, which gives Sim_error.
// The report name stays empty, so the map alone is requested.
int Emulated_run::with_failure_map(int status)
{
  if (_o.map.empty())
    return status;
  Emulated_report_source source{_machine,      _symbols, _o.load_address, *_image,
                                _o.first_node, _o.nodes, nullptr,         _o.skip_module_bytes};
  if (write_emulated_failure_map(source, _serial_log, {"", _o.map, run_description(_o)},
                                 status == Keys_ran_out))
    return status;
  return Sim_error;
}

int Emulated_run::run()
{
  try {
    // The order is fixed: attach_devices() describes the loaded image to the firmware, add_hooks()
    // needs the symbols and the mapped RAM, and boot() takes its start values from the firmware.
    load();
    attach_devices();
    add_hooks();
    int status = boot();
    // A firmware call that was not served overrides the status, since the loader's path after it
    // proves nothing about a real boot.
    if (!_firmware->harness_errors)
      return status;
    fprintf(stderr, "bootsim: the stub firmware met %u calls it does not serve\n",
            _firmware->harness_errors);
  } catch (Pe::Error const& e) {
    fprintf(stderr, "bootsim: %s: %s\n", _o.image.c_str(), e.what());
  } catch (std::exception const& e) {
    fflush(stdout);
    fprintf(stderr, "bootsim: %s\n", e.what());
  }
  return Sim_error;
}

} // namespace

int run_emulated(Sim_options const& o)
{
  if (o.platform != "rcar3" && o.platform != "qemu-virt") {
    fprintf(stderr, "bootsim: the emulated engine has the rcar3 and qemu-virt boards only\n");
    return Sim_error;
  }
  try {
    // The constructor opens the engine and can throw before run() has its own handlers in place.
    Emulated_run run(o);
    return run.run();
  } catch (std::exception const& e) {
    fprintf(stderr, "bootsim: %s\n", e.what());
  }
  return Sim_error;
}
