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
#include "fixture_paths.h"
#include "json_reader.h"
#include "support/boot_set.h"

namespace fs = std::filesystem;

namespace
{

using Bootimage::Json_value;
using Bootimage::Module_input;
using Bootimage::Role;

constexpr char Prompt[] = "\n\x1b[1mKey press reboots...\x1b[m\r\n";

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
  memcpy(&phoff, elf.data() + 32, 8);
  memcpy(&phentsize, elf.data() + 54, 2);
  memcpy(&phnum, elf.data() + 56, 2);
  bool found = false;
  for (unsigned i = 0; i < phnum; ++i) {
    uint8_t* type = elf.data() + phoff + i * phentsize;
    if (type[0] == 2 && !type[1] && !type[2] && !type[3]) {
      type[0] = 0;
      found = true;
    }
  }
  EXPECT_TRUE(found) << "the fixture kernel has a PT_DYNAMIC header";
  return elf;
}

void replace_once(std::vector<uint8_t>& file, std::string const& from, std::string const& to)
{
  auto at = std::search(file.begin(), file.end(), from.begin(), from.end());
  ASSERT_NE(at, file.end()) << from;
  ASSERT_EQ(std::search(at + 1, file.end(), from.begin(), from.end()), file.end()) << from;
  std::copy(to.begin(), to.end(), at);
}

struct Expected {
  std::string verdict;
  std::vector<std::string> message_parts; // each found in the loader's text
  std::string step;
};

struct Boot_set_case {
  char const* what;
  std::string loader_cmdline;
  std::function<void(std::vector<Module_input>&)> change_modules;
  std::function<void(std::vector<uint8_t>&)> change_image;
  std::vector<std::string> check_options;
  Expected r8a7795, r8a7796;
  std::vector<std::string> warnings;
};

class Check_test : public ::testing::Test
{
public:
  void SetUp() override
  {
    if (!fs::exists(RCAR3_LOADER))
      GTEST_SKIP() << "no EFI loader image at " << RCAR3_LOADER;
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
    m.name = m.cmdline = name;
    m.data = std::move(data);
    return m;
  }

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
    if (c.change_modules)
      c.change_modules(input.modules);
    std::vector<uint8_t> file = Bootimage::pack(input);
    if (c.change_image)
      c.change_image(file);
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

Tool_run run_tool(std::vector<std::string> const& args)
{
  std::ostringstream out, err;
  int status = Bootimage::run(args, out, err);
  return {status, out.str(), err.str()};
}

std::string joined(Json_value const& lines)
{
  std::string text;
  for (Json_value const& l : lines.items)
    text += l.text + "\n";
  return text;
}

TEST_F(Check_test, VerdictPerProductForEachBootSet)
{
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
       {}},
      {"root pager for no node",
       "",
       [](auto& m) {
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
    bool bootable = c.r8a7795.verdict == "BOOTABLE" && c.r8a7796.verdict == "BOOTABLE";
    EXPECT_EQ(run.status, bootable ? 0 : 1) << c.what << "\n" << run.err;
    Json_value json = Bootimage::parse_json(run.out);
    EXPECT_EQ(json["bootable"].text, bootable ? "true" : "false") << c.what;
    ASSERT_EQ(json["products"].items.size(), 2u) << c.what;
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
      EXPECT_EQ(joined(v["warnings"]), c.warnings.empty() ? "" : c.warnings[0] + "\n") << where;
    }
  }
}

TEST_F(Check_test, BootableSetShowsKernelEntryModuleAreaAndFreeRam)
{
  Boot_set_case good = {"good set", "", nullptr, nullptr, {}, {}, {}, {}};
  std::string image = image_of(good);
  Bootimage::Check_options options;
  options.bootsim = BOOTSIM_PATH;
  std::vector<Bootimage::Verdict> v = Bootimage::check_image(image, options);
  ASSERT_EQ(v.size(), 2u);

  // The modules lie back to back on pages from the default target address 0x49100000.
  Bootimage::Image_contents c = Bootimage::read_image(Bootimage::read_file(image));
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
  for (Firmware_layout::Piece const& p : Firmware_layout::parse("rcar3", "u-boot").pieces)
    firmware += p.last - p.first + 1;
  EXPECT_LT(v[1].free_ram, 0x38000000ull + 0x40000000ull - firmware);
  EXPECT_GT(v[1].free_ram, 0x38000000ull + 0x40000000ull - firmware - 0x200000ull);

  Tool_run text = run_tool({"check", image, "--bootsim", BOOTSIM_PATH, "--prr", "0x5210"});
  EXPECT_EQ(text.status, 0);
  std::ostringstream expected;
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

  Tool_run plain = run_tool(pack);
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(fs::exists(output)) << "an unbootable image is packed when not refused";
  EXPECT_NE(plain.out.find("r8a7795 (rcar3, prr 0x00004f10): NOT BOOTABLE\n"), std::string::npos)
      << plain.out;
  EXPECT_NE(plain.out.find("  loader says:  No kernel module available\n"), std::string::npos);

  fs::remove(output);
  pack.push_back("--require-bootable");
  Tool_run refused = run_tool(pack);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("refused"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(output));
  for (auto const& entry : fs::directory_iterator(dir))
    EXPECT_EQ(entry.path().string().find(".bootimage-"), std::string::npos);

  pack[8] = "nodes=0";
  Tool_run good = run_tool(pack);
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_TRUE(fs::exists(output));
  EXPECT_EQ(good.out.find("NOT BOOTABLE"), std::string::npos) << good.out;

  Tool_run listed = run_tool({"list", output, "--check", "--bootsim", BOOTSIM_PATH});
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.out.find("module 0: kernel.elf\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("r8a7796 (rcar3, prr 0x00005210): BOOTABLE\n"), std::string::npos);
}

// What a build system sees: --quiet is silent for a good image and shows the verdict of a
// bad one; --json gives the output, whether it was written, and the verdict.
TEST_F(Check_test, PackForBuildSystemsQuietOrJson)
{
  std::string kernel = (dir / "kernel.elf").string();
  fs::copy_file(FIXTURE_KERNEL, kernel);
  std::string output = (dir / "out.efi").string();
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
    bool shows_verdict;
  } const quiet_cases[] = {
      {"good image, quiet", "nodes=0", {"--quiet"}, 0, false},
      {"bad image, quiet", "nodes=5", {"-q"}, 0, true},
      {"bad image, quiet and refused", "nodes=5", {"--quiet", "--require-bootable"}, 1, true},
  };
  for (Case const& c : quiet_cases) {
    Tool_run r = pack(c.nodes, c.options);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    EXPECT_EQ(r.out.find("r8a7795 (rcar3, prr 0x00004f10): ") != std::string::npos, c.shows_verdict)
        << c.what << "\n"
        << r.out;
  }

  Tool_run good = pack("nodes=0", {"--json"});
  ASSERT_EQ(good.status, 0) << good.err;
  Json_value json = Bootimage::parse_json(good.out);
  EXPECT_EQ(json["schema"].text, "bootset/1");
  EXPECT_EQ(json["document"].text, "pack");
  EXPECT_EQ(json["output"].text, output);
  EXPECT_EQ(json["written"].text, "true");
  EXPECT_EQ(json["check"]["document"].text, "check");
  EXPECT_EQ(json["check"]["bootable"].text, "true");
  ASSERT_EQ(json["check"]["products"].items.size(), 2u);
  for (Json_value const& p : json["check"]["products"].items) {
    Json_value const& area = p["module_area"];
    EXPECT_EQ(area["first"].as_u64(), 0x49100000u);
    EXPECT_EQ(area["last"].as_u64() - area["first"].as_u64() + 1, area["size"].as_u64());
  }

  fs::remove(output);
  Tool_run refused = pack("nodes=5", {"--json", "--require-bootable"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_FALSE(fs::exists(output));
  Json_value refusal = Bootimage::parse_json(refused.out);
  EXPECT_EQ(refusal["written"].text, "false");
  EXPECT_EQ(refusal["check"]["products"].items[0]["verdict"].text, "NOT BOOTABLE");

  Tool_run unchecked = pack("nodes=0", {"--json", "--no-check"});
  EXPECT_EQ(Bootimage::parse_json(unchecked.out)["check"].kind, Json_value::Kind::Null);
  EXPECT_EQ(pack("nodes=0", {"--json", "--quiet"}).status, 2);
}

// One picture per product, the failing product's with the request it could not meet.
TEST_F(Check_test, CheckDrawsAMapPerProduct)
{
  Boot_set_case far = {
      "module target in the fourth bank", "-modaddr 0x6b8000000", nullptr, nullptr, {}, {}, {}, {}};
  fs::path maps = dir / "maps";
  Tool_run r = run_tool(
      {"check", image_of(far), "--bootsim", BOOTSIM_PATH, "--map", maps.string(), "--json"});
  EXPECT_EQ(r.status, 1) << r.err;
  Json_value products = Bootimage::parse_json(r.out)["products"];
  ASSERT_EQ(products.items.size(), 2u);
  EXPECT_EQ(products.items[1]["map"].text, (maps / "r8a7796.svg").string());
  auto read = [](fs::path const& p) {
    std::vector<uint8_t> bytes = Bootimage::read_file(p.string());
    return std::string(bytes.begin(), bytes.end());
  };
  std::string booted = read(maps / "r8a7795.svg"), failed = read(maps / "r8a7796.svg");
  EXPECT_EQ(booted.rfind("<svg ", 0), 0u);
  for (char const* label : {"kernel called at 0x48200000", "RAM bank 3, 1 GiB", "-modaddr target",
                            "kernel info page (node 0)", "kernel, 77.1 KiB, digest ok"})
    EXPECT_NE(booted.find(label), std::string::npos) << label;
  for (char const* label : {"the boot stopped: fatal: could not find free RAM region for modules",
                            "request: 0x2b000 bytes above 0x700000000: this bank ends below"})
    EXPECT_NE(failed.find(label), std::string::npos) << label;
  EXPECT_EQ(failed.find("RAM bank 2"), std::string::npos) << "the r8a7796 has two banks";
}

TEST(Check_options, ProductsAndRefusedOptions)
{
  Bootimage::Check_options rcar3;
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
  EXPECT_FALSE(p[0].prr.has_value());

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
