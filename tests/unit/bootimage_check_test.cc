/*
 * Tests the image tool from packing to verdict: boot images are built from real loaders and
 * fixture modules, some are damaged on purpose, and the tool or the simulator is run on them. Exit
 * status, printed text and JSON are then compared with what is expected. A change made to the
 * modules before packing is covered by the digests in the module table, while a change made to the
 * packed file is not, and many cases depend on that difference. A few tests skip the images and
 * call the log reader, the status rule or the product list directly. Tests built on Check_test
 * keep their files in a temporary folder of their own and are skipped when the R-Car loader is not
 * there.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>

#include "bootimage.h"
#include "check.h"
#include "env/firmware_layout.h"
#include "env/loader_identity_reader.h"
#include "env/pe_image.h"
#include "fixture_paths.h"
#include "json_reader.h"
#include "process.h"
#include "support/boot_set.h"
#include "support/fake_loader.h"
#include "support/full_file_system.h"
#include "support/schema_document.h"

namespace fs = std::filesystem;

namespace
{

using Bootimage::Json_value;
using Bootimage::Module_input;
using Bootimage::Role;

// A document the tool wrote, once the schema file accepts it.
Json_value document(std::string const& text)
{
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and so cannot be used
  // in a function that returns one.
  EXPECT_TRUE(is_valid_document(text));
  return Bootimage::parse_json(text);
}

// Ends the part of a log that counts as the failure message: the "Rebooting." printed behind it in
// the first case below is not expected in the result.
constexpr char Prompt[] = "\n\x1b[1mKey press reboots...\x1b[m\r\n";

// In these logs progress lines are indented by two spaces, and the last one before the failure
// decides the step. The message is what follows it, without the RAM report, the region dump and
// the warnings. The line " Binary region:" has one space and stays in the message, its space
// included. With no progress line at all, the whole text up to the prompt is the message.
TEST(Boot_log, FailureTextStepAndWarnings)
{
  struct Case {
    char const* what;
    std::string log;
    std::vector<std::string> message;
    std::string step;
    std::string last_progress_line;
    std::vector<std::string> warnings;
  } cases[] = {
      {"assertion",
       "  Total RAM: 896MB\r\n  Moving up to 3 modules behind 49100000\r\n"
       "pkg/bootstrap/server/src/startup:824: void startup(const char*): Assertion "
       "`mbi->mods_count <= 128' failed.\r\nAssertion\r\n" +
           std::string(Prompt) + "Rebooting.\r\n\r\n",
       {"pkg/bootstrap/server/src/startup:824: void startup(const char*): Assertion "
        "`mbi->mods_count <= 128' failed.",
        "Assertion"},
       "moving the modules",
       "Moving up to 3 modules behind 49100000",
       {}},
      {"RAM report and region dump behind the message",
       "  Scanning kernel\r\n  Loading kernel (offset +0x1000000)\r\n"
       "To be loaded binary region is out of memory region.\r\n"
       " Binary region: 80000000 - 80001000\r\n"
       "  RAM: 0000000048000000 - 000000007fffffff: 917504kB\r\n"
       "Regions of list 'regions'\r\n    [ 48000000,  48000fff] {     1000} Root   mbi_rt\r\n"
       "Binary outside memory\r\n" +
           std::string(Prompt),
       {"To be loaded binary region is out of memory region.",
        " Binary region: 80000000 - 80001000", "Binary outside memory"},
       "loading the ELF image kernel",
       "Loading kernel (offset +0x1000000)",
       {}},
      {"warnings between progress lines",
       "  Loading roottask\r\n  WARNING: No pager0 module for node 0 -- setup might not "
       "boot!\r\nWarning: -utest_opts= argument too long for feature placeholder. Truncated to "
       "fit.\r\n  Pager0 config    node: 0   ip:00000000\r\nCannot find node in kernel options "
       "page\r\n" +
           std::string(Prompt),
       {"Cannot find node in kernel options page"},
       "filling the kernel info page",
       "Pager0 config    node: 0   ip:00000000",
       {"WARNING: No pager0 module for node 0 -- setup might not boot!",
        "Warning: -utest_opts= argument too long for feature placeholder. Truncated to fit."}},
      {"before the first progress line",
       "EFI Vq::Bootstrap\r\nbootstrap ELF file post-processing did not run\r\n" +
           std::string(Prompt),
       {"EFI Vq::Bootstrap", "bootstrap ELF file post-processing did not run"},
       "start-up, before the first progress line",
       "",
       {}},
  };
  for (Case const& c : cases) {
    Bootimage::Log_reading r = Bootimage::read_boot_log(c.log);
    EXPECT_EQ(r.message, c.message) << c.what;
    EXPECT_EQ(r.step, c.step) << c.what;
    EXPECT_EQ(r.last_progress_line, c.last_progress_line) << c.what;
    EXPECT_EQ(r.warnings, c.warnings) << c.what;
  }
}

// The fixture kernel without its PT_DYNAMIC header: the loader cannot relocate it.
std::vector<uint8_t> fixed_kernel()
{
  std::vector<uint8_t> elf = Bootimage::read_file(FIXTURE_KERNEL);
  uint64_t phoff;
  uint16_t phentsize, phnum;
  // Fixed places in a 64-bit ELF header: the program header table's file offset at 32, the size of
  // one entry at 54 and their number at 56.
  memcpy(&phoff, elf.data() + 32, 8);
  memcpy(&phentsize, elf.data() + 54, 2);
  memcpy(&phnum, elf.data() + 56, 2);
  bool found = false;
  for (unsigned i = 0; i < phnum; ++i) {
    uint8_t* type = elf.data() + phoff + i * phentsize;
    // An entry starts with its four-byte type, lowest byte first. PT_DYNAMIC is 2, and clearing
    // that one byte turns the entry into PT_NULL, which readers ignore. No offset in the file
    // changes.
    if (type[0] == 2 && !type[1] && !type[2] && !type[3]) {
      type[0] = 0;
      found = true;
    }
  }
  // Without this check a fixture that lost the header would go unnoticed, and the cases for a
  // kernel that cannot move would no longer test that.
  EXPECT_TRUE(found) << "the fixture kernel has a PT_DYNAMIC header";
  return elf;
}

// Overwrites in place, so the new text has to be as long as the old one: a shorter text would
// leave a rest of the old, a longer one would run over the bytes behind it. The table and its
// digests are not touched.
void replace_once(std::vector<uint8_t>& file, std::string const& from, std::string const& to)
{
  auto at = std::search(file.begin(), file.end(), from.begin(), from.end());
  ASSERT_NE(at, file.end()) << from;
  // Searching again from one byte further on makes sure the text occurs once; otherwise the change
  // could hit a copy other than the one meant.
  ASSERT_EQ(std::search(at + 1, file.end(), from.begin(), from.end()), file.end()) << from;
  std::copy(to.begin(), to.end(), at);
}

// What one product's verdict has to look like. A bootable product has no message parts and an
// empty step.
struct Expected {
  std::string verdict;
  std::vector<std::string> message_parts; // each found in the loader's text
  std::string step;
};

// One boot set and its outcome on both products. change_modules works on the list before packing,
// so the table describes the result; change_image works on the finished file, behind the table's
// back. Either may be null.
struct Boot_set_case {
  char const* what;
  std::string loader_cmdline;
  std::function<void(std::vector<Module_input>&)> change_modules;
  std::function<void(std::vector<uint8_t>&)> change_image;
  std::vector<std::string> check_options;
  Expected r8a7795, r8a7796;
  // The same for both products. The test compares the first entry and expects no further warning
  // beside it.
  std::vector<std::string> warnings;
};

class Check_test : public ::testing::Test
{
public:
  void SetUp() override
  {
    if (!fs::exists(RCAR3_LOADER))
      GTEST_SKIP() << "no EFI loader image at " << RCAR3_LOADER;
    // Process number and test name together keep test programs that run at the same time out of
    // each other's folders.
    dir = fs::temp_directory_path() /
          ("bootimage_check_test." + std::to_string(getpid()) + "." +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }

  void TearDown() override { fs::remove_all(dir); }

  static Module_input module(Role role, unsigned type, std::string const& name,
                             std::vector<uint8_t> data)
  {
    Module_input m;
    m.role = role;
    m.type = type;
    // The command line is just the name, so a module receives no arguments.
    m.name = m.cmdline = name;
    m.data = std::move(data);
    return m;
  }

  // The order is relied on: cases change the kernel as element 0 and the root pager as element 1,
  // and modules added later come behind these three.
  static std::vector<Module_input> good_set()
  {
    return {module(Role::Kernel, 1, "kernel", Bootimage::read_file(FIXTURE_KERNEL)),
            module(Role::Pager0, 2, "pager0", Bootimage::read_file(FIXTURE_PAGER0)),
            module(Role::Roottask, 3, "roottask", Bootimage::read_file(FIXTURE_ROOTTASK))};
  }

  std::string image_of(Boot_set_case const& c)
  {
    Bootimage::Pack_input input;
    input.loader = Bootimage::read_file(RCAR3_LOADER);
    input.loader_cmdline = c.loader_cmdline;
    input.modules = good_set();
    // An empty std::function, made from nullptr in the tables, tests as false; calling it would
    // throw.
    if (c.change_modules)
      c.change_modules(input.modules);
    std::vector<uint8_t> file = Bootimage::pack(input);
    if (c.change_image)
      c.change_image(file);
    // The path is the same for each call within a test, so a later image replaces an earlier one.
    std::string path = (dir / "boot.efi").string();
    Bootimage::write_file_atomically(path, file);
    return path;
  }

  fs::path dir;
};

struct Tool_run {
  int status;
  std::string out, err;
};

// Runs the tool inside the test process with string streams in place of its output. Environment
// variables set by a test therefore reach it directly.
Tool_run run_tool(std::vector<std::string> const& args)
{
  std::ostringstream out, err;
  int status = Bootimage::run(args, out, err);
  return {status, out.str(), err.str()};
}

// Puts a newline behind each line, so an expected part may span several lines and thereby also
// check that they follow each other directly.
std::string joined(Json_value const& lines)
{
  std::string text;
  for (Json_value const& l : lines.items)
    text += l.text + "\n";
  return text;
}

TEST_F(Check_test, VerdictPerProductForEachBootSet)
{
  // The fixed kernel starts at 0x48200000. A loader placed at 0x481f0000 reaches into it, and so
  // does a firmware range up to 0x482fffff. Module target addresses count from the start of RAM:
  // 0x48000000 + 0x0fe00000 = 0x57e00000, which leaves 0x200000 bytes below the 256 MiB limit at
  // 0x58000000, while the modules need 0x32b000. Likewise 0x6b8000000 leads to 0x700000000, RAM on
  // the r8a7795 but not on the r8a7796.
  Boot_set_case cases[] = {
      {"good set", "", nullptr, nullptr, {}, {"BOOTABLE", {}, ""}, {"BOOTABLE", {}, ""}, {}},
      {"kernel linked over the loader's image",
       "",
       [](auto& m) { m[0].data = fixed_kernel(); },
       nullptr,
       {"--load-address", "0x481f0000"},
       {"NOT BOOTABLE",
        {"overlaps with:", "Boot   bootstrap", "region overlap"},
        "registering the ELF image kernel"},
       {"NOT BOOTABLE", {"region overlap"}, "registering the ELF image kernel"},
       {}},
      {"kernel linked over the firmware's memory",
       "",
       [](auto& m) { m[0].data = fixed_kernel(); },
       nullptr,
       {"--firmware", "0x48100000-0x482fffff,0x7ff00000-0x7fffffff"},
       {"NOT BOOTABLE",
        {"Segment [48200000, 48200007] of 'kernel' would overwrite firmware memory [48100000, "
         "482fffff]"},
        "registering the ELF image kernel"},
       {"NOT BOOTABLE",
        {"would overwrite firmware memory [48100000, 482fffff]"},
        "registering the ELF image kernel"},
       {}},
      {"modules need more RAM than is left above the module target address",
       "-mem=256M@0x48000000 -modaddr 0x0fe00000",
       [](auto& m) { m.push_back(module(Role::Module, 0, "blob", pattern_bytes(3 << 20, 5))); },
       nullptr,
       {"--load-address", "0x50000000"},
       {"NOT BOOTABLE",
        {"fatal: could not find free RAM region for modules", "need 32b000 bytes above 57e00000"},
        "moving the modules"},
       {"NOT BOOTABLE",
        {"fatal: could not find free RAM region for modules"},
        "moving the modules"},
       {}},
      {"no kernel",
       "",
       [](auto& m) { m[0].type = 0; },
       nullptr,
       {},
       {"NOT BOOTABLE",
        {"No kernel module available"},
        "reserving the loader and its modules, and finding the kernel"},
       {"NOT BOOTABLE",
        {"No kernel module available"},
        "reserving the loader and its modules, and finding the kernel"},
       {"no module record is a kernel (type 1)"}},
      {"root pager for no node",
       "",
       [](auto& m) {
         // A range that runs backwards is valid but admits no node, so the pager is present and
         // still not found. That is a warning and does not stop the boot.
         m[1].attrs = {{"nodes", "3-1"}};
       },
       nullptr,
       {},
       {"BOOTABLE", {}, ""},
       {"BOOTABLE", {}, ""},
       {"WARNING: No pager0 module for node 0 -- setup might not boot!"}},
      {"kernel with an invalid 'nodes' item",
       "",
       [](auto& m) {
         // Packed with a valid range and spoilt afterwards in the file, where key and value lie
         // back to back. "nodes0-9" and "nodes0-x" have the same length, so nothing moves.
         m[0].attrs = {{"nodes", "0-9"}};
       },
       [](auto& file) { replace_once(file, "nodes0-9", "nodes0-x"); },
       {},
       {"NOT BOOTABLE",
        {"Invalid 'nodes' range: 0-x\nNo kernel module available\n"},
        "reserving the loader and its modules, and finding the kernel"},
       {"NOT BOOTABLE",
        {"Invalid 'nodes' range: 0-x\nNo kernel module available\n"},
        "reserving the loader and its modules, and finding the kernel"},
       {}},
      {"module target address in the r8a7795's fourth RAM bank",
       "-modaddr 0x6b8000000",
       nullptr,
       nullptr,
       {},
       {"BOOTABLE", {}, ""},
       {"NOT BOOTABLE",
        {"fatal: could not find free RAM region for modules", "above 700000000"},
        "moving the modules"},
       {}},
  };
  for (Boot_set_case const& c : cases) {
    std::vector<std::string> args = {"check", image_of(c), "--bootsim", BOOTSIM_PATH, "--json"};
    args.insert(args.end(), c.check_options.begin(), c.check_options.end());
    Tool_run run = run_tool(args);
    // One product that cannot boot is enough for status 3: in the last case the r8a7795 boots and
    // the run still reports 3.
    bool bootable = c.r8a7795.verdict == "BOOTABLE" && c.r8a7796.verdict == "BOOTABLE";
    EXPECT_EQ(run.status, bootable ? 0 : 3) << c.what << "\n" << run.err;
    Json_value json = document(run.out);
    EXPECT_EQ(json["bootable"].text, bootable ? "true" : "false") << c.what;
    // ASSERT because the loop below indexes both entries.
    ASSERT_EQ(json["products"].items.size(), 2u) << c.what;
    // In the order in which the tool lists the products.
    Expected const* expected[] = {&c.r8a7795, &c.r8a7796};
    char const* names[] = {"r8a7795", "r8a7796"};
    for (unsigned p = 0; p < 2; ++p) {
      Json_value const& v = json["products"].items[p];
      std::string where = std::string(c.what) + ", " + names[p];
      EXPECT_EQ(v["product"].text, names[p]) << where;
      EXPECT_EQ(v["verdict"].text, expected[p]->verdict) << where << "\n" << run.out;
      std::string message = joined(v["message"]);
      for (std::string const& part : expected[p]->message_parts)
        EXPECT_NE(message.find(part), std::string::npos) << where << ": " << part << "\n"
                                                         << message;
      EXPECT_EQ(v["step"].text, expected[p]->step) << where;
      // An empty expectation also means that no warning may appear.
      EXPECT_EQ(joined(v["warnings"]), c.warnings.empty() ? "" : c.warnings[0] + "\n") << where;
    }
  }
}

TEST_F(Check_test, BootableSetShowsKernelEntryModuleAreaAndFreeRam)
{
  // The two expectations stay empty, as this test looks at the verdicts itself.
  Boot_set_case good = {"good set", "", nullptr, nullptr, {}, {}, {}, {}};
  std::string image = image_of(good);
  Bootimage::Check_options options;
  options.bootsim = BOOTSIM_PATH;
  std::vector<Bootimage::Verdict> v = Bootimage::check_image(image, options);
  ASSERT_EQ(v.size(), 2u);

  // The modules lie back to back on pages from the default target address 0x49100000.
  Bootimage::Image_contents c = Bootimage::read_image(Bootimage::read_file(image));
  // Modules other than the last take whole pages; the last counts with its exact size, and the end
  // is its last byte. Sizes of 5000 and 100 bytes would give 0x49100000 + 8192 + 100 - 1 =
  // 0x49102063.
  uint64_t end = 0x49100000;
  for (size_t i = 0; i + 1 < c.modules.size(); ++i)
    end += (c.modules[i].size + 4095) / 4096 * 4096;
  end += c.modules.back().size - 1;
  for (Bootimage::Verdict const& verdict : v) {
    EXPECT_EQ(verdict.outcome, Bootimage::Outcome::Bootable);
    EXPECT_EQ(verdict.kernel_entry, 0x48200000u);
    EXPECT_TRUE(verdict.has_module_area);
    EXPECT_EQ(verdict.module_area_begin, 0x49100000u);
    EXPECT_EQ(verdict.module_area_end, end);
  }
  // The same boot on both; the r8a7795 has two more banks of 1 GiB. The firmware keeps its
  // memory at the top of the first bank.
  EXPECT_EQ(v[0].free_ram - v[1].free_ram, 2ull << 30);
  uint64_t firmware = 0;
  // The pieces name their first and last byte, hence the + 1.
  for (Firmware_layout::Piece const& p : Firmware_layout::parse("rcar3", "u-boot").pieces)
    firmware += p.last - p.first + 1;
  // The r8a7796 has 0x38000000 bytes in its first bank, from 0x48000000 to 0x7fffffff, and
  // 0x40000000 in the second. What is free must be less than that without the firmware, but by
  // less than 2 MiB, which bounds what the boot itself uses.
  EXPECT_LT(v[1].free_ram, 0x38000000ull + 0x40000000ull - firmware);
  EXPECT_GT(v[1].free_ram, 0x38000000ull + 0x40000000ull - firmware - 0x200000ull);

  // The product number limits the check to the r8a7796, so the printed figures are those of v[1].
  Tool_run text = run_tool({"check", image, "--bootsim", BOOTSIM_PATH, "--prr", "0x5210"});
  EXPECT_EQ(text.status, 0);
  std::ostringstream expected;
  // The whole output is compared. The end address is the last byte, so the size adds 1; KiB and
  // MiB are rounded down.
  expected << "r8a7796 (rcar3, prr 0x00005210): BOOTABLE\n"
           << "  kernel entry: 0x48200000\n"
           << "  module area:  0x49100000 - 0x" << std::hex << end << std::dec << " ("
           << end - 0x49100000 + 1 << " bytes, " << (end - 0x49100000 + 1) / 1024 << " KiB)\n"
           << "  free RAM:     " << v[1].free_ram << " bytes, " << (v[1].free_ram >> 20)
           << " MiB\n";
  EXPECT_EQ(text.out, expected.str());
}

TEST_F(Check_test, PackPrintsTheVerdictAndRequireBootableRefuses)
{
  std::string kernel = (dir / "kernel.elf").string();
  fs::copy_file(FIXTURE_KERNEL, kernel);
  std::string output = (dir / "out.efi").string();
  // The loader looks for the kernel of node 0 only.
  std::vector<std::string> pack = {"pack",    "--loader",  RCAR3_LOADER, "-o",
                                   output,    "--kernel",  kernel,       "--attr",
                                   "nodes=5", "--bootsim", BOOTSIM_PATH};

  // Neither option is given: the file is written, the verdict is shown, and the status is 3 with a
  // hint at the option that accepts such an image.
  Tool_run plain = run_tool(pack);
  EXPECT_EQ(plain.status, 3) << plain.err;
  EXPECT_NE(plain.err.find("--allow-unbootable"), std::string::npos) << plain.err;
  EXPECT_TRUE(fs::exists(output)) << "an unbootable image is packed when not refused";
  EXPECT_NE(plain.out.find("r8a7795 (rcar3, prr 0x00004f10): NOT BOOTABLE\n"), std::string::npos)
      << plain.out;
  EXPECT_NE(plain.out.find("  loader says:  No kernel module available\n"), std::string::npos);

  // Removed so that the check below proves this run wrote the file and not the one before.
  fs::remove(output);
  std::vector<std::string> allowed = pack;
  allowed.push_back("--allow-unbootable");
  Tool_run accepted = run_tool(allowed);
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_TRUE(fs::exists(output));
  EXPECT_NE(accepted.out.find("NOT BOOTABLE"), std::string::npos) << accepted.out;
  // Status 2 stands for a command line the tool does not accept, in contrast to 1 for a refusal
  // and 3 for an image that does not boot.
  allowed.push_back("--require-bootable");
  EXPECT_EQ(run_tool(allowed).status, 2) << "the two options contradict each other";

  fs::remove(output);
  // Added to the first list, which does not contain --allow-unbootable because that went into a
  // copy.
  pack.push_back("--require-bootable");
  Tool_run refused = run_tool(pack);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("refused"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(output));
  // A refused image must not leave a temporary file next to the output either.
  for (auto const& entry : fs::directory_iterator(dir))
    EXPECT_EQ(entry.path().string().find(".bootimage-"), std::string::npos);

  // Element 8 is the value behind --attr, so the list above must keep its order. The kernel is now
  // there for node 0, and the same command with --require-bootable succeeds.
  pack[8] = "nodes=0";
  Tool_run good = run_tool(pack);
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_TRUE(fs::exists(output));
  EXPECT_EQ(good.out.find("NOT BOOTABLE"), std::string::npos) << good.out;

  // The listing with --check shows both the module table and the verdicts.
  Tool_run listed = run_tool({"list", output, "--check", "--bootsim", BOOTSIM_PATH});
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.out.find("module 0: kernel.elf\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("r8a7796 (rcar3, prr 0x00005210): BOOTABLE\n"), std::string::npos);
}

// Loaders of another build: the same code with another build number.
void change_build_number(std::vector<uint8_t>& loader)
{
  std::optional<Loader_identity_info> identity = read_loader_identity(Pe::memory_image(loader));
  ASSERT_TRUE(identity.has_value()) << "the loader carries its identity record";
  // The identity record gives the place of the build number in the loaded image; placed_byte()
  // leads from there to the byte in the file.
  uint8_t& first_digit = *placed_byte(loader, identity->record.build_number);
  // Changes the digit whatever it was, and one digit for another keeps the length of the text.
  first_digit = first_digit == '7' ? '8' : '7';
}

// Changes just the header field, so the file claims a size in memory that its contents do not
// have. The 32-bit value at 0x3c is the offset of the PE signature; behind it come 4 bytes of
// signature, 20 of file header, and SizeOfImage at 56 in the optional header.
void set_size_of_image(std::vector<uint8_t>& file, uint32_t size)
{
  uint32_t pe;
  memcpy(&pe, file.data() + 0x3c, sizeof(pe));
  memcpy(file.data() + pe + 4 + 20 + 56, &size, sizeof(size));
}

// Ten characters without the closing NUL. The modules are made from exactly these ten, and the
// replacement "key=VALUE\n" has the same length.
constexpr char Config_text[] = "key=value\n";

// The last module, the configuration file, made a second kernel: the loader boots the first.
void config_made_a_kernel(std::vector<uint8_t>& file)
{
  std::string const magic = MODINFO_MOD_MAGIC;
  // The last magic in the file belongs to the last record, which holds as long as the
  // configuration file is the last module packed.
  auto last = std::find_end(file.begin(), file.end(), magic.begin(), magic.end());
  ASSERT_NE(last, file.end());
  // Replaces the whole 64-bit field, so the record's former type is gone.
  uint64_t flags = Kernel;
  memcpy(&*last + offsetof(Modinfo_module, flags), &flags, sizeof(flags));
}

// One loader, the changes made to it before and to the image after packing, and what the check
// must say. Changes to the loader are thus packed like a genuine other build, while changes to the
// image contradict the table.
struct File_case {
  char const* what;
  char const* loader;
  std::function<void(std::vector<uint8_t>&)> change_loader;
  std::function<void(std::vector<uint8_t>&)> change_image;
  std::vector<std::string> options;
  std::vector<std::pair<std::string, std::string>> verdicts; // product, verdict
  // Left empty, it is found in whatever is printed and checks nothing; the same holds for
  // not_shown, which is then skipped.
  std::string shown;                                         // in the printed verdicts
  std::string not_shown;
  int status;
};

TEST_F(Check_test, VerdictIsAboutTheLoaderTheFileHolds)
{
  if (!fs::exists(QEMU_LOADER))
    GTEST_SKIP() << "no EFI loader image at " << QEMU_LOADER;
  std::pair<std::string, std::string> const both_boot[] = {{"r8a7795", "BOOTABLE"},
                                                           {"r8a7796", "BOOTABLE"}};
  std::vector<std::pair<std::string, std::string>> bootable(std::begin(both_boot),
                                                            std::end(both_boot));
  // Without --platform the check picks the platform of the loader in the file. Sizes are chosen
  // around the RAM banks: 0x48000000 is 1152 MiB, more than the largest bank of 1024 MiB;
  // 0x3c000000 is 960 MiB, which a later bank could hold but not the first with its 896 MiB. A
  // spoilt digest or a second kernel is a warning by default and a failure with --strict. An
  // unknown product still boots, with a warning, and a missing verdict gives status 4.
  File_case cases[] = {
      {"rcar3 loader", RCAR3_LOADER, nullptr, nullptr, {}, bootable, "", "warning", 0},
      {"rcar3 loader checked for the virt board",
       RCAR3_LOADER,
       nullptr,
       nullptr,
       {"--platform", "qemu-virt"},
       {{"qemu-virt", "NOT BOOTABLE"}},
       "  reason:       the image holds the loader built for rcar3, which does not run on "
       "qemu-virt\n",
       "",
       3},
      {"QEMU loader, checked for its own platform by default",
       QEMU_LOADER,
       nullptr,
       nullptr,
       {},
       {{"qemu-virt", "BOOTABLE"}},
       "",
       "warning",
       0},
      {"QEMU loader checked for R-Car",
       QEMU_LOADER,
       nullptr,
       nullptr,
       {"--platform", "rcar3"},
       {{"r8a7795", "NOT BOOTABLE"}, {"r8a7796", "NOT BOOTABLE"}},
       "built for qemu-virt, which does not run on rcar3\n",
       "",
       3},
      {"QEMU loader checked for one R-Car product",
       QEMU_LOADER,
       nullptr,
       nullptr,
       {"--prr", "0x5210"},
       {{"r8a7796", "NOT BOOTABLE"}},
       "built for qemu-virt",
       "",
       3},
      {"another build's loader on the host engine",
       RCAR3_LOADER,
       change_build_number,
       nullptr,
       {"--engine", "host"},
       bootable,
       "  warning:      bootsim: the image holds loader build #",
       "",
       0},
      {"another build's loader on the emulated engine, which runs it",
       RCAR3_LOADER,
       change_build_number,
       nullptr,
       {},
       bootable,
       "",
       "warning",
       0},
      {"image larger than any RAM bank",
       RCAR3_LOADER,
       nullptr,
       [](auto& file) { set_size_of_image(file, 0x48000000); },
       {},
       {{"r8a7795", "NOT BOOTABLE"}, {"r8a7796", "NOT BOOTABLE"}},
       "  reason:       the image (1207959552 bytes, 1152 MiB in memory) is larger than any RAM "
       "bank (the largest holds 1073741824 bytes, 1024 MiB)\n",
       "",
       3},
      {"image that only a later bank could hold, where the firmware does not load it",
       RCAR3_LOADER,
       nullptr,
       [](auto& file) { set_size_of_image(file, 0x3c000000); },
       {},
       {{"r8a7795", "NOT BOOTABLE"}, {"r8a7796", "NOT BOOTABLE"}},
       "  reason:       the image (1006632960 bytes, 960 MiB in memory) does not fit into the "
       "first RAM bank beside the firmware (u-boot), where it loads images\n",
       "",
       3},
      {"module whose bytes do not match its digest",
       RCAR3_LOADER,
       nullptr,
       [](auto& file) { replace_once(file, Config_text, "key=VALUE\n"); },
       {},
       bootable,
       "  warning:      module 'config' does not match its digest in the module table\n",
       "",
       0},
      {"the same module, checked strictly",
       RCAR3_LOADER,
       nullptr,
       [](auto& file) { replace_once(file, Config_text, "key=VALUE\n"); },
       {"--strict", "--prr", "r8a7796"},
       {{"r8a7796", "NOT BOOTABLE"}},
       "  step:         checking the table and the modules' digests (--strict)\n"
       "  reason:       module 'config' does not match its digest in the module table\n"
       "  warning:      module 'config' does not match its digest in the module table\n",
       "",
       3},
      {"a second kernel in the table",
       RCAR3_LOADER,
       nullptr,
       config_made_a_kernel,
       {"--prr", "r8a7796"},
       {{"r8a7796", "BOOTABLE"}},
       "'config': a second kernel; the loader boots module record 0 '",
       "",
       0},
      {"a second kernel in the table, checked strictly",
       RCAR3_LOADER,
       nullptr,
       config_made_a_kernel,
       {"--strict", "--prr", "r8a7796"},
       {{"r8a7796", "NOT BOOTABLE"}},
       "  step:         checking the table and the modules' digests (--strict)\n"
       "  reason:       module record ",
       "",
       3},
      {"unknown product",
       RCAR3_LOADER,
       nullptr,
       nullptr,
       {"--prr", "0x5510"},
       {{"product 0x55", "BOOTABLE"}},
       "  warning:      Configured for R-Car Gen3 but found unknown product (prr=0x00005510)\n",
       "",
       0},
      {"no verdict: loaded where the board has no RAM",
       RCAR3_LOADER,
       nullptr,
       nullptr,
       {"--load-address", "0x10000000"},
       {{"r8a7795", "NO VERDICT"}, {"r8a7796", "NO VERDICT"}},
       "  problem:      ",
       "",
       4},
  };
  for (File_case const& c : cases) {
    Bootimage::Pack_input input;
    input.loader = Bootimage::read_file(c.loader);
    // Before packing, so that the image is built around the changed loader.
    if (c.change_loader)
      c.change_loader(input.loader);
    input.modules = good_set();
    // Last in the list, which config_made_a_kernel() depends on. The end pointer + 10 leaves out
    // the NUL.
    input.modules.push_back(
        module(Role::Module, 0, "config", std::vector<uint8_t>(Config_text, Config_text + 10)));
    std::vector<uint8_t> file = Bootimage::pack(input);
    if (c.change_image)
      c.change_image(file);
    std::string path = (dir / "boot.efi").string();
    Bootimage::write_file_atomically(path, file);

    std::vector<std::string> args = {"check", path, "--bootsim", BOOTSIM_PATH};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Tool_run run = run_tool(args);
    EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.out << run.err;
    size_t products = 0;
    // A product's first line reads "name (platform, prr): VERDICT", so the closing bracket with
    // colon and space marks one product. The count catches products that are shown but not
    // expected.
    for (size_t at = run.out.find("): "); at != std::string::npos; at = run.out.find("): ", at + 1))
      ++products;
    EXPECT_EQ(products, c.verdicts.size()) << c.what << "\n" << run.out;
    for (auto const& [product, verdict] : c.verdicts) {
      // The name with " (" behind it is found in the product's first line and not where a reason
      // merely mentions the name.
      size_t line = run.out.find(product + " (");
      ASSERT_NE(line, std::string::npos) << c.what << ": " << product << "\n" << run.out;
      std::string first_line = run.out.substr(line, run.out.find('\n', line) - line);
      // Skips the three characters of "): "; the rest of the line must be the verdict and nothing
      // more.
      EXPECT_EQ(first_line.substr(first_line.find("): ") + 3), verdict) << c.what;
    }
    EXPECT_NE(run.out.find(c.shown), std::string::npos) << c.what << "\n" << run.out;
    if (!c.not_shown.empty()) {
      EXPECT_EQ(run.out.find(c.not_shown), std::string::npos) << c.what << "\n" << run.out;
    }
  }
}

TEST_F(Check_test, IdentityRecordOfEachLoaderAndDamagedRecords)
{
  if (!fs::exists(QEMU_LOADER))
    GTEST_SKIP() << "no EFI loader image at " << QEMU_LOADER;
  // Laid out as in memory, because the record's values are places in the loaded image and not in
  // the file.
  std::vector<uint8_t> rcar3 = Pe::memory_image(Bootimage::read_file(RCAR3_LOADER));
  std::vector<uint8_t> qemu = Pe::memory_image(Bootimage::read_file(QEMU_LOADER));
  std::optional<Loader_identity_info> r = read_loader_identity(rcar3);
  std::optional<Loader_identity_info> q = read_loader_identity(qemu);
  ASSERT_TRUE(r && q);
  EXPECT_EQ(r->platform, "rcar3");
  EXPECT_EQ(q->platform, "qemu-virt");
  EXPECT_EQ(r->build_line(), q->build_line()) << "one build of both loaders";
  // A place inside the loader counted from its start, so it has to be smaller than the loader.
  EXPECT_LT(r->record.ram_list, rcar3.size());
  EXPECT_NE(r->record.ram_list, r->record.regions_list);

  char const magic[] = LOADER_IDENTITY_MAGIC;
  // The search includes the magic's closing NUL. If it is not found, the result is the size of the
  // image, which the next check catches.
  size_t at =
      size_t(std::search(rcar3.begin(), rcar3.end(), magic, magic + sizeof(magic)) - rcar3.begin());
  ASSERT_LT(at, rcar3.size());
  // One field of the record is overwritten at a time. The last value, the size of the loader, is
  // the first place that lies outside it.
  struct Damage {
    char const* what;
    size_t offset;
    uint64_t value;
  } damages[] = {
      {"version 1: the data end only", offsetof(Loader_identity, version), 1},
      {"shorter than this version", offsetof(Loader_identity, size), 40},
      {"platform name beyond the loader", offsetof(Loader_identity, platform), rcar3.size()},
  };
  for (Damage const& d : damages) {
    std::vector<uint8_t> damaged = rcar3;
    // The fields before the platform are 4 bytes wide, the platform itself 8. Copying the first 4
    // bytes of the 64-bit value takes its low half on a little-endian host.
    size_t width = d.offset < offsetof(Loader_identity, platform) ? 4 : 8;
    memcpy(damaged.data() + at + d.offset, &d.value, width);
    // A record that is there but cannot be used is an error, whereas a loader without the magic,
    // tested below, simply has no identity.
    EXPECT_THROW(read_loader_identity(damaged), Pe::Error) << d.what;
  }
  std::vector<uint8_t> without = rcar3;
  without[at] = 'x';
  EXPECT_FALSE(read_loader_identity(without).has_value());

  // A module may be another loader: only the image's own loader counts.
  Bootimage::Pack_input input;
  input.loader = Bootimage::read_file(RCAR3_LOADER);
  input.modules = good_set();
  input.modules.push_back(
      module(Role::Module, 0, "other-loader", Bootimage::read_file(QEMU_LOADER)));
  std::vector<uint8_t> packed = Pe::memory_image(Bootimage::pack(input));
  // The image's own loader keeps its place when packed, so the same offset spoils its magic. The
  // record in the second loader is intact and must not be taken instead.
  packed[at] = 'x';
  EXPECT_FALSE(read_loader_identity(packed).has_value());
}

// A product that surely cannot boot decides the status even when another has no verdict, and a
// missing verdict in turn outweighs a success. The order of the products does not matter: the last
// two cases have the failure second and first.
TEST(Check_status, NotBootableOutweighsNoVerdict)
{
  using Bootimage::Outcome;
  struct Case {
    std::vector<Outcome> outcomes;
    Bootimage::Check_status status;
  } cases[] = {
      {{Outcome::Bootable, Outcome::Bootable}, Bootimage::Every_product_boots},
      {{Outcome::Bootable, Outcome::No_verdict}, Bootimage::Some_product_undecided},
      {{Outcome::No_verdict, Outcome::Not_bootable}, Bootimage::Some_product_cannot},
      {{Outcome::Not_bootable, Outcome::Bootable}, Bootimage::Some_product_cannot},
  };
  for (Case const& c : cases) {
    std::vector<Bootimage::Verdict> verdicts(c.outcomes.size());
    // Just the outcome is filled in; the rest of the verdict keeps its defaults.
    for (size_t i = 0; i < c.outcomes.size(); ++i)
      verdicts[i].outcome = c.outcomes[i];
    EXPECT_EQ(Bootimage::check_status(verdicts), c.status);
  }
}

// What a build system sees: --quiet is silent for a good image and shows the verdict of a
// bad one; --json gives the output, whether it was written, and the verdict.
TEST_F(Check_test, PackForBuildSystemsQuietOrJson)
{
  std::string kernel = (dir / "kernel.elf").string();
  fs::copy_file(FIXTURE_KERNEL, kernel);
  std::string output = (dir / "out.efi").string();
  // The --attr stands behind --kernel and in front of --pager0, so it applies to the kernel.
  // Further options go to the end.
  auto pack = [&](char const* nodes, std::vector<std::string> extra) {
    std::vector<std::string> args = {
        "pack",         "--loader",   RCAR3_LOADER,     "-o",        output,
        "--kernel",     kernel,       "--attr",         nodes,       "--pager0",
        FIXTURE_PAGER0, "--roottask", FIXTURE_ROOTTASK, "--bootsim", BOOTSIM_PATH};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_tool(args);
  };

  struct Case {
    char const* what;
    char const* nodes; // a kernel only for node 5: no kernel for node 0, no boot
    std::vector<std::string> options;
    int status;
    // Whether the r8a7795's first line must appear; with false it must be absent.
    bool shows_verdict;
  } const quiet_cases[] = {
      {"good image, quiet", "nodes=0", {"--quiet"}, 0, false},
      {"bad image, quiet", "nodes=5", {"-q"}, 3, true},
      {"bad image, quiet and refused", "nodes=5", {"--quiet", "--require-bootable"}, 1, true},
  };
  for (Case const& c : quiet_cases) {
    Tool_run r = pack(c.nodes, c.options);
    // Refusing to write takes precedence over the verdict: the same bad image gives 3 when it is
    // written and 1 when it is refused.
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    EXPECT_EQ(r.out.find("r8a7795 (rcar3, prr 0x00004f10): ") != std::string::npos, c.shows_verdict)
        << c.what << "\n"
        << r.out;
  }

  Tool_run good = pack("nodes=0", {"--json"});
  ASSERT_EQ(good.status, 0) << good.err;
  Json_value json = document(good.out);
  EXPECT_EQ(json["schema"].text, "bootset/1");
  EXPECT_EQ(json["document"].text, "pack");
  EXPECT_EQ(json["output"].text, output);
  EXPECT_EQ(json["written"].text, "true");
  // The verdicts are a complete check document nested in the pack document.
  EXPECT_EQ(json["check"]["document"].text, "check");
  EXPECT_EQ(json["check"]["bootable"].text, "true");
  ASSERT_EQ(json["check"]["products"].items.size(), 2u);
  for (Json_value const& p : json["check"]["products"].items) {
    Json_value const& area = p["module_area"];
    EXPECT_EQ(area["first"].as_u64(), 0x49100000u);
    // Both addresses belong to the area, so the size is last - first + 1.
    EXPECT_EQ(area["last"].as_u64() - area["first"].as_u64() + 1, area["size"].as_u64());
  }

  // The good run above wrote this file; without removing it the refusal could not be told from a
  // run that wrote one.
  fs::remove(output);
  Tool_run refused = pack("nodes=5", {"--json", "--require-bootable"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_FALSE(fs::exists(output));
  // A refused run still prints a full document, so a build system can read the reason from it.
  Json_value refusal = document(refused.out);
  EXPECT_EQ(refusal["written"].text, "false");
  EXPECT_EQ(refusal["check"]["products"].items[0]["verdict"].text, "NOT BOOTABLE");

  Tool_run unchecked = pack("nodes=0", {"--json", "--no-check"});
  // Null tells a skipped check from one that failed.
  EXPECT_EQ(document(unchecked.out)["check"].kind, Json_value::Kind::Null);
  // One option asks for output and the other for silence, so the command line is rejected.
  EXPECT_EQ(pack("nodes=0", {"--json", "--quiet"}).status, 2);
}

// One picture per product, the failing product's with the request it could not meet.
TEST_F(Check_test, CheckDrawsAMapPerProduct)
{
  // The target is 0x48000000 + 0x6b8000000 = 0x700000000, which gives one product that boots and
  // one that stops while moving the modules. Both kinds of picture come from a single image.
  Boot_set_case far = {
      "module target in the fourth bank", "-modaddr 0x6b8000000", nullptr, nullptr, {}, {}, {}, {}};
  // The test does not create this folder; the pictures must appear in it, named after the
  // products.
  fs::path maps = dir / "maps";
  Tool_run r = run_tool(
      {"check", image_of(far), "--bootsim", BOOTSIM_PATH, "--map", maps.string(), "--json"});
  EXPECT_EQ(r.status, 3) << r.err;
  Json_value products = document(r.out)["products"];
  ASSERT_EQ(products.items.size(), 2u);
  EXPECT_EQ(products.items[1]["map"].text, (maps / "r8a7796.svg").string());
  auto read = [](fs::path const& p) {
    std::vector<uint8_t> bytes = Bootimage::read_file(p.string());
    return std::string(bytes.begin(), bytes.end());
  };
  std::string booted = read(maps / "r8a7795.svg"), failed = read(maps / "r8a7796.svg");
  // rfind() with position 0 looks at the start alone, so the file must begin with the tag.
  EXPECT_EQ(booted.rfind("<svg ", 0), 0u);
  // Banks are counted from 0, so bank 3 is the fourth, which holds the target. The size in the
  // last label is that of the fixture kernel and changes with it.
  for (char const* label : {"kernel called at 0x48200000", "RAM bank 3, 1 GiB", "-modaddr target",
                            "kernel info page (node 0)", "kernel, 77.1 KiB, digest ok"})
    EXPECT_NE(booted.find(label), std::string::npos) << label;
  // 0x2b000 bytes are 43 pages, the room the three modules of the good set need.
  for (char const* label : {"the boot stopped: fatal: could not find free RAM region for modules",
                            "request: 0x2b000 bytes above 0x700000000: this bank ends below"})
    EXPECT_NE(failed.find(label), std::string::npos) << label;
  // Counting from 0, its banks are 0 and 1.
  EXPECT_EQ(failed.find("RAM bank 2"), std::string::npos) << "the r8a7796 has two banks";
}

// With TMPDIR full the simulator can write neither its report nor what it prints, and
// fails with nothing said; the check names the full folder and stays without a verdict.
TEST_F(Check_test, FullTmpdirIsNamedAsTheCause)
{
  // Packed before TMPDIR is changed and kept outside the full folder, so nothing but the
  // simulator's own files meets the lack of space.
  std::string image = image_of({"good set", "", nullptr, nullptr, {}, {}, {}, {}});
  Full_file_system full(dir / "tmp");
  if (!full.mounted())
    GTEST_SKIP() << full.reason();
  // The tool runs in this process and the simulator inherits its environment, so both see the full
  // folder. The variable is taken out right after the run, before any check can leave the test.
  setenv("TMPDIR", full.path().c_str(), 1);
  Tool_run r = run_tool({"check", image, "--bootsim", BOOTSIM_PATH});
  unsetenv("TMPDIR");
  // The simulator's failure says nothing about the image, so the result is 4, no verdict, and not
  // 3.
  EXPECT_EQ(r.status, 4) << r.err;
  std::string const problem = "  problem:      TMPDIR '" + full.path() +
                              "' is full: the simulator's report and what it prints cannot be "
                              "written there\n";
  // The output is compared as a whole: the cause is repeated for both products and nothing else is
  // printed.
  EXPECT_EQ(r.out, "r8a7795 (rcar3, prr 0x00004f10): NO VERDICT\n" + problem +
                       "r8a7796 (rcar3, prr 0x00005210): NO VERDICT\n" + problem);
}

// `list` names the loader the file holds, as that loader itself prints its build line when
// it boots; a loader without the identity record is said to be unknown.
TEST_F(Check_test, ListNamesTheLoaderTheFileHolds)
{
  struct Loader_case {
    char const* loader;
    char const* platform;
  } const cases[] = {{RCAR3_LOADER, "rcar3"}, {QEMU_LOADER, "qemu-virt"}};
  for (Loader_case const& c : cases) {
    // Leaves out a loader that is not there and still tests the other one.
    if (!fs::exists(c.loader))
      continue;
    Bootimage::Pack_input input;
    input.loader = Bootimage::read_file(c.loader);
    input.modules = good_set();
    std::string image = (dir / (std::string(c.platform) + ".efi")).string();
    Bootimage::write_file_atomically(image, Bootimage::pack(input));

    Bootimage::Process_result boot = Bootimage::run_process(
        {BOOTSIM_PATH, image, "--engine", "emulated", "--platform", c.platform}, 60);
    size_t build = boot.out.find("  Build: ");
    ASSERT_NE(build, std::string::npos) << c.platform << "\n" << boot.out << boot.err;
    // "  Build: " has 9 characters and the loader ends its lines with a carriage return, so this
    // cuts out the text between the two.
    std::string printed = boot.out.substr(build + 9, boot.out.find('\r', build) - build - 9);
    // Without --platform bootsim boots the board the loader was built for, as check does.
    for (char const* engine : {"host", "emulated"}) {
      Bootimage::Process_result own =
          Bootimage::run_process({BOOTSIM_PATH, image, "--engine", engine}, 60);
      EXPECT_EQ(own.status, 0) << c.platform << " " << engine << "\n" << own.err;
      // A warning here would mean that the simulator chose a board the loader was not built for.
      EXPECT_EQ(own.err.find("warning"), std::string::npos) << own.err;
    }

    Tool_run text = run_tool({"list", image});
    // The text printed by the booted loader is the reference, so the listing is checked without a
    // fixed build line in the test.
    EXPECT_NE(text.out.find("loader: " + std::string(c.platform) + ", build " + printed + "\n"),
              std::string::npos)
        << text.out;
    Json_value json = document(run_tool({"list", image, "--json"}).out);
    EXPECT_EQ(json["loader"]["platform"].text, c.platform);
    EXPECT_EQ(json["loader"]["build"].text, printed);

    std::vector<uint8_t> file = Bootimage::read_file(image);
    static char const magic[] = LOADER_IDENTITY_MAGIC;
    // Finds the first magic in the file, here without its closing NUL. Flipping one bit of its
    // first byte then makes the record unrecognisable and leaves the module table as it was.
    auto record = std::search(file.begin(), file.end(), magic, magic + sizeof(magic) - 1);
    ASSERT_NE(record, file.end());
    *record ^= 1;
    Bootimage::write_file_atomically(image, file);
    EXPECT_NE(run_tool({"list", image})
                  .out.find("loader: not known (the loader carries no identity record)\n"),
              std::string::npos);
    Json_value unknown = document(run_tool({"list", image, "--json"}).out);
    // The member has to be present and null; looking at the kind alone would not prove that it is
    // there.
    EXPECT_EQ(unknown.members.count("loader"), 1u);
    EXPECT_EQ(unknown["loader"].kind, Json_value::Kind::Null);
  }
}

TEST(Check_options, ProductsAndRefusedOptions)
{
  Bootimage::Check_options rcar3;
  // The name follows from the bits above the lowest byte: 0x5220 >> 8 is 0x52, the r8a7796, and
  // 0x4f00 >> 8 is 0x4f, the r8a7795. 0x1234 gives 0x12, which has no known name and is shown as a
  // number. The order given is kept.
  rcar3.prrs = {0x5220, 0x4f00, 0x1234};
  std::vector<Bootimage::Product> p = Bootimage::products_of(rcar3);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].name, "r8a7796");
  EXPECT_EQ(p[1].name, "r8a7795");
  EXPECT_EQ(p[2].name, "product 0x12");
  EXPECT_EQ(p[2].prr, 0x1234u);

  Bootimage::Check_options qemu;
  qemu.platform = "qemu-virt";
  p = Bootimage::products_of(qemu);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].platform, "qemu-virt");
  // The virt board has no product number, which is also why --prr is refused for it below.
  EXPECT_FALSE(p[0].prr.has_value());

  // A product number for the virt board, an unknown platform, a check option for a plain listing,
  // and a check without a file. The first element spells out its type because the compiler cannot
  // deduce one from nested braces.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"check", "x.efi", "--platform", "qemu-virt", "--prr", "0x4f10"},
        {"check", "x.efi", "--platform", "board"},
        {"list", "x.efi", "--prr", "0x4f10"},
        {"check"}}) {
    Tool_run r = run_tool(args);
    EXPECT_EQ(r.status, 2) << args.back() << ": " << r.err;
  }
}

} // namespace

// A module whose bytes the kernel receives differ from the table's digest: both engines say
// so on standard error, boot on, and fail with --strict-digests.
TEST_F(Check_test, BootsimWarnsOfAModuleThatDoesNotMatchItsDigest)
{
  Bootimage::Pack_input input;
  input.loader = Bootimage::read_file(RCAR3_LOADER);
  input.modules = good_set();
  input.modules.push_back(
      module(Role::Module, 0, "config", std::vector<uint8_t>(Config_text, Config_text + 10)));
  // The table's digest is taken from the intact module here; the change below is made to the
  // finished file and leaves it out of date.
  std::vector<uint8_t> file = Bootimage::pack(input);
  std::string good = (dir / "good.efi").string(), damaged = (dir / "damaged.efi").string();
  // strlen() leaves out the NUL, as the module's ten bytes do, so the digests are comparable.
  auto digest_of = [](char const* text) {
    return Bootimage::md5_hex_of(reinterpret_cast<uint8_t const*>(text), strlen(text));
  };
  Bootimage::write_file_atomically(good, file);
  replace_once(file, Config_text, "key=VALUE\n");
  Bootimage::write_file_atomically(damaged, file);
  // The module's number is its place in the table, 3 here, behind the three of the good set. The
  // leading newline requires the warning to start a line of its own. Both digests are worked out
  // from the two texts, the table's first.
  std::string const warning =
      "\nbootsim: warning: module " + std::to_string(input.modules.size() - 1) +
      " 'config': its bytes at the kernel call do not match their digest "
      "(table " +
      digest_of(Config_text) + ", bytes " + digest_of("key=VALUE\n") + ")\n";
  for (char const* engine : {"host", "emulated"}) {
    for (bool strict : {false, true}) {
      std::vector<std::string> args = {BOOTSIM_PATH, damaged, "--engine", engine};
      if (strict)
        args.push_back("--strict-digests");
      Bootimage::Process_result run = Bootimage::run_process(args, 60);
      // The strict option changes the exit status, not the text: the warning is expected either
      // way.
      EXPECT_EQ(run.status, strict ? 6 : 0) << engine << "\n" << run.err;
      EXPECT_NE(run.err.find(warning), std::string::npos) << engine << "\n" << run.err;
    }
    // The counterpart: with an intact module the strict option must let the run succeed, without a
    // warning.
    Bootimage::Process_result intact =
        Bootimage::run_process({BOOTSIM_PATH, good, "--engine", engine, "--strict-digests"}, 60);
    EXPECT_EQ(intact.status, 0) << engine << "\n" << intact.err;
    EXPECT_EQ(intact.err.find("warning"), std::string::npos) << engine << "\n" << intact.err;
  }
}

// A report or map that cannot be written fails the run with the reason, on a line of its
// own behind what the firmware printed, on both engines and on both ways a boot ends.
TEST_F(Check_test, BootsimNamesWhyItCannotWriteItsOutputs)
{
  std::string good = image_of({"good set", "", nullptr, nullptr, {}, {}, {}, {}});
  // The target 0x700000000 lies beyond the r8a7796's two banks, so this boot stops and the picture
  // of a failure is drawn.
  std::string stopping =
      image_of({"modules beyond RAM", "-modaddr 0x6b8000000", nullptr, nullptr, {}, {}, {}, {}});
  // The folder "none" is not created, so a file in it cannot be opened.
  std::string none = (dir / "none" / "out").string();
  struct Output_case {
    char const* what;
    std::string image;
    std::vector<std::string> args;
    std::string message;
  };
  // /dev/full can be opened but refuses each write for lack of space, so the error shows up while
  // writing, whereas the missing folder already fails on opening. The newline at the start of the
  // messages checks that they do not continue a line the firmware left open.
  Output_case const cases[] = {
      {"a report on a full disk",
       good,
       {"--report", "/dev/full"},
       "\nbootsim: cannot write /dev/full: No space left on device\n"},
      {"a map in a missing folder",
       good,
       {"--map", none},
       "\nbootsim: cannot write " + none + ": No such file or directory\n"},
      {"the failure map on a full disk",
       stopping,
       {"--platform", "rcar3", "--prr", "r8a7796", "--map", "/dev/full"},
       "\nbootsim: cannot write /dev/full: No space left on device\n"},
  };
  for (char const* engine : {"host", "emulated"})
    for (Output_case const& c : cases) {
      std::vector<std::string> args = {BOOTSIM_PATH, c.image, "--engine", engine};
      args.insert(args.end(), c.args.begin(), c.args.end());
      Bootimage::Process_result run = Bootimage::run_process(args, 60);
      // Status 1 with both engines and for each output, so a lost report or map cannot pass for a
      // good run.
      EXPECT_EQ(run.status, 1) << engine << ", " << c.what << "\n" << run.err;
      EXPECT_NE(run.err.find(c.message), std::string::npos) << engine << ", " << c.what << "\n"
                                                            << run.err;
    }
}
