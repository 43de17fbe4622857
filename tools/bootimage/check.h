#pragma once
// The bootability verdict: the simulator boots the image once per product with the
// loader's own code, and its log and report say what the board would do. By default the
// simulator runs the loader the image holds, instruction by instruction; its host engine,
// faster, runs the core bootsim was built with.
#include <stdint.h>

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace Bootimage
{

struct Product {
  std::string name;     // "r8a7795", "r8a7796", "qemu-virt"
  std::string platform; // the simulator's --platform
  std::optional<uint32_t> prr;
};

struct Check_options {
  std::string platform;       // empty: the image's own, or rcar3 with --prr
  std::vector<uint32_t> prrs; // none: every product of the platform
  std::optional<uint64_t> load_address;
  std::string firmware;            // the simulator's --firmware; empty: the product's default
  std::string bootsim;             // empty: beside this program
  std::string map_dir;             // a memory map per product goes here, named after the product
  std::string engine = "emulated"; // or "host"
  // A module whose bytes do not match their digest fails the check instead of warning.
  bool strict = false;
};

enum class Outcome { Bootable, Not_bootable, No_verdict };

struct Verdict {
  Product product;
  Outcome outcome = Outcome::No_verdict;
  // Bootable: what the kernel receives.
  uint64_t kernel_entry = 0;
  uint64_t module_area_begin = 0, module_area_end = 0; // inclusive end; empty when equal
  bool has_module_area = false;
  uint64_t free_ram = 0;
  // Not bootable: the loader's text and the step it was in.
  std::vector<std::string> message;
  std::string step;
  std::string last_progress_line;
  // Not bootable before the loader runs: what the file shows.
  std::string reason;
  std::vector<std::string> warnings;
  // No verdict: why the simulator could not tell.
  std::string problem;
  std::string map; // the memory map's file, when one was asked for
};

// What the loader's log tells, for a boot that did not reach the kernel.
struct Log_reading {
  std::vector<std::string> message;
  std::string step;
  std::string last_progress_line;
  std::vector<std::string> warnings;
};

// `image_platform`: what the image's loader was built for.
std::vector<Product> products_of(Check_options const& options,
                                 std::string const& image_platform = "rcar3");
Log_reading read_boot_log(std::string const& log);
// Fills the bootable part of a verdict from the simulator's report.
void read_report(std::string const& report_json, Verdict& verdict);

struct Image_contents;
// What the check finds in the file itself, before any boot, from the table with its
// modules' digests recomputed: the table's findings as a whole and every module whose bytes
// do not match their digest, neither of which the loader checks.
std::vector<std::string> file_warnings(Image_contents const& digested);

std::vector<Verdict> check_image(std::string const& image, Check_options const& options);
bool all_bootable(std::vector<Verdict> const& verdicts);

// Exit statuses of a check; a tool error is 1 and a wrong command line 2.
enum Check_status { Every_product_boots = 0, Some_product_cannot = 3, Some_product_undecided = 4 };
// NOT BOOTABLE on one product outweighs NO VERDICT on another.
Check_status check_status(std::vector<Verdict> const& verdicts);
// Whether a build system should see the verdict: a product does not boot the image, or
// the loader warns.
bool worth_showing(std::vector<Verdict> const& verdicts);
void print_verdicts(std::vector<Verdict> const& verdicts, std::ostream& out);
void print_verdicts_json(std::string const& image, std::vector<Verdict> const& verdicts,
                         std::ostream& out);
char const* outcome_text(Outcome outcome);

} // namespace Bootimage
