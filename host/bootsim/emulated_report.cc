/*
 * Turns the memory of the emulated machine into the input that the shared report code takes, and
 * writes the report and map that come of it. Symbols give link addresses, which get the load
 * address added; pointers found in memory are followed as they stand. Only the kernel's file comes
 * from the image instead. The functions at the end start from one base input and add what each
 * needs, reading memory at the moment of the call, so the machine must still hold the loader's
 * state.
 */
#include "emulated_report.h"

#include <errno.h>
#include <string.h>

#include <fstream>
#include <stdexcept>

#include "boot_picture.h"
#include "emulated_machine.h"
#include "env/host_load.h"
#include "loader_symbols.h"
#include "memory/region.h"
#include "modules/boot_modules.h"
#include "modules/image_format.h"
#include "report.h"
#include "sim_common.h"

// Region records are copied byte for byte from the board's memory into the host's type, so another
// pointer size or padding would misplace the fields; the build fails instead.
static_assert(sizeof(void*) == 8 && sizeof(Region) == 32,
              "the host's region records have the board's layout");

namespace
{

// Copies instead of casting the pointer, since a byte buffer need not be aligned for T. The caller
// provides at least sizeof(T) bytes.
template <typename T> T from_bytes(uint8_t const* bytes)
{
  T value;
  memcpy(&value, bytes, sizeof(value));
  return value;
}

class Reader
{
public:
  explicit Reader(Emulated_report_source const& s) : _s(s) {}

  template <typename T> T at(uint64_t address)
  {
    return from_bytes<T>(_s.machine.read(address, sizeof(T)).data());
  }

  // For symbols only: link address 0x1200 in a loader at 0x48000000 gives 0x48001200. Pointers
  // read from memory are run-time addresses already and must not pass through here.
  uint64_t loaded(uint64_t link_address) { return _s.load_address + link_address; }

  std::string string_at(uint64_t address)
  {
    std::string s;
    // A null address gives an empty string, and 4096 characters are the limit where no terminator
    // turns up. Going byte by byte, the loop asks for nothing behind the terminator.
    for (unsigned i = 0; address && i < 4096; ++i) {
      char c = static_cast<char>(at<uint8_t>(address + i));
      if (!c)
        break;
      s += c;
    }
    return s;
  }

  std::vector<Report_input::Region_entry> regions(uint64_t list_address)
  {
    auto list = at<Region_list>(loaded(list_address));
    std::vector<Report_input::Region_entry> out;
    // The pointers are board addresses, used as numbers and not followed on the host. With storage
    // at 0x1000 and the next free place at 0x1060, the records at 0x1000, 0x1020 and 0x1040 are
    // read; equal pointers give an empty list.
    for (uint64_t r = reinterpret_cast<uint64_t>(list._storage);
         r < reinterpret_cast<uint64_t>(list._next_free); r += sizeof(Region)) {
      auto region = at<Region>(r);
      out.push_back({region._begin, region._end, region._type,
                     string_at(reinterpret_cast<uint64_t>(region._name)), region._sub_type});
    }
    return out;
  }

  // The module table as the loader left it: the records of moved modules point to their
  // new places. Empty before the loader found it.
  std::vector<Report_input::Table_module> table()
  {
    auto header = at<uint64_t>(loaded(_s.symbols.mod_header));
    if (!header)
      return {};
    auto h = at<Modinfo_header>(header);
    std::vector<Report_input::Table_module> out;
    for (uint32_t i = 0; i < h.num_mods; ++i) {
      uint64_t record = header + h.mods_offset + uint64_t(i) * sizeof(Modinfo_module);
      auto m = at<Modinfo_module>(record);
      // Offsets inside a record count from the record itself, while mods_offset counts from the
      // header. The end stored below is exclusive.
      uint64_t start = record + static_cast<uint64_t>(m.data_offset);
      out.push_back({start, start + m.size, string_at(record + m.md5_offset),
                     string_at(record + m.name_offset), static_cast<unsigned>(m.flags & 7)});
    }
    return out;
  }

  // The kernel for node 0 as the image tool packed it: at the kernel call its final place
  // may already be free memory that "-presetmem=" has filled. The module table, with its
  // attribute blocks and strings, lies in front of the first module.
  std::vector<uint8_t> packed_kernel()
  {
    Mapped_image const& image = _s.image;
    std::vector<uint8_t> loader = image.loader_part();
    Image_info* info = find_image_info(loader.data(), loader.size());
    // Lowered to the start of the first module, so that the table's bytes stop where module
    // contents begin.
    uint64_t table_end = image.size();
    for (Mapped_image::Module_bytes const& module : image.module_bytes())
      table_end = std::min(table_end, module.range.first);
    std::vector<uint8_t> table = info && info->header_offset < table_end ? image.bytes(0, table_end)
                                                                         : std::vector<uint8_t>();
    // The table is also empty when no info was found, so the second test can use info.
    if (table.empty() || info->header_offset + sizeof(Modinfo_header) > table.size())
      throw std::runtime_error("the image carries no module table");
    auto h = from_bytes<Modinfo_header>(table.data() + info->header_offset);
    for (uint32_t i = 0; i < h.num_mods; ++i) {
      uint64_t record = info->header_offset + h.mods_offset + uint64_t(i) * sizeof(Modinfo_module);
      if (record + sizeof(Modinfo_module) > table.size())
        break;
      auto const* m = reinterpret_cast<Modinfo_module const*>(table.data() + record);
      if ((m->flags & 7) != Kernel || !Boot_modules_image_mode::nodes_match(m, 0))
        continue;
      std::vector<uint8_t> kernel =
          image.bytes(record + static_cast<uint64_t>(m->data_offset), m->size);
      if (kernel.empty())
        break;
      return kernel;
    }
    throw std::runtime_error("the image carries no kernel for node 0");
  }

private:
  Emulated_report_source const& _s;
};

} // namespace

namespace
{

Report_input lists_input(Emulated_report_source const& source, Emulated_outputs const& outputs)
{
  Reader reader(source);
  Report_input in;
  in.ram = reader.regions(source.symbols.ram_list);
  in.regions = reader.regions(source.symbols.regions_list);
  in.module_target = reader.at<uint64_t>(reader.loaded(source.symbols.module_target_address));
  in.loader_first = source.load_address;
  in.loader_size = source.image.size();
  in.module_bytes_left_out = source.module_bytes_left_out;
  in.run = outputs.run;
  return in;
}

bool write_text(std::string const& path, std::string const& text)
{
  // Cleared so that a failure is not explained by an older error. The flush brings out write
  // errors while the stream can still be asked; in the destructor they would go unnoticed.
  errno = 0;
  std::ofstream out(path);
  out << text;
  out.flush();
  if (out)
    return true;
  cannot_write(path, errno);
  return false;
}

bool write_map_file(Boot_picture const& picture, std::string const& path)
{
  errno = 0;
  if (write_map(picture, path))
    return true;
  cannot_write(path, errno);
  return false;
}

} // namespace

bool write_emulated_report(Emulated_report_source const& source, uint64_t kernel_entry,
                           Emulated_outputs const& outputs)
{
  Reader reader(source);
  Report_input in = lists_input(source, outputs);
  in.read = [&](uint64_t address, uint64_t size) { return source.machine.read(address, size); };
  in.kernel_entry = kernel_entry;
  in.first_node = source.first_node;
  in.num_nodes = source.num_nodes;
  // Throws when the image has no usable kernel, which happens before either output file is opened.
  in.kernel_file = reader.packed_kernel();
  in.table = reader.table();
  in.measurements = source.measurements;
  Boot_picture picture;
  std::string report = make_report(in, outputs.map.empty() ? nullptr : &picture);
  // The map goes first: when it fails, the report is not written either.
  if (!outputs.map.empty() && !write_map_file(picture, outputs.map))
    return false;
  return outputs.report.empty() || write_text(outputs.report, report);
}

std::vector<std::string> emulated_digest_mismatches(Emulated_report_source const& source)
{
  Reader reader(source);
  Report_input in = lists_input(source, {});
  in.read = [&](uint64_t address, uint64_t size) { return source.machine.read(address, size); };
  in.table = reader.table();
  return digest_mismatches(in);
}

bool write_emulated_failure_map(Emulated_report_source const& source, std::string const& log,
                                Emulated_outputs const& outputs, bool waiting)
{
  Reader reader(source);
  // The kernel was not reached, so its entry and file stay unset. The map's path is used without a
  // test for empty.
  Report_input in = lists_input(source, outputs);
  in.read = [&](uint64_t address, uint64_t size) { return source.machine.read(address, size); };
  in.table = reader.table();
  Boot_picture picture;
  picture_lists(in, picture);
  picture_table_modules(in, picture);
  read_failure(log, picture, waiting);
  return write_map_file(picture, outputs.map);
}
