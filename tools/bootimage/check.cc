/*
 * Decides for each product whether a packed image boots there, by running the simulator and
 * reading what it leaves behind. check_image loads the image once, lists the products and settles
 * those the file alone decides; for the others check_product turns bootsim's exit status, log and
 * report into a Verdict. read_boot_log finds the step a failed boot had reached, read_report the
 * addresses and free RAM of a boot that called the kernel. Findings about the table and the
 * digests are added after the boots, and print_verdicts and check_status then only read the list.
 */
#include "check.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>

#include "bootimage.h"
#include "env/board_ram.h"
#include "env/firmware_layout.h"
#include "env/loader_identity_reader.h"
#include "env/pe_image.h"
#include "image_reader.h"
#include "json_reader.h"
#include "output_file.h"
#include "process.h"

namespace Bootimage
{

namespace
{

// Far more than any boot waits for ("-wait" and the reboot prompt take one each), so a
// run never stops for want of a key.
std::string const Keys(64, 'x');
constexpr unsigned Sim_timeout_seconds = 120;
constexpr char const* Reboot_prompt = "\x1b[1mKey press reboots...";

// Exit statuses of bootsim that say how the boot ended; check_product takes any other as a failure
// of the simulator itself.
enum Sim_exit { Kernel_called = 0, Halted = 3, Keys_ran_out = 4, Rebooted = 5 };

// `digits` is the least number of digits, filled up with zeros: hex(0x1f, 4) gives 0x001f. The
// buffer has room for all 16 digits of a 64-bit value.
std::string hex(uint64_t value, int digits = 0)
{
  char text[24];
  snprintf(text, sizeof(text), "0x%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

// Only bits 8 to 15 select the product, so values that differ elsewhere share a name. With no
// match, 0x1234 gives "product 0x12".
std::string rcar3_product_name(uint32_t prr)
{
  for (Rcar3_product const& p : Rcar3_products)
    if (((p.prr >> 8) & 0xff) == ((prr >> 8) & 0xff))
      return p.name;
  return "product " + hex((prr >> 8) & 0xff, 2);
}

std::vector<std::string> lines_of(std::string const& text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The console ends lines with "\r\n", and getline leaves the carriage return in place.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
      line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool starts_with(std::string const& text, std::string const& prefix)
{
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The R-Car platform's complaint about the product register: the boot goes on with the
// first two banks, as if warned.
constexpr char const* Unknown_product = "Configured for R-Car Gen3 but found unknown product";

bool is_warning(std::string const& line)
{
  // Leading blanks are skipped, so an indented warning counts too, and is_progress has to leave it
  // out.
  size_t text = line.find_first_not_of(' ');
  return text != std::string::npos &&
         (line.compare(text, 8, "WARNING:") == 0 || line.compare(text, 8, "Warning:") == 0 ||
          starts_with(line.substr(text), Unknown_product));
}

// Lines of the main line's progress begin with two blanks; the overlap report uses the
// same indentation but belongs to the failure it reports.
bool is_progress(std::string const& line)
{
  // Exactly two blanks: the third character must not be one, which keeps out the deeper lines of a
  // region dump.
  return line.size() > 2 && starts_with(line, "  ") && line[2] != ' ' && !is_warning(line) &&
         !starts_with(line, "  New region for list") && !starts_with(line, "  overlaps with:");
}

// Matches the heading and the entries of a region list, which read_boot_log leaves out of the
// failure message.
bool is_region_dump(std::string const& line)
{
  return starts_with(line, "Regions of list '") || starts_with(line, "    [");
}

struct Step_name {
  char const* prefix;
  char const* step;
  bool names_module; // the rest of the line names the module
};

// What the loader does after each kind of progress line, up to the next one.
constexpr Step_name Steps[] = {
    {"  Build:", "platform set-up", false},
    {"  Found ", "RAM set-up", false},
    {"  RAM: ", "RAM set-up", false},
    {"  Limiting ", "RAM set-up", false},
    {"  Dropping ", "RAM set-up", false},
    {"  Total RAM:", "reserving the loader and its modules, and finding the kernel", false},
    {"  Scanning ", "registering the ELF image ", true},
    {"  Moving up to ", "moving the modules", false},
    {"  moving module ", "moving the modules", false},
    {"  Loading ", "loading the ELF image ", true},
    {"  found ", "filling the kernel info page and kernel options page", false},
    {"  Pager0 config", "filling the kernel info page", false},
    {"  Roottask config", "filling the kernel info page", false},
    {"  Starting kernel ", "calling the kernel", false},
};

std::string step_after(std::string const& progress)
{
  if (progress.empty())
    return "start-up, before the first progress line";
  // The first matching prefix decides. "  Scanning kernel (offset 0x10)" gives "registering the
  // ELF image kernel"; without " (offset" the whole rest of the line is taken as the name.
  for (Step_name const& s : Steps) {
    if (!starts_with(progress, s.prefix))
      continue;
    std::string step = s.step;
    if (s.names_module) {
      std::string rest = progress.substr(strlen(s.prefix));
      step += rest.substr(0, rest.find(" (offset"));
    }
    return step;
  }
  return "after the last progress line";
}

void make_directory(std::string const& path)
{
  // An existing folder is accepted. Only the last part of the path is created, so its parents must
  // exist.
  if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
    throw Error("cannot create the map folder '" + path + "': " + strerror(errno));
}

std::string find_bootsim(Check_options const& options)
{
  if (!options.bootsim.empty())
    return options.bootsim;
  char self[4096];
  // readlink does not end the text with a zero, so the path is built from the length it returns.
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n > 0) {
    std::string path(self, size_t(n));
    std::string beside = path.substr(0, path.rfind('/') + 1) + "bootsim";
    if (access(beside.c_str(), X_OK) == 0)
      return beside;
  }
  throw Error("bootsim was not found beside bootimage; name it with --bootsim PATH");
}

// The simulator's standard error holds the firmware console, marked line by line, its
// warnings and its own complaints.
void split_sim_errors(std::string const& err, std::string* firmware, std::string* own,
                      std::vector<std::string>* warnings)
{
  static std::string const mark = "[firmware] ";
  static std::string const warning = "bootsim: warning: ";
  // Marked lines lose their mark and read like a log again; what is left over is joined with "; "
  // into one text, which can become Verdict::problem.
  for (std::string const& line : lines_of(err)) {
    if (starts_with(line, mark))
      *firmware += line.substr(mark.size()) + "\n";
    else if (starts_with(line, warning))
      warnings->push_back("bootsim: " + line.substr(warning.size()));
    else if (!line.empty())
      *own += (own->empty() ? "" : "; ") + line;
  }
}

std::string read_text(std::string const& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Both units round down: 1572864 gives "1572864 bytes, 1 MiB".
std::string size_text(uint64_t bytes)
{
  std::string text = std::to_string(bytes) + " bytes, ";
  if (bytes >= 1 << 20)
    return text + std::to_string(bytes >> 20) + " MiB";
  return text + std::to_string(bytes >> 10) + " KiB";
}

// What the file's headers and loader tell before any boot.
struct Image_facts {
  std::optional<Loader_identity_info> identity; // none: the simulator finds out
  uint64_t memory_size = 0;                     // SizeOfImage: what the firmware loads
  uint64_t alignment = 0;                       // of the sections
};

// A file whose PE headers cannot be read ends the check with an Error, while an unreadable
// identity only leaves `identity` empty. check_image then falls back to "rcar3", and
// decided_without_boot passes over its platform test.
Image_facts facts_of(Loaded_image const& image)
{
  Image_facts f;
  f.memory_size = image.size();
  try {
    f.alignment = Pe::read_layout(image.headers()).optional.section_alignment;
  } catch (Pe::Error const& e) {
    throw Error(e.what());
  }
  try {
    f.identity = loader_identity(image);
  } catch (Pe::Error const&) {
    // The simulator names the damage: it cannot run the loader either.
  }
  return f;
}

} // namespace

std::vector<std::string> file_warnings(Image_contents const& contents)
{
  std::vector<std::string> warnings = table_findings(contents);
  for (Listed_module const& m : contents.modules)
    if (!digest_matches(m))
      warnings.push_back("module '" + m.name + "' does not match its digest in the module table");
  return warnings;
}

namespace
{

// The firmware's memory as the simulator takes it for the product.
Firmware_layout::Layout firmware_of(Product const& product, Check_options const& options)
{
  std::string name =
      options.firmware.empty() ? Firmware_layout::default_name(product.platform) : options.firmware;
  // A layout name that the parser refuses is a mistake in the call, so it becomes a Usage_error
  // and not a plain Error.
  try {
    return Firmware_layout::parse(product.platform, name);
  } catch (std::invalid_argument const& e) {
    throw Usage_error(std::string("--firmware: ") + e.what());
  }
}

uint64_t largest_bank(Product const& product, Check_options const& options)
{
  uint64_t largest = 0;
  // A bank's last address is inclusive, hence the + 1. A product without a register value asks for
  // its banks with 0.
  for (Host_ram::Range const& bank :
       board_ram(product.platform, product.prr.value_or(0), firmware_of(product, options).ram_last))
    largest = std::max(largest, bank.last - bank.first + 1);
  return largest;
}

// A verdict the file decides alone: the loader built for another platform, an image that
// no bank can take, or one for which the product's firmware finds no place.
bool decided_without_boot(Image_facts const& facts, Check_options const& options, Verdict& v)
{
  if (facts.identity && facts.identity->platform != v.product.platform) {
    v.outcome = Outcome::Not_bootable;
    v.step = "platform set-up";
    v.reason = "the image holds the loader built for " + facts.identity->platform +
               ", which does not run on " + v.product.platform;
    return true;
  }
  // The largest bank is tried first, since an image that exceeds it fits nowhere; the placement
  // test below looks at the first bank only.
  uint64_t bank = largest_bank(v.product, options);
  if (facts.memory_size > bank) {
    v.outcome = Outcome::Not_bootable;
    v.step = "loading the image";
    v.reason = "the image (" + size_text(facts.memory_size) +
               " in memory) is larger than any RAM bank (the largest holds " + size_text(bank) +
               ")";
    return true;
  }
  Firmware_layout::Layout firmware = firmware_of(v.product, options);
  std::vector<Host_ram::Range> ram =
      board_ram(v.product.platform, v.product.prr.value_or(0), firmware.ram_last);
  // A load address given by the caller replaces the firmware's choice, so no place is searched for
  // then.
  if (!options.load_address &&
      !Firmware_layout::load_address(firmware, ram.front(), facts.memory_size, facts.alignment)) {
    v.outcome = Outcome::Not_bootable;
    v.step = "loading the image";
    v.reason = "the image (" + size_text(facts.memory_size) + " in memory) does not fit into " +
               "the first RAM bank beside the firmware (" + firmware.name +
               "), where it loads images";
    return true;
  }
  return false;
}

// The simulator's report and the capture of what it prints lie in TMPDIR; a simulator that
// can write none of them fails with nothing said.
bool no_room_in_temporary_directory(std::string const& report)
{
  // An unknown amount of room does not count as none.
  std::optional<uint64_t> room = room_for(report);
  return room && *room == 0;
}

// Runs one simulated boot and sorts its end. The addresses are filled in when the kernel was
// called, `step` and `message` when the loader gave up, and `problem` when the run allows no
// judgement. The outcome is assigned only in the first two cases; otherwise it stays as Verdict
// sets it.
Verdict check_product(std::string const& bootsim, std::string const& image, Product const& product,
                      Check_options const& options)
{
  Verdict v;
  v.product = product;
  Temporary_file report_file("bootimage-report");
  std::string const& report = report_file.path();
  // The verdict does not depend on the bytes of modules the loader only moves; the digests
  // are checked from the file. So the simulated board holds one copy of the set, not two.
  std::vector<std::string> argv = {
      bootsim, image,      "--platform",   product.platform,     "--keys", Keys, "--report",
      report,  "--engine", options.engine, "--skip-module-bytes"};
  if (product.prr)
    argv.insert(argv.end(), {"--prr", hex(*product.prr)});
  if (options.load_address)
    argv.insert(argv.end(), {"--load-address", hex(*options.load_address)});
  if (!options.firmware.empty())
    argv.insert(argv.end(), {"--firmware", options.firmware});
  if (!options.map_dir.empty()) {
    std::string file = product.name;
    // The map is named after the product, with blanks replaced: "a b" gives "a-b.svg".
    std::replace(file.begin(), file.end(), ' ', '-');
    v.map = options.map_dir + "/" + file + ".svg";
    argv.insert(argv.end(), {"--map", v.map});
  }
  if (!options.firmware.empty())
    argv.insert(argv.end(), {"--firmware", options.firmware});
  Process_result r = run_process(argv, Sim_timeout_seconds);
  std::string report_text = read_text(report);

  std::string firmware, own;
  split_sim_errors(r.err, &firmware, &own, &v.warnings);
  // The firmware's text goes in front, so that a progress line of the loader, coming later,
  // decides the step.
  Log_reading log = read_boot_log(firmware + r.out);
  v.warnings.insert(v.warnings.end(), log.warnings.begin(), log.warnings.end());
  // `status` is looked at only for a run that started and ended in time. A full TMPDIR is
  // considered only when the status names no known end of the boot.
  if (!r.started) {
    v.problem = "cannot run " + bootsim + ": " + r.err;
  } else if (r.timed_out) {
    v.problem =
        "the simulated boot did not end within " + std::to_string(Sim_timeout_seconds) + " seconds";
  } else if (r.status == Kernel_called) {
    try {
      read_report(report_text, v);
      // Set after the report has been read, so a report that throws leaves a problem and not a
      // Bootable verdict.
      v.outcome = Outcome::Bootable;
    } catch (Error const& e) {
      v.problem = std::string("the simulator's report cannot be read: ") + e.what();
    }
  } else if (r.status == Rebooted || r.status == Halted) {
    v.outcome = Outcome::Not_bootable;
    v.message = log.message;
    v.step = log.step;
    v.last_progress_line = log.last_progress_line;
  } else if (r.status == Keys_ran_out) {
    v.problem = "the loader waited for more key presses than the check gives";
  } else if (no_room_in_temporary_directory(report)) {
    v.problem = "TMPDIR '" + directory_of(report) +
                "' is full: the simulator's report and what it prints cannot be written there";
  } else {
    v.problem = own.empty() ? "bootsim failed with status " + std::to_string(r.status) : own;
  }
  return v;
}

// Bytes of [begin, end] (inclusive) not covered by any of the used ranges.
uint64_t free_bytes(uint64_t begin, uint64_t end,
                    std::vector<std::pair<uint64_t, uint64_t>> const& used)
{
  // `at` is the first byte not yet accounted for. `used` must be sorted by its beginnings;
  // overlaps are then counted once. For [0, 99] with {10, 19} and {15, 29}, the first range adds
  // 10 and moves `at` to 20, the second moves it to 30, and the end adds 70: 80 bytes.
  uint64_t free = 0, at = begin;
  bool done = false;
  for (auto const& [b, e] : used) {
    if (done || e < at || b > end)
      continue;
    if (b > at)
      free += b - at;
    // A range that reaches the end finishes the count without computing e + 1, which would wrap to
    // 0 at the highest address.
    if (e >= end)
      done = true;
    else
      at = std::max(at, e + 1);
  }
  return done ? free : free + (end - at + 1);
}

// The loader boots modules whatever their bytes; a build that must not ship such an image
// asks for --strict.
void fail_strictly(Verdict& v, std::vector<std::string> const& file_warnings)
{
  v.outcome = Outcome::Not_bootable;
  v.step = "checking the table and the modules' digests (--strict)";
  v.reason = file_warnings.size() == 1 ? file_warnings.front()
                                       : std::to_string(file_warnings.size()) +
                                             " findings in the table and the modules' digests";
  // What the boot printed belongs to another step than the one named here, so print_verdicts must
  // not show it beside this reason.
  v.message.clear();
  v.last_progress_line.clear();
}

std::string product_label(Product const& p)
{
  std::string label = p.name + " (" + p.platform;
  if (p.prr)
    label += ", prr " + hex(*p.prr, 8);
  return label + ")";
}

} // namespace

char const* outcome_text(Outcome o)
{
  switch (o) {
  case Outcome::Bootable:
    return "BOOTABLE";
  case Outcome::Not_bootable:
    return "NOT BOOTABLE";
  case Outcome::No_verdict:
    break;
  }
  return "NO VERDICT";
}

// The platform is the one in the options, else rcar3 when register values are given, else the
// image's own. Given register values replace the product table; qemu-virt yields a single product
// without one and refuses them.
std::vector<Product> products_of(Check_options const& options, std::string const& image_platform)
{
  std::string platform = options.platform;
  if (platform.empty())
    platform = options.prrs.empty() ? image_platform : "rcar3";
  std::vector<Product> products;
  if (platform == "qemu-virt") {
    if (!options.prrs.empty())
      throw Error("--prr applies to the rcar3 platform only");
    products.push_back({"qemu-virt", "qemu-virt", std::nullopt});
  } else if (platform == "rcar3") {
    if (options.prrs.empty())
      for (Rcar3_product const& p : Rcar3_products)
        products.push_back({p.name, "rcar3", p.prr});
    for (uint32_t prr : options.prrs)
      products.push_back({rcar3_product_name(prr), "rcar3", prr});
  } else {
    throw Error("unknown platform '" + platform + "' (rcar3 or qemu-virt)");
  }
  return products;
}

// Keeps as the message only what follows the last progress line. "  Loading kernel" and then "No
// room" give the step "loading the ELF image kernel" and the message "No room"; a further progress
// line would drop that message again, while warnings are collected throughout.
Log_reading read_boot_log(std::string const& log)
{
  Log_reading r;
  size_t prompt = log.find(Reboot_prompt);
  // Without a prompt `prompt` is npos and the whole log is taken.
  std::string before = log.substr(0, prompt);
  for (std::string const& line : lines_of(before)) {
    if (is_warning(line)) {
      r.warnings.push_back(line.substr(line.find_first_not_of(' ')));
    } else if (is_progress(line)) {
      // A RAM report behind a failure message is part of the failure, not progress.
      if (!r.message.empty() && starts_with(line, "  RAM: "))
        continue;
      r.last_progress_line = line.substr(2);
      r.step = step_after(line);
      r.message.clear();
    } else if (!line.empty() && !is_region_dump(line)) {
      r.message.push_back(line);
    }
  }
  if (r.step.empty())
    r.step = step_after("");
  return r;
}

// Takes the verdict's numbers from the simulator's JSON. Free RAM is each bank less the regions in
// it; the module area runs from the lowest first byte to the highest last byte, gaps included.
void read_report(std::string const& report_json, Verdict& v)
{
  Json_value report = parse_json(report_json);
  v.kernel_entry = report["kernel_entry"].as_u64();

  std::vector<std::pair<uint64_t, uint64_t>> used;
  for (Json_value const& r : report["regions"].items)
    used.emplace_back(r["first"].as_u64(), r["last"].as_u64());
  // free_bytes needs the ranges in ascending order.
  std::sort(used.begin(), used.end());
  v.free_ram = 0;
  for (Json_value const& r : report["ram"].items)
    v.free_ram += free_bytes(r["first"].as_u64(), r["last"].as_u64(), used);

  v.has_module_area = false;
  for (Json_value const& m : report["modules"].items) {
    // A module without bytes occupies nothing and must not stretch the area.
    if (m["size"].as_u64() == 0)
      continue;
    uint64_t first = m["first"].as_u64(), last = m["last"].as_u64();
    if (!v.has_module_area) {
      v.module_area_begin = first;
      v.module_area_end = last;
      v.has_module_area = true;
    }
    v.module_area_begin = std::min(v.module_area_begin, first);
    v.module_area_end = std::max(v.module_area_end, last);
  }
}

std::vector<Verdict> check_image(std::string const& image, Check_options const& options)
{
  Loaded_image loaded(image);
  Image_facts facts = facts_of(loaded);
  if (!options.map_dir.empty())
    make_directory(options.map_dir);
  std::vector<Verdict> verdicts;
  for (Product const& p :
       products_of(options, facts.identity ? facts.identity->platform : "rcar3")) {
    verdicts.emplace_back();
    verdicts.back().product = p;
  }
  // Pointers into `verdicts`, taken only once it has its full size: a later emplace_back could
  // move the elements.
  std::vector<Verdict*> to_boot;
  for (Verdict& v : verdicts)
    if (!decided_without_boot(facts, options, v))
      to_boot.push_back(&v);
  // An image that no product can load is refused before its modules are read.
  if (to_boot.empty())
    return verdicts;
  std::vector<std::string> warnings = file_warnings(read_image_digested(loaded));
  std::string bootsim = find_bootsim(options);
  // This replaces the whole Verdict, so the file's warnings are added afterwards, also to the
  // verdicts settled without a boot.
  for (Verdict* v : to_boot)
    *v = check_product(bootsim, image, v->product, options);
  for (Verdict& v : verdicts) {
    v.warnings.insert(v.warnings.end(), warnings.begin(), warnings.end());
    // A product that already failed keeps its own step and reason. One without a verdict fails
    // here too, because the findings alone decide.
    if (options.strict && !warnings.empty() && v.outcome != Outcome::Not_bootable)
      fail_strictly(v, warnings);
  }
  return verdicts;
}

bool all_bootable(std::vector<Verdict> const& verdicts)
{
  return std::all_of(verdicts.begin(), verdicts.end(),
                     [](Verdict const& v) { return v.outcome == Outcome::Bootable; });
}

// One product that cannot boot outweighs any number without a verdict. An empty list gives
// Every_product_boots.
Check_status check_status(std::vector<Verdict> const& verdicts)
{
  auto any = [&](Outcome o) {
    return std::any_of(verdicts.begin(), verdicts.end(),
                       [o](Verdict const& v) { return v.outcome == o; });
  };
  if (any(Outcome::Not_bootable))
    return Some_product_cannot;
  return any(Outcome::No_verdict) ? Some_product_undecided : Every_product_boots;
}

// False only when every product boots and none has a warning.
bool worth_showing(std::vector<Verdict> const& verdicts)
{
  return !all_bootable(verdicts) ||
         std::any_of(verdicts.begin(), verdicts.end(),
                     [](Verdict const& v) { return !v.warnings.empty(); });
}

void print_verdicts(std::vector<Verdict> const& verdicts, std::ostream& out)
{
  for (Verdict const& v : verdicts) {
    out << product_label(v.product) << ": " << outcome_text(v.outcome) << "\n";
    if (v.outcome == Outcome::Bootable) {
      out << "  kernel entry: " << hex(v.kernel_entry) << "\n";
      if (v.has_module_area)
        out << "  module area:  " << hex(v.module_area_begin) << " - " << hex(v.module_area_end)
            << " (" << size_text(v.module_area_end - v.module_area_begin + 1) << ")\n";
      out << "  free RAM:     " << size_text(v.free_ram) << "\n";
    } else if (v.outcome == Outcome::Not_bootable) {
      out << "  step:         " << v.step;
      if (!v.last_progress_line.empty())
        out << " (after \"" << v.last_progress_line << "\")";
      out << "\n";
      if (!v.reason.empty())
        out << "  reason:       " << v.reason << "\n";
      // Later lines are indented by 16 blanks, the width of "  loader says:  ", so the message
      // stays in one column.
      for (size_t i = 0; i < v.message.size(); ++i)
        out << (i ? "                " : "  loader says:  ") << v.message[i] << "\n";
    } else {
      out << "  problem:      " << v.problem << "\n";
    }
    for (std::string const& w : v.warnings)
      out << "  warning:      " << w << "\n";
  }
}

} // namespace Bootimage
