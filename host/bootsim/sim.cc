#include "sim.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

#include "base/options.h"
#include "boards/qemu_virt/platform_qemu_virt.h"
#include "boards/rcar3/platform_rcar3.h"
#include "boot/build_info.h"
#include "boot/entry.h"
#include "boot/startup.h"
#include "boot_picture.h"
#include "efi/firmware_pieces.h"
#include "env/host_cpu.h"
#include "env/host_efi.h"
#include "env/host_load.h"
#include "env/host_pl011.h"
#include "env/host_prr.h"
#include "env/host_ram.h"
#include "env/host_scif.h"
#include "env/host_stop.h"
#include "env/loader_identity_reader.h"
#include "env/pe_image.h"
#include "memory/region.h"
#include "modules/image_info.h"
#include "platform/platform_arm.h"
#include "report.h"
#include "sim_common.h"

namespace
{

// Polls of the serial port without a byte sent in between that count as waiting for a key.
constexpr unsigned long Idle_polls = 100000;

// The simulated boards number their nodes as bootsim is told; the loader runs on the first.
template <typename Base> class Sim_platform : public Base
{
public:
  uint32_t num_nodes() override { return nodes; }
  uint32_t first_node() override { return first; }
  uint32_t current_node() override { return first; }
  uint32_t nodes = 1;
  uint32_t first = 0;
};

Sim_platform<Platform_rcar3> sim_rcar3;
Sim_platform<Platform_qemu_virt> sim_qemu_virt;

bool map_ram(Sim_options const& o, std::string const& cmdline)
{
  std::vector<Host_ram::Range> ram = ram_of(o, cmdline);
  size_t board = ram_of(o, "").size();
  for (size_t i = 0; i < ram.size(); ++i) {
    if (i >= board)
      fprintf(stderr, "bootsim: mapping RAM [%#llx, %#llx] that -mem= defines\n",
              static_cast<unsigned long long>(ram[i].first),
              static_cast<unsigned long long>(ram[i].last));
    if (!Host_ram::map(ram[i]))
      return false;
  }
  return true;
}

// The serial output as the board sent it, for the map of a failed boot.
std::string serial_log;
// The bytes the firmware placed at the load address, for the map.
uint64_t loaded_size = 0;

void serial_out(char c)
{
  fputc(c, stdout);
  serial_log += c;
}

std::vector<Report_input::Region_entry> entries_of(Region_list const& list)
{
  std::vector<Report_input::Region_entry> out;
  for (Region const* r = list.begin(); r != list.end(); ++r)
    out.push_back({r->begin(), r->end(), r->_type, r->name() ? r->name() : "", r->sub_type()});
  return out;
}

// The module table as the loader left it: the records of moved modules point to their new
// places. Empty before the loader found it.
std::vector<Report_input::Table_module> table_modules()
{
  std::vector<Report_input::Table_module> table;
  if (!mod_header)
    return table;
  uint64_t record = reinterpret_cast<uint64_t>(mod_header) + mod_header->mods_offset;
  for (uint32_t i = 0; i < mod_header->num_mods; ++i, record += sizeof(Modinfo_module)) {
    Modinfo_module const* m = reinterpret_cast<Modinfo_module const*>(record);
    uint64_t start = record + m->data_offset;
    table.push_back({start, start + m->size, reinterpret_cast<char const*>(record + m->md5_offset),
                     reinterpret_cast<char const*>(record + m->name_offset),
                     static_cast<unsigned>(m->flags & 7)});
  }
  return table;
}

std::vector<uint8_t> memory_bytes(uint64_t address, uint64_t size)
{
  uint8_t const* p = reinterpret_cast<uint8_t const*>(address);
  return std::vector<uint8_t>(p, p + size);
}

// What the loader's lists, its module table and the firmware's placement say, with or
// without a boot.
Report_input lists_input(Sim_options const& o)
{
  Report_input in;
  in.read = memory_bytes;
  in.table = table_modules();
  in.ram = entries_of(ram_list);
  in.regions = entries_of(regions_list);
  in.module_target = module_target_address;
  in.loader_first = o.load_address;
  in.loader_size = loaded_size;
  in.run = run_description(o);
  in.module_bytes_left_out = o.skip_module_bytes;
  return in;
}

// A module's bytes as the image tool packed them: at the kernel call its final place may
// already be free memory that "-presetmem=" has filled.
std::vector<uint8_t> packed_module(Sim_options const& o, Mapped_image const& image, int index)
{
  uint64_t record = reinterpret_cast<uint64_t>(module_record(index)) - o.load_address;
  std::vector<uint8_t> bytes = image.bytes(record, sizeof(Modinfo_module));
  if (bytes.empty())
    return {};
  Modinfo_module m;
  memcpy(&m, bytes.data(), sizeof(m));
  return image.bytes(record + m.data_offset, m.size);
}

bool write_report(Sim_options const& o, Mapped_image const& image, Host_firmware const& fw,
                  uint64_t kernel_entry)
{
  Report_input in = lists_input(o);
  if (o.tpm != "none")
    in.measurements = &fw.tpm;
  in.kernel_entry = kernel_entry;
  in.first_node = plat->first_node();
  in.num_nodes = plat->num_nodes();
  Boot_modules_image_mode* mods = plat->modules();
  in.kernel_file = packed_module(o, image, mods->find_module(Kernel, 0));
  Boot_picture picture;
  std::string report = make_report(in, o.map.empty() ? nullptr : &picture);
  errno = 0;
  if (!o.map.empty() && !write_map(picture, o.map)) {
    cannot_write(o.map, errno);
    return false;
  }
  if (o.report.empty())
    return true;
  errno = 0;
  std::ofstream out(o.report);
  out << report;
  out.flush();
  if (out)
    return true;
  cannot_write(o.report, errno);
  return false;
}

// What the kernel receives that the loader wrote: every used region but the firmware's, and
// the free RAM that "-presetmem=" filled, as the log names it.
std::vector<Host_ram::Range> handed_over()
{
  std::vector<Host_ram::Range> out;
  for (Region const* r = regions_list.begin(); r != regions_list.end(); ++r)
    if (r->name() != firmware_region_name)
      out.push_back({r->begin(), r->end()});
  char const* const preset = "Presetting memory ";
  for (size_t at = serial_log.find(preset); at != std::string::npos;
       at = serial_log.find(preset, at + 1)) {
    unsigned long long first, last;
    if (sscanf(serial_log.c_str() + at, "Presetting memory %llx - %llx", &first, &last) == 2)
      out.push_back({first, last});
  }
  return out;
}

// What the board would do differently from the host at the kernel call: stale lines of
// what the loader wrote, or the firmware's watchdog still counting.
bool board_faults_at_kernel_call(Host_firmware const& fw)
{
  std::string fault = Host_cpu::coherence_fault(handed_over());
  if (!fault.empty()) {
    fprintf(stderr, "bootsim: at the kernel call %s\n", fault.c_str());
    return true;
  }
  if (fw.watchdog_seconds) {
    fprintf(stderr,
            "bootsim: the kernel is called with the firmware's watchdog armed: the board "
            "resets %llu seconds after the loader started\n",
            static_cast<unsigned long long>(fw.watchdog_seconds));
    return true;
  }
  return false;
}

// The map of a boot that ended before the kernel: the lists as the loader left them.
int with_failure_map(Sim_options const& o, int status)
{
  if (o.map.empty())
    return status;
  Boot_picture picture;
  Report_input in = lists_input(o);
  picture_lists(in, picture);
  picture_table_modules(in, picture);
  read_failure(serial_log, picture, status == Keys_ran_out);
  errno = 0;
  if (write_map(picture, o.map))
    return status;
  cannot_write(o.map, errno);
  return Sim_error;
}

struct Acpi_tables {
  uint8_t rsdp_20[36] = "RSD PTR ";
  uint8_t rsdp_10[20] = "RSD PTR ";
};

void offer_acpi(Host_firmware& fw, std::string const& which, Acpi_tables& tables)
{
  EFI_GUID acpi_20 = ACPI_20_TABLE_GUID, acpi_10 = ACPI_TABLE_GUID;
  if (which == "2")
    fw.add_configuration_table(acpi_20, tables.rsdp_20);
  if (which != "none")
    fw.add_configuration_table(acpi_10, tables.rsdp_10);
}

Platform_arm* choose_platform(Sim_options const& o)
{
  if (o.platform == "rcar3") {
    sim_rcar3.nodes = o.nodes;
    sim_rcar3.first = o.first_node;
    return &sim_rcar3;
  }
  if (o.platform == "qemu-virt") {
    sim_qemu_virt.nodes = o.nodes;
    sim_qemu_virt.first = o.first_node;
    return &sim_qemu_virt;
  }
  return nullptr;
}

// The layout's pieces in the host's RAM, but for one the user loaded the image over.
std::vector<Host_ram::Range> guarded(Firmware_layout::Layout const& layout, Host_ram::Range image)
{
  std::vector<Host_ram::Range> out;
  for (Firmware_layout::Piece const& p : layout.pieces)
    if (Host_ram::is_mapped({p.first, p.last}) && (p.last < image.first || p.first > image.last))
      out.push_back({p.first, p.last});
  return out;
}

int boot(Sim_options const& o, Mapped_image const& image, Host_firmware& fw)
{
  try {
    efi_main(reinterpret_cast<EFI_HANDLE>(0x1000), fw.system_table());
  } catch (Host_stop const& stop) {
    fflush(stdout);
    switch (stop.reason) {
    case Host_stop::Kernel_call:
      // Firmware that maps free RAM execute-never faults a kernel the loader did not claim.
      if (fw.memory_map.is_free(stop.value & ~0xfffull, stop.value | 0xfff)) {
        fprintf(stderr,
                "bootsim: the kernel is entered at %#llx, in RAM the firmware still lists as "
                "free\n",
                static_cast<unsigned long long>(stop.value));
        return Sim_error;
      }
      if (board_faults_at_kernel_call(fw))
        return Sim_error;
      if ((!o.report.empty() || !o.map.empty()) && !write_report(o, image, fw, stop.value))
        return Sim_error;
      return kernel_call_status(o, digest_mismatches(lists_input(o)));
    case Host_stop::Reboot:
      return with_failure_map(o, Rebooted);
    case Host_stop::Halt:
      return with_failure_map(o, Halted);
    case Host_stop::Keys_exhausted:
      fputs(Keys_ran_out_message, stderr);
      return with_failure_map(o, Keys_ran_out);
    }
  }
  fprintf(stderr, "bootsim: the entry function returned\n");
  return Sim_error;
}

} // namespace

// The host engine runs the core it was built with, whatever loader the image holds. Builds
// are told apart by their number: the date is the configuration's, which differs between
// the EFI builds and the host build of one source tree.
void warn_unless_own_build(Sim_options const& o, Mapped_image const& image)
{
  std::string own = "#" + std::string(build_number) + " " + build_date + ", " + build_compiler;
  std::optional<Loader_identity_info> identity;
  try {
    identity = image_identity(image);
  } catch (Pe::Error const& e) {
    fprintf(stderr, "bootsim: warning: %s; the host engine runs build %s\n", e.what(), own.c_str());
    return;
  }
  if (!identity) {
    fprintf(stderr,
            "bootsim: warning: the image's loader carries no identity record; the host "
            "engine runs build %s\n",
            own.c_str());
    return;
  }
  if (identity->build_number != build_number)
    fprintf(stderr,
            "bootsim: warning: the image holds loader build %s; the host engine runs build %s "
            "instead\n",
            identity->build_line().c_str(), own.c_str());
  if (o.platform != "none" && identity->platform != o.platform)
    fprintf(stderr,
            "bootsim: warning: the image holds the loader for %s; the host engine runs its own "
            "%s platform instead\n",
            identity->platform.c_str(), o.platform.c_str());
}

// The image as the firmware loads it, refused before anything is copied when the RAM
// from the load address on cannot hold it.
bool load_image(Sim_options const& o, Mapped_image const& image)
{
  std::string cmdline = image.loader_cmdline();
  std::vector<Host_ram::Range> ram = ram_of(o, cmdline);
  if (Host_ram::first_uncovered(ram, {o.load_address, o.load_address + image.size() - 1})) {
    fprintf(stderr,
            "bootsim: load address %#llx does not leave room for the image (%llu bytes) in RAM\n",
            static_cast<unsigned long long>(o.load_address),
            static_cast<unsigned long long>(image.size()));
    return false;
  }
  if (!map_ram(o, cmdline))
    return false;
  image.place(
      [&](uint64_t address, uint8_t const* bytes, uint64_t size) {
        memcpy(reinterpret_cast<uint8_t*>(o.load_address + address), bytes, size);
      },
      left_out(o, image));
  host_adopt_image(o.load_address, image.size());
  return true;
}

int run_simulation(Sim_options const& o)
{
  std::unique_ptr<Mapped_image> image;
  Host_firmware fw;
  Firmware_layout::Layout layout = firmware_layout_of(o);
  Host_ram::Range image_range{};
  try {
    image = std::make_unique<Mapped_image>(o.image);
    warn_unless_own_build(o, *image);
    if (!load_image(o, *image))
      return Sim_error;
    loaded_size = image->size();
    image_range = {o.load_address, o.load_address + image->size() - 1};
    fw.memory_map =
        Firmware_layout::Memory_map(ram_of(o, image->loader_cmdline()), layout, image_range);
  } catch (Pe::Error const& e) {
    fprintf(stderr, "bootsim: %s: %s\n", o.image.c_str(), e.what());
    return Sim_error;
  }

  Host_cpu::reset();
  Host_cpu::set_exception_level(o.el);
  Firmware_guard guard(guarded(layout, image_range),
                       [](uint64_t address, std::vector<uint8_t> const& bytes) {
                         memcpy(reinterpret_cast<void*>(address), bytes.data(), bytes.size());
                       });
  fw.on_console = firmware_console;
  Acpi_tables tables;
  offer_acpi(fw, o.acpi, tables);
  if (o.tpm != "none")
    fw.offer_tpm(pcr_bank_bits(o.tpm));

  Host_scif scif;
  Host_prr prr(o.prr);
  Host_pl011 pl011;
  scif.on_transmit = serial_out;
  pl011.on_transmit = serial_out;
  scif.queue_input(o.keys);
  pl011.queue_input(o.keys);
  scif.stop_when_idle(Idle_polls);
  pl011.stop_when_idle(Idle_polls);
  hand_over_serial(scif, o);
  hand_over_serial(pl011);
  for (char c : o.keys)
    fw.queue_key(static_cast<unsigned char>(c));
  fw.stop_when_idle = Idle_polls;

  platform_list[0] = choose_platform(o);
  return guard.checked(boot(o, *image, fw), memory_bytes);
}
