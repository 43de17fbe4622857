#include "pcr.h"

#include <ostream>

#include "image_reader.h"
#include "json_writer.h"
#include "measurements_json.h"
#include "modules/image_format.h"

namespace Bootimage
{

namespace
{

// The loader's event type and PCRs, and how much of a module's name its texts carry.
constexpr uint32_t Ev_ipl = 0xd;
constexpr uint32_t Command_line_pcr = 8;
constexpr uint32_t Module_pcr = 9;
constexpr size_t Name_limit = 128;

// The kernel, the root pager and the root task first, then the others, each in table order:
// the order of the module information block.
std::vector<Listed_module const*> block_order(Image_contents const& contents)
{
  std::vector<Listed_module const*> out;
  for (bool root : {true, false})
    for (Listed_module const& m : contents.modules)
      if ((m.type >= Kernel && m.type <= Roottask) == root)
        out.push_back(&m);
  return out;
}

std::string name_of(std::string const& cmdline)
{
  return cmdline.substr(0, std::min(cmdline.find(' '), Name_limit));
}

void extend_text(Pcr_log& log, uint32_t pcr, std::string const& text, std::string const& data)
{
  log.extend(pcr, Ev_ipl, text, reinterpret_cast<uint8_t const*>(data.data()), data.size());
}

void print_text(Pcr_log const& log, std::ostream& out)
{
  for (Pcr_bank const& b : log.active())
    for (uint32_t pcr : {Command_line_pcr, Module_pcr})
      out << b.name << " PCR " << pcr << ": " << hex_bytes(log.pcr(b.name, pcr)) << "\n";
  out << "events:\n";
  for (Pcr_log::Event const& e : log.events())
    out << "  PCR " << e.pcr << "  " << e.size << " bytes  " << e.text << "\n";
}

} // namespace

Pcr_log predict_measurements(Loaded_image const& image, Image_contents const& contents,
                             uint32_t banks)
{
  Pcr_log log(banks);
  std::vector<Listed_module const*> order = block_order(contents);
  extend_text(log, Command_line_pcr, "loader command line", contents.loader_cmdline);
  for (size_t i = 0; i < order.size(); ++i)
    extend_text(log, Command_line_pcr,
                "command line of module " + std::to_string(i) + " " + name_of(order[i]->cmdline),
                order[i]->cmdline);
  for (size_t i = 0; i < order.size(); ++i) {
    Listed_module const& m = *order[i];
    log.extend(Module_pcr, Ev_ipl, "module " + std::to_string(i) + " " + name_of(m.cmdline), m.size,
               [&](std::function<void(uint8_t const*, size_t)> const& take) {
                 image.stream(m.offset, m.size, take);
               });
  }
  return log;
}

void print_measurements(Pcr_log const& log, std::string const& image, bool json, std::ostream& out)
{
  if (!json)
    return print_text(log, out);
  Schema::Writer writer("pcr");
  writer.key("image").text(image);
  write_measurements(writer, log);
  out << writer.finish();
}

} // namespace Bootimage
