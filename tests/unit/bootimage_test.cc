/*
 * Runs the boot image tool inside the test process, with argument vectors in place of a command
 * line, and judges it by exit status, by its two output streams and by the files it leaves. The
 * fixture writes a synthetic loader and four input files into a directory of its own; a test packs
 * them, then reads the image back, or changes bytes and expects a refusal. Later suites add
 * signing with external programs, built loaders where present, and a packed image read by module
 * code after host loading. The fixture's output path is shared state: helpers use whatever it
 * names at that moment.
 */
#include "bootimage.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <tuple>

#include "bootsim/elf_symbols.h"
#include "env/host_load.h"
#include "env/pe_image.h"
#include "image_reader.h"
#include "json_reader.h"
#include "md5/md5.h"
#include "modules/image_format.h"
#include "support/fake_loader.h"
#include "support/full_file_system.h"
#include "support/module_fixture.h"
#include "support/schema_document.h"

namespace fs = std::filesystem;

namespace
{

// A document the tool wrote, once the schema file accepts it.
Bootimage::Json_value document(std::string const& text)
{
  // EXPECT rather than ASSERT, since an ASSERT macro returns without a value and cannot stand in a
  // function that returns one. Text the schema refuses is therefore still parsed, and the test
  // goes on with the result.
  EXPECT_TRUE(is_valid_document(text));
  return Bootimage::parse_json(text);
}

// What one run of the tool gave back. run_tool fills the fields by position, so swapping out and
// err here would still compile and silently exchange the two streams.
struct Result {
  int status;
  std::string out;
  std::string err;
};

// The streams are new for each run, so a search in them meets nothing from an earlier command.
// Keeping them apart lets a test see where a message went: verify's findings are looked for in
// out, refusals in err.
Result run_tool(std::vector<std::string> const& args)
{
  std::ostringstream out, err;
  int status = Bootimage::run(args, out, err);
  return {status, out.str(), err.str()};
}

// Copies the bytes out instead of casting the pointer, so the offset need not be aligned for T.
// Nothing checks the range: offset + sizeof(T) must lie within the file, and T must be trivially
// copyable.
template <typename T> T at(std::vector<uint8_t> const& file, size_t offset)
{
  T value;
  memcpy(&value, file.data() + offset, sizeof(T));
  return value;
}

// Gives each test its own directory with a loader, a kernel, a root pager, a root task and a plain
// module. The members are public because the cases in tables reach them from lambdas through a
// reference to the fixture.
class Bootimage_test : public ::testing::Test
{
public:
  void SetUp() override
  {
    // The process id and the test's name keep directories apart when several test processes run at
    // the same time.
    dir = fs::temp_directory_path() /
          ("bootimage_test." + std::to_string(getpid()) + "." +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Has to come before the writes below, because an ofstream does not create missing
    // directories.
    fs::create_directories(dir);
    loader = write("loader.efi", fake_loader());
    // The file names matter: a module packed without --name is listed under its file name, so
    // kernel.elf, pager0.elf and root.elf come back in expected listings and messages.
    kernel = write("kernel.elf", program_bytes(0x2345, 1));
    pager = write("pager0.elf", program_bytes(0x1000, 2));
    root = write("root.elf", program_bytes(0x40, 3));
    // 0x777 bytes are the 1911 that the listing test expects as the size of module 3. The content
    // is no ELF file, which the refusal cases use when they give this file as a kernel or root
    // pager.
    config = write("config.txt", pattern_bytes(0x777, 4));
    // Only a path so far; no file stands there until a pack succeeds. The tests for refused input
    // rely on that when they check that the output does not exist.
    output = (dir / "out.efi").string();
  }

  // Takes everything the test wrote with it, whatever its name. GoogleTest also runs this after a
  // failed or skipped test, so a broken run leaves no directory behind.
  void TearDown() override { fs::remove_all(dir); }

  // Puts a file into the test's directory and returns its full path. An existing file of that name
  // is replaced, which is how tests put a damaged image in the place of the packed one; an empty
  // vector gives an empty file.
  std::string write(std::string const& name, std::vector<uint8_t> const& bytes)
  {
    std::string path = (dir / name).string();
    // The stream is a temporary that dies at the end of this statement, so the bytes are flushed
    // and the file closed before the path is handed to the tool.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
  }

  // A full boot set; the root pager is named before the kernel on purpose.
  std::vector<std::string> full_pack()
  {
    // Tests change this list by position, so a new argument in the middle breaks them. The values
    // sit at 2 loader, 4 output, 8 root pager, 10 its nodes, 12 kernel, 14 root task, 16 module
    // file, 18 its name and 20 its type; options appended at the end still apply to the last
    // module when they are module options.
    return {"pack",
            "--loader",
            loader,
            "-o",
            output,
            "--cmdline",
            "-wait -modaddr 0x1000000",
            "--pager0",
            pager,
            "--attr",
            "nodes=0:2-3",
            "--kernel",
            kernel + "=-v -x",
            "--roottask",
            root,
            "--module",
            config,
            "--name",
            "config",
            "--type",
            "5",
            "--attr",
            "reloc=1"};
  }

  // Packs the full set to the current output path and returns the file's bytes. A second call
  // overwrites the file, so a test can get a good image back after it damaged the one on disk.
  std::vector<uint8_t> packed()
  {
    Result r = run_tool(full_pack());
    EXPECT_EQ(r.status, 0) << r.err;
    return Bootimage::read_file(output);
  }

  // list, verify, check and extract (of what `extract_choice` names) refuse the damaged
  // file with `message` on standard error, and extract writes nothing.
  void expect_readers_refuse(std::vector<uint8_t> const& damaged, std::string const& what,
                             std::string const& message,
                             std::vector<std::string> const& extract_choice)
  {
    // The damaged bytes go to out.efi while the commands read the path in output, so a caller must
    // not have pointed output elsewhere.
    write("out.efi", damaged);
    std::string const file = (dir / "module.bin").string();
    // The path for the extracted module is fixed here and the caller adds only the choice, such as
    // --index 0 or --loader. The existence check after each command then looks at the one file
    // extract could have made.
    std::vector<std::string> extract = {"extract", output, "-o", file};
    extract.insert(extract.end(), extract_choice.begin(), extract_choice.end());
    for (std::vector<std::string> command : std::vector<std::vector<std::string>>{
             {"list", output}, {"verify", output}, {"check", output}, extract}) {
      Result r = run_tool(command);
      EXPECT_EQ(r.status, 1) << what << ", " << command[0];
      EXPECT_NE(r.err.find(message), std::string::npos)
          << what << ", " << command[0] << ": " << r.err;
      EXPECT_FALSE(fs::exists(file)) << what;
    }
  }

  fs::path dir;
  std::string loader, kernel, pager, root, config, output;
};

TEST_F(Bootimage_test, PackAppendsOneSectionAndFillsTheImageInfo)
{
  // The loader is built a second time for comparison; this works because fake_loader gives the
  // same bytes on each call, as the range comparison below needs.
  std::vector<uint8_t> in = fake_loader();
  std::vector<uint8_t> out = packed();
  Pe::Layout l = Pe::read_layout(out);

  ASSERT_EQ(l.sections.size(), 4u);
  // The fake loader has three sections, so index 3 is the one that packing added.
  Pe::Section_header const& s = l.sections[3];
  EXPECT_EQ(std::string(s.name, 8), ".modules");
  EXPECT_EQ(s.virtual_address, 0x5000u) << "the old image size, page-aligned";
  EXPECT_EQ(s.pointer_to_raw_data, in.size())
      << "right behind the loader's file data, the zero-initialised data taking none";
  EXPECT_EQ(s.characteristics, 0xc0000040u);
  EXPECT_EQ(s.size_of_raw_data, s.virtual_size);
  EXPECT_EQ(s.virtual_size % 4096, 0u);
  EXPECT_EQ(l.optional.size_of_image, s.virtual_address + s.virtual_size);
  // Nothing may follow the new section's data in the file, which is also a condition for signing:
  // signing_problem objects to data behind the last section.
  EXPECT_EQ(out.size(), s.pointer_to_raw_data + s.size_of_raw_data);
  EXPECT_TRUE(
      std::equal(in.begin() + 0x1000, in.begin() + Fake_loader_info_offset, out.begin() + 0x1000))
      << "the loader's own bytes stay";

  // The record's offset is the same in the file and in memory, so it can be read from the file's
  // bytes directly. This does not hold for the modules' section, whose file position is lower than
  // its address.
  Image_info info = at<Image_info>(out, Fake_loader_info_offset);
  EXPECT_EQ(info.processed, 1u);
  EXPECT_EQ(info.base, 0u);
  EXPECT_EQ(info.loader_end, 0x5000u - Fake_loader_data_slack)
      << "the data end of the loader's identity record, short of its sections' end";
  // Both offsets are the start of the new section: the image's attribute list is the first thing
  // in it, which the comparison with ATTR below confirms.
  EXPECT_EQ(info.image_data, 0x5000u);
  EXPECT_EQ(info.image_attr_offset, 0x5000u);
  EXPECT_EQ(info.extra_addr, 0u);
  EXPECT_EQ(info.header_offset % 8, 0u);
  // memory_image lays the sections out at their addresses, so offsets from the info record index
  // it directly. Used on the plain file they would miss by the size of the zero-initialised data,
  // which takes no file bytes.
  std::vector<uint8_t> placed = Pe::memory_image(out);
  EXPECT_EQ(memcmp(placed.data() + 0x5000, "ATTR", 4), 0);
  EXPECT_EQ(memcmp(placed.data() + info.header_offset, MODINFO_HDR_MAGIC, 32), 0);
}

TEST_F(Bootimage_test, ModulesLieOnPagesInKernelFirstOrderWithTheirDigests)
{
  std::vector<uint8_t> out = packed();
  Bootimage::Image_contents c = Bootimage::read_image(out);
  EXPECT_EQ(c.loader_cmdline, "-wait -modaddr 0x1000000");
  // Module offsets count from the load address, as the firmware places the file.
  std::vector<uint8_t> placed = Pe::memory_image(out);

  // What the listing must hold for each input, in packed order and not in the order of the
  // arguments: the kernel is first although --pager0 came before it. A command line starts with
  // the module's name, so the kernel's arguments -v -x become kernel.elf -v -x.
  struct Expected {
    std::string file;
    std::string name;
    unsigned type;
    std::string cmdline;
    Bootimage::Attributes attrs;
  } expected[] = {{kernel, "kernel.elf", 1, "kernel.elf -v -x", {}},
                  {pager, "pager0.elf", 2, "pager0.elf", {{"nodes", "0:2-3"}}},
                  {root, "root.elf", 3, "root.elf", {}},
                  {config, "config", 5, "config", {{"reloc", "1"}}}};
  ASSERT_EQ(c.modules.size(), 4u);
  // Zero means that no module came before, so the check of the gap is left out for the first one.
  uint64_t previous_end = 0;
  for (unsigned i = 0; i < 4; ++i) {
    Bootimage::Listed_module const& m = c.modules[i];
    std::vector<uint8_t> bytes = Bootimage::read_file(expected[i].file);
    EXPECT_EQ(m.name, expected[i].name);
    EXPECT_EQ(m.type, expected[i].type);
    EXPECT_EQ(m.cmdline, expected[i].cmdline);
    EXPECT_EQ(m.attrs, expected[i].attrs);
    EXPECT_EQ(m.size, bytes.size());
    EXPECT_EQ(m.size_alt, bytes.size());
    EXPECT_EQ(m.offset % 4096, 0u);
    // Compares the module's bytes at its offset in the placed image with the input file, so an
    // offset that is well aligned but wrong is still caught.
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), placed.begin() + ptrdiff_t(m.offset)));
    EXPECT_EQ(m.md5, Bootimage::md5_hex_of(bytes.data(), bytes.size()));
    EXPECT_EQ(m.md5.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(m.md5_alt, m.md5);
    if (previous_end) {
      // Rounds the end of the previous module up to the next page: an end of 0x6777 gives 0x7000,
      // and an end of exactly 0x7000 stays there. Equality also rules out unused pages between
      // modules.
      EXPECT_EQ(m.offset, (previous_end + 4095) / 4096 * 4096);
      // The padding must be zero. Leftover bytes there would make the image depend on more than
      // its inputs and would break the comparison of two packs.
      EXPECT_TRUE(std::all_of(placed.begin() + ptrdiff_t(previous_end),
                              placed.begin() + ptrdiff_t(m.offset),
                              [](uint8_t b) { return b == 0; }));
    }
    previous_end = m.offset + m.size;
  }
}

TEST_F(Bootimage_test, ListAndVerifyReadThePackedImage)
{
  packed();
  Result text = run_tool({"list", output});
  EXPECT_EQ(text.status, 0);
  // Strings with several line ends also fix that the lines follow one another. Type 5 is printed
  // without a name in brackets, unlike type 1 (Kernel); the JSON below says the same with a null
  // type_name.
  for (std::string line : std::vector<std::string>{
           "loader command line: -wait -modaddr 0x1000000\n", "image tool: bootimage 1.0\n",
           "4 modules\n", "module 0: kernel.elf\n  type:    1 (Kernel)\n",
           "module 3: config\n  type:    5\n  size:    1911\n", "  attr:    nodes=0:2-3\n",
           "  cmdline: kernel.elf -v -x\n"})
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;

  Result json = run_tool({"list", output, "--json"});
  EXPECT_EQ(json.status, 0);
  Bootimage::Json_value listing = document(json.out);
  EXPECT_EQ(listing["schema"].text, "bootset/1");
  EXPECT_EQ(listing["document"].text, "list");
  EXPECT_EQ(listing["loader_cmdline"].text, "-wait -modaddr 0x1000000");
  ASSERT_EQ(listing["modules"].items.size(), 4u) << json.out;
  Bootimage::Json_value const& config = listing["modules"].items[3];
  EXPECT_EQ(config["index"].as_u64(), 3u);
  EXPECT_EQ(config["type"].as_u64(), 5u);
  EXPECT_EQ(config["type_name"].kind, Bootimage::Json_value::Kind::Null);
  EXPECT_EQ(config["name"].text, "config");
  EXPECT_EQ(config["size"].as_u64(), 1911u);
  EXPECT_EQ(listing["modules"].items[0]["type_name"].text, "Kernel");
  // Looks through the attributes of all modules, so it proves that reloc=1 reached the JSON but
  // not which module it belongs to; the test of the packed modules checks that.
  bool reloc = false;
  for (auto const& m : listing["modules"].items)
    for (auto const& a : m["attributes"].items)
      reloc = reloc || (a["key"].text == "reloc" && a["value"].text == "1");
  EXPECT_TRUE(reloc) << json.out;

  Result ok = run_tool({"verify", output});
  EXPECT_EQ(ok.status, 0);
  EXPECT_NE(ok.out.find("module 0 kernel.elf: ok\n"), std::string::npos) << ok.out;

  std::vector<uint8_t> damaged = Bootimage::read_file(output);
  // The offset is taken from the image itself, then placed_byte turns it into a position in the
  // file. One flipped bit in the root task must be enough to change its digest.
  Bootimage::Image_contents c = Bootimage::read_image(damaged);
  *placed_byte(damaged, c.modules[2].offset + 5) ^= 1;
  write("out.efi", damaged);
  Result bad = run_tool({"verify", output});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("module 2 root.elf: MISMATCH"), std::string::npos) << bad.out;
  // A mismatch in module 2 does not spoil the result for its neighbours: each module has its own
  // line, and only the exit status sums them up.
  EXPECT_NE(bad.out.find("module 1 pager0.elf: ok\n"), std::string::npos);
}

// Names and command lines reach the JSON as UTF-8: valid text unchanged, other bytes as
// U+FFFD, never as Latin-1 read into UTF-8.
TEST_F(Bootimage_test, ListJsonKeepsUtf8AndReplacesOtherBytes)
{
  // A name given with --name also becomes the first word of the command line, so the kernel's
  // expected command line is the new name followed by the argument after the equals sign. Both
  // parts hold two-byte UTF-8 characters.
  Result r = run_tool({"pack", "--loader", loader, "-o", output, "--no-check", "--kernel",
                       kernel + "=caf\xc3\xa9", "--name", "na\xc3\xafve", "--module", config,
                       "--name", "cfg\xff"});
  ASSERT_EQ(r.status, 0) << r.err;
  Result json = run_tool({"list", output, "--json"});
  Bootimage::Json_value listing = document(json.out);
  ASSERT_EQ(listing["modules"].items.size(), 2u) << json.out;
  EXPECT_NE(json.out.find("\"name\": \"na\xc3\xafve\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"cmdline\": \"na\xc3\xafve caf\xc3\xa9\""), std::string::npos);
  // The byte ff occurs in no valid UTF-8 text, so it is replaced by U+FFFD, which is written as
  // the three bytes ef bf bd.
  EXPECT_NE(json.out.find("\"name\": \"cfg\xef\xbf\xbd\""), std::string::npos) << json.out;

  // The text listing shows UTF-8 as it is where the locale's text is UTF-8, and escapes
  // every other byte, and every byte in any other locale.
  struct Locale_case {
    // The name to switch to, followed by the two lines expected under it. In the second row the
    // doubled backslashes stand for the printed characters, a backslash and x with two digits, not
    // for the bytes themselves.
    char const* locale;
    char const* name;
    char const* cmdline;
  } const locales[] = {
      {"C.UTF-8", "module 0: na\xc3\xafve\n", "  cmdline: na\xc3\xafve caf\xc3\xa9\n"},
      {"C", "module 0: na\\xc3\\xafve\n", "  cmdline: na\\xc3\\xafve caf\\xc3\\xa9\n"},
  };
  for (Locale_case const& l : locales) {
    // The locale belongs to the whole process, and the tool runs in this process, so the change
    // reaches its listing. Without the locale the expected lines mean nothing, hence ASSERT.
    ASSERT_NE(setlocale(LC_CTYPE, l.locale), nullptr) << l.locale;
    Result text = run_tool({"list", output});
    EXPECT_NE(text.out.find(l.name), std::string::npos) << l.locale << "\n" << text.out;
    EXPECT_NE(text.out.find(l.cmdline), std::string::npos) << l.locale << "\n" << text.out;
    // The lone ff is escaped under both locales, since it is no valid text in either.
    EXPECT_NE(text.out.find("module 1: cfg\\xff\n"), std::string::npos) << text.out;
  }
  // Puts the process-wide setting back so that tests run after this one in the same process do not
  // depend on it.
  setlocale(LC_CTYPE, "C");
}

TEST_F(Bootimage_test, PackingTwiceGivesTheSameBytes)
{
  // Both runs write the same path with the same inputs. Any difference, such as a time stamp or
  // padding that was not set, would also break the tests that compare a repacked or replaced image
  // byte for byte.
  std::vector<uint8_t> first = packed();
  std::vector<uint8_t> second = packed();
  EXPECT_EQ(first, second);
}

TEST_F(Bootimage_test, FirstModuleOffsetFixesTheLayout)
{
  std::vector<std::string> args = full_pack();
  args.insert(args.end(), {"--first-module-offset", "0x10000"});
  ASSERT_EQ(run_tool(args).status, 0);
  Bootimage::Image_contents c = Bootimage::read_image(Bootimage::read_file(output));
  EXPECT_EQ(c.modules[0].offset, 0x10000u);

  // One value for each way to be wrong: 0x10001 is not on a page, 0x4000 is on a page but below
  // 0x5000, where the modules' section starts, and x is no number.
  for (std::string bad : {"0x10001", "0x4000", "x"}) {
    // An image from the pack above or from an earlier round would make the check for a missing
    // output fail.
    fs::remove(output);
    std::vector<std::string> a = full_pack();
    a.insert(a.end(), {"--first-module-offset", bad});
    Result r = run_tool(a);
    EXPECT_NE(r.status, 0) << bad;
    EXPECT_NE(r.err.find("--first-module-offset"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(output));
  }
}

TEST_F(Bootimage_test, PacksAsManyModulesAsTheLoaderBootsAndMoreOnlyForItsTests)
{
  // The counts stand on both sides of the two limits: 128 and 129 for what the loader boots, 256
  // and 257 for what can be packed with --allow-too-many-modules. The option lifts the first limit
  // and leaves the second.
  struct Case {
    unsigned modules;
    bool allowed;
    char const* refusal; // null when packed
  } const cases[] = {
      {128, false, nullptr},
      {129, false, "too many modules: 129; the loader boots at most 128"},
      {129, true, nullptr},
      {256, true, nullptr},
      {257, true, "too many modules: 257; the loader's module sorter holds at most 256"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(std::to_string(c.modules) + (c.allowed ? " allowed" : ""));
    fs::remove(output);
    std::vector<std::string> args = full_pack();
    args.push_back("--no-check");
    if (c.allowed)
      args.push_back("--allow-too-many-modules");
    // Counting starts at 4 because full_pack already names four modules, so 128 needs 124 more.
    // Each gets a name of its own, c4, c5 and so on, since pack refuses two modules with one name
    // although they share a file.
    for (unsigned i = 4; i < c.modules; ++i)
      args.insert(args.end(), {"--module", config, "--name", "c" + std::to_string(i)});
    Result r = run_tool(args);
    if (c.refusal) {
      EXPECT_EQ(r.status, 2);
      EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(output));
    } else {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(Bootimage::read_image(Bootimage::read_file(output)).modules.size(), c.modules);
    }
  }
}

// A mistake, its message and its exit status: 2 for a mistake in the command line, found
// before anything is read, 1 for an input refused while working.
struct Refusal {
  char const* what;
  // Edits the arguments of full_pack in place before the run. It also gets the fixture, so it can
  // write further input files or move the output path that is checked afterwards.
  std::function<void(Bootimage_test&, std::vector<std::string>&)> change;
  char const* message;
  // Cases that leave this out expect 1; mistakes in the command line name 2 after their message.
  int status = 1;
};

TEST_F(Bootimage_test, RefusedInputsLeaveNoOutput)
{
  std::vector<uint8_t> x86 = fake_loader();
  // The PE header starts at 0x40; four signature bytes later stands the machine field, low byte
  // first. The two bytes make it 0x8664, the number for x86-64.
  x86[0x44] = 0x64;
  x86[0x45] = 0x86;
  std::vector<uint8_t> pe32 = fake_loader();
  // The optional header follows the four signature bytes and the 20 bytes of COFF header, at 0x40
  // + 24 = 0x58, and begins with its magic. 0x010b marks a PE32 file where PE32+ is needed.
  pe32[0x40 + 24] = 0x0b;
  pe32[0x40 + 25] = 0x01;
  std::vector<uint8_t> no_info = fake_loader();
  // One wrong byte at the start of the record is enough for the search for its magic to find
  // nothing.
  no_info[Fake_loader_info_offset] = 'x';
  std::vector<uint8_t> signed_loader = fake_loader();
  // In a PE32+ file the data directories start 112 bytes into the optional header, at 0xc8. Entry
  // 4, the certificate table, is at 0xe8, and its size follows at 0xec. A size that is not zero
  // makes the loader count as signed.
  signed_loader[0x40 + 24 + 112 + 4 * 8 + 4] = 0x10;
  // Builds a loader that differs from the good one in its identity record alone. The record is
  // copied out, changed and copied back, so each case can set a field by name and leave the rest
  // valid.
  auto identity_changed = [](std::function<void(Loader_identity&)> change) {
    std::vector<uint8_t> file = fake_loader();
    Loader_identity id = at<Loader_identity>(file, Fake_loader_identity_offset);
    change(id);
    memcpy(file.data() + Fake_loader_identity_offset, &id, sizeof(id));
    return file;
  };
  std::vector<uint8_t> no_identity =
      identity_changed([](Loader_identity& id) { id.magic[0] = 'x'; });
  std::vector<uint8_t> identity_v0 = identity_changed([](Loader_identity& id) { id.version = 0; });
  // The message for this case reports 40 bytes and the one for version 0 reports 48, which is the
  // size in a good record.
  std::vector<uint8_t> short_identity = identity_changed([](Loader_identity& id) { id.size = 40; });
  // The loader's sections end at 0x5000, so this end of data lies just one byte outside them.
  std::vector<uint8_t> data_end_beyond =
      identity_changed([](Loader_identity& id) { id.data_end = 0x5001; });
  std::vector<uint8_t> x86_elf = program_bytes(0x100, 7);
  // Byte 18 of an ELF header is the low byte of the machine field, and 62 stands for x86-64.
  x86_elf[18] = 62;
  std::vector<uint8_t> short_elf = program_bytes(0x40, 8);
  // The header of a 64-bit ELF file is 64 bytes long, so this one is a single byte short although
  // its first bytes are right.
  short_elf.resize(63);

  Refusal refusals[] = {
      {"missing loader", [](auto& t, auto& a) { a[2] = (t.dir / "nothing.efi").string(); },
       "cannot read"},
      {"missing module",
       [](auto& t, auto& a) {
         a.insert(a.end(), {"--module", (t.dir / "none").string()});
       },
       "cannot read"},
      {"unreadable module",
       [](auto& t, auto& a) {
         // Names a directory. It exists, so a test for existence would let it pass, but it has no
         // bytes to read as a file.
         a.insert(a.end(), {"--module", t.dir.string()});
       },
       "cannot read"},
      {"empty module",
       [](auto& t, auto& a) {
         a.insert(a.end(), {"--module", t.write("empty", {})});
       },
       "must not have zero size"},
      {"257 modules",
       [](auto& t, auto& a) {
         // 253 more modules and the four of full_pack make 257. The message speaks of the limit of
         // 128, because the option that raises it is not given.
         for (int i = 0; i < 253; ++i)
           a.insert(a.end(), {"--module", t.config, "--name", "c" + std::to_string(i)});
       },
       "too many modules: 257; the loader boots at most 128 (--allow-too-many-modules packs up "
       "to 256 for tests of that limit)\n(see 'bootimage pack --help')",
       2},
      {"no image info record", [&](auto& t, auto& a) { a[2] = t.write("l.efi", no_info); },
       "the loader '{dir}/l.efi' carries no image info record"},
      {"no identity record", [&](auto& t, auto& a) { a[2] = t.write("l.efi", no_identity); },
       "no loader identity record"},
      {"identity version 0", [&](auto& t, auto& a) { a[2] = t.write("l.efi", identity_v0); },
       "the loader '{dir}/l.efi' has a damaged identity record: version 0, 48 bytes"},
      {"identity record too short",
       [&](auto& t, auto& a) { a[2] = t.write("l.efi", short_identity); },
       "has a damaged identity record: version 1, 40 bytes"},
      {"data end beyond the sections",
       [&](auto& t, auto& a) { a[2] = t.write("l.efi", data_end_beyond); },
       "puts the end of its data outside its sections"},
      {"already packed",
       [](auto& t, auto& a) {
         // Makes a good image first, then gives that image as the loader of a second pack. The
         // output moves to again.efi, since out.efi now exists rightly and the final check must
         // look at the file the refused run would have written.
         EXPECT_EQ(run_tool(t.full_pack()).status, 0);
         a[2] = t.output;
         a[4] = (t.dir / "again.efi").string();
         t.output = a[4];
       },
       "the loader '{dir}/out.efi' is already packed; give the loader as built "
       "(bootstrap-rcar3.efi or bootstrap-qemu.efi), or get it back with 'bootimage extract "
       "IMAGE --loader -o FILE'"},
      {"x86-64 image", [&](auto& t, auto& a) { a[2] = t.write("l.efi", x86); }, "not AArch64"},
      {"PE32 image", [&](auto& t, auto& a) { a[2] = t.write("l.efi", pe32); }, "no PE32+"},
      {"not PE at all", [](auto& t, auto& a) { a[2] = t.config; },
       "the loader '{dir}/config.txt' is not a PE32+ AArch64 image: no MZ header; give the "
       "built loader, bootstrap-rcar3.efi or bootstrap-qemu.efi"},
      {"the loader's ELF file", [](auto& t, auto& a) { a[2] = t.kernel; },
       "no MZ header; give the built loader, bootstrap-rcar3.efi or bootstrap-qemu.efi (this is "
       "an ELF file: the loader's .efi image is made from it)"},
      {"signed loader", [&](auto& t, auto& a) { a[2] = t.write("l.efi", signed_loader); },
       "signed"},
      {"kernel that is no ELF file", [](auto& t, auto& a) { a[12] = t.config; },
       "the kernel '{dir}/config.txt' is not an AArch64 ELF executable: the loader would stop "
       "with \"Could not gather load section infos (no ELF executable)\"; give the program's "
       "linked ELF file (--allow-unbootable packs it anyway)"},
      {"x86-64 kernel", [&](auto& t, auto& a) { a[12] = t.write("x86.elf", x86_elf); },
       "the kernel '{dir}/x86.elf' is not an AArch64 ELF executable: the loader would stop with "
       "\"Could not gather load section infos (wrong ELF architecture)\""},
      {"root pager that is no ELF file", [](auto& t, auto& a) { a[8] = t.config; },
       "the root pager '{dir}/config.txt' is not an AArch64 ELF executable"},
      {"root task shorter than an ELF header",
       [&](auto& t, auto& a) { a[14] = t.write("short.elf", short_elf); },
       "the root task '{dir}/short.elf' is not an AArch64 ELF executable: the loader would stop "
       "with \"Could not gather load section infos (no ELF executable)\""},
      {"bad nodes", [](auto&, auto& a) { a[10] = "nodes=0:2-x"; },
       "--attr nodes=0:2-x: the item '2-x' is invalid; give node numbers and ranges, such as "
       "nodes=0:2-3\n(see 'bootimage pack --help')",
       2},
      {"letter nodes", [](auto&, auto& a) { a[10] = "nodes=a"; }, "the item 'a' is invalid", 2},
      {"no kernel", [](auto&, auto& a) { a[11] = "--module"; },
       "pack needs --kernel FILE: an image holds exactly one kernel", 2},
      {"two kernels",
       [](auto& t, auto& a) {
         // The second kernel gets a name of its own so that the run cannot fail for a repeated
         // module name instead.
         a.insert(a.end(), {"--kernel", t.root, "--name", "second"});
       },
       "exactly one kernel", 2},
      {"type 8", [](auto&, auto& a) { a[20] = "8"; }, "--type must be 0 to 7", 2},
      {"attribute before any module",
       [](auto&, auto& a) {
         // Puts the attribute right behind the command word, before the first option that names a
         // module, so there is nothing it could belong to.
         a.insert(a.begin() + 1, {"--attr", "a=b"});
       },
       "must follow the module", 2},
      {"attribute twice",
       [](auto&, auto& a) {
         // Attributes apply to the module named last. That is config, which already has reloc=1.
         a.insert(a.end(), {"--attr", "reloc=2"});
       },
       "given twice", 2},
      {"attribute without '='", [](auto&, auto& a) { a[10] = "nodes"; }, "KEY=VALUE", 2},
      {"no output", [](auto&, auto& a) { a.erase(a.begin() + 3, a.begin() + 5); }, "pack needs -o",
       2},
      {"output over the kernel", [](auto& t, auto& a) { a[4] = t.kernel; },
       "refused: the image '{dir}/kernel.elf' is module 'kernel.elf', which writing it would "
       "destroy; name another file for the image; nothing written",
       2},
      {"a layout of no platform",
       [](auto&, auto& a) {
         a.insert(a.end(), {"--firmware", "bogus"});
       },
       "--firmware: no firmware layout 'bogus'; the layouts are u-boot, u-boot-uncached and "
       "outside for rcar3, "
       "edk2, u-boot, edk2-1g, u-boot-1g and outside for qemu-virt, or give inclusive page "
       "ranges FIRST-LAST,...\n(see 'bootimage pack --help')",
       2},
      {"a first module offset off a page",
       [](auto&, auto& a) {
         // 0x1001 is 4097, one byte past a page; the message prints the value in decimal.
         a.insert(a.end(), {"--first-module-offset", "0x1001"});
       },
       "--first-module-offset must be a multiple of 4096, not 4097", 2},
      {"unknown option", [](auto&, auto& a) { a.push_back("--frobnicate"); }, "unknown option", 2},
  };
  for (Refusal const& r : refusals) {
    // A case may have moved output to another file, so the path is set again before each round.
    // The remove matters too, since the case of the packed loader leaves a real image there.
    output = (dir / "out.efi").string();
    fs::remove(output);
    std::vector<std::string> args = full_pack();
    r.change(*this, args);
    Result result = run_tool(args);
    EXPECT_EQ(result.status, r.status) << r.what << ": " << result.err;
    std::string message = r.message;
    // Fills in the test's directory, which the table cannot know in advance. The 5 is the length
    // of {dir}, and the loop goes on until no placeholder is left.
    for (size_t at; (at = message.find("{dir}")) != std::string::npos;)
      message.replace(at, 5, dir.string());
    EXPECT_NE(result.err.find(message), std::string::npos) << r.what << ": " << result.err;
    EXPECT_FALSE(fs::exists(output)) << r.what;
    // A refused run must not leave a temporary file behind either. The whole path is searched, and
    // the directory's own name, which begins with bootimage_test, does not contain the pattern.
    for (auto const& entry : fs::directory_iterator(dir))
      EXPECT_EQ(entry.path().string().find(".bootimage-"), std::string::npos) << r.what;
  }
}

// The other commands' mistakes; the image named does not exist, so each is found before
// anything is read.
TEST_F(Bootimage_test, EveryMistakeInTheCommandLineExitsWithTwoAndPointsToItsHelp)
{
  // The message is a part that standard error must contain, so the table can give just the piece
  // that tells one mistake from another. Where it ends with a line about --help, that line must
  // name the right command.
  struct Mistake {
    std::vector<std::string> args;
    std::string message;
  } const mistakes[] = {
      {{}, "usage: bootimage COMMAND"},
      {{"frobnicate"}, "bootimage: unknown command 'frobnicate'\n(see 'bootimage --help')"},
      {{"check", "none.efi", "--firmware", "bogus"},
       "bootimage: --firmware: no firmware layout 'bogus'; the layouts are u-boot, u-boot-uncached "
       "and outside for rcar3"},
      {{"check", "none.efi", "--platform", "rcar3", "--firmware", "edk2"},
       "--firmware: no firmware layout 'edk2' for platform rcar3; its layouts are u-boot, "
       "u-boot-uncached and "
       "outside, or give inclusive page ranges FIRST-LAST,...\n(see 'bootimage check --help')"},
      {{"check", "none.efi", "--prr", "r8a7797"},
       "--prr needs a 32-bit number or a product name (r8a7795, r8a7796), not 'r8a7797'"},
      {{"check", "none.efi", "--platform", "rcar4"},
       "--platform must be rcar3 or qemu-virt, not 'rcar4'"},
      {{"check", "none.efi", "--engine", "fast"}, "--engine must be emulated or host, not 'fast'"},
      {{"check", "none.efi", "--json", "--quiet"}, "--json and --quiet exclude each other"},
      {{"check"}, "check needs an image\n(see 'bootimage check --help')"},
      {{"list", "none.efi", "--prr", "0x5210"}, "the check options need --check"},
      {{"verify", "a.efi", "b.efi"}, "verify takes one image\n(see 'bootimage verify --help')"},
      {{"extract", "none.efi", "--index", "1"}, "extract needs -o"},
      {{"extract", "none.efi", "--index", "x", "-o", "m"}, "--index needs a number, not 'x'"},
      {{"extract", "none.efi", "-o", "m"}, "extract needs one of --index, --name and --loader"},
      {{"sign", "none.efi", "--key", "k"}, "sign needs --key and --cert"},
      {{"pack", "--loader", "none.efi", "--kernel", "k", "-o"},
       "-o needs a value\n(see 'bootimage pack --help')"},
  };
  for (Mistake const& m : mistakes) {
    Result r = run_tool(m.args);
    // Status 2 also shows the order of work: reading the absent image first would give status 1,
    // as a missing loader does in the test before.
    EXPECT_EQ(r.status, 2) << m.message << ": " << r.err;
    EXPECT_NE(r.err.find(m.message), std::string::npos) << r.err;
  }
}

TEST_F(Bootimage_test, AllowUnbootablePacksProgramsThatAreNoElfFiles)
{
  // All three programs come from one file, so two of them need --name: the default would be
  // config.txt each time, and pack refuses repeated names. The kernel keeps the default.
  Result r = run_tool({"pack", "--loader", loader, "-o", output, "--no-check", "--allow-unbootable",
                       "--kernel", config, "--pager0", config, "--name", "pager0", "--roottask",
                       config, "--name", "root"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Bootimage::read_image(Bootimage::read_file(output)).modules.size(), 3u);
}

TEST_F(Bootimage_test, EveryCommandAnswersHelp)
{
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"},
                                        {"pack", "--help"},
                                        {"list", "--help"},
                                        {"verify", "-h"},
                                        {"check", "--help"},
                                        {"extract", "--help"},
                                        {"sign", "--help"}}) {
    Result r = run_tool(args);
    EXPECT_EQ(r.status, 0) << args[0];
    // rfind with position 0 can match at the start only, so this asks that the text begins with
    // the usage line. Help that was asked for goes to standard output with status 0, while the
    // calls without arguments below end with 2.
    EXPECT_EQ(r.out.rfind("usage: bootimage", 0), 0u) << r.out;
  }
  EXPECT_EQ(run_tool({}).status, 2);
  EXPECT_EQ(run_tool({"sign"}).status, 2);
  EXPECT_EQ(run_tool({"list"}).status, 2);
}

TEST_F(Bootimage_test, UnpackedOrDamagedImagesAreNotListed)
{
  for (char const* command : {"list", "verify", "check"}) {
    // Here the plain loader is a valid PE image, so the commands must notice that it holds no
    // modules and say how to pack it, instead of calling it damaged.
    Result unpacked = run_tool({command, loader});
    EXPECT_EQ(unpacked.status, 1) << command;
    EXPECT_NE(unpacked.err.find("bootimage: '" + loader +
                                "' is not packed: it is a loader without modules; pack it first "
                                "with 'bootimage pack --loader IMAGE -o OUT.efi --kernel FILE "
                                "...'"),
              std::string::npos)
        << command << ": " << unpacked.err;
  }

  std::vector<uint8_t> out = packed();
  Image_info info = at<Image_info>(out, Fake_loader_info_offset);
  // The module records follow the header directly, so the first one starts where the header ends.
  // The offset counts from the load address and has to go through placed_byte to reach the file.
  uint64_t first_record = info.header_offset + sizeof(Modinfo_header);
  // About 2 GiB, far beyond the image, so module 0 would run past its end wherever it starts.
  uint32_t huge = 0x7fffffff;
  memcpy(placed_byte(out, first_record + offsetof(Modinfo_module, size)), &huge, 4);
  write("out.efi", out);
  Result damaged = run_tool({"verify", output});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_NE(damaged.err.find("bootimage: '" + output + "' is damaged: module 0 at offset"),
            std::string::npos)
      << damaged.err;
  EXPECT_NE(damaged.err.find("lies outside the image; copy or pack it again"), std::string::npos)
      << damaged.err;

  // Packs again because the file on disk is the damaged one by now. The modules' section is last
  // in the file, so cutting the file in half leaves it incomplete.
  std::vector<uint8_t> cut = packed();
  cut.resize(cut.size() / 2);
  write("out.efi", cut);
  Result truncated = run_tool({"list", output});
  EXPECT_EQ(truncated.status, 1);
  EXPECT_NE(truncated.err.find("bootimage: the image '" + output +
                               "' is damaged or cut short (section '.modules' lies outside the "
                               "file); copy or pack it again"),
            std::string::npos)
      << truncated.err;
}

// Headers whose data directories lie beyond the optional header or the file: every reading
// command refuses them as a damaged file before it reads a directory.
TEST_F(Bootimage_test, DataDirectoriesOutsideTheHeadersAreRefused)
{
  std::vector<uint8_t> const good = packed();
  Pe::Layout const l = Pe::read_layout(good);
  // The place of the field that says how many data directories the optional header holds. It is
  // worked out once from the good image, since the damaged headers could no longer be read for it.
  size_t const count_at =
      l.optional_offset + offsetof(Pe::Optional_header, number_of_rva_and_sizes);
  struct Case {
    char const* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    std::string reason;
  } const cases[] = {
      {"a count of directories beyond the header's room",
       [&](std::vector<uint8_t>& f) {
         // 0x7fffffff is the 2147483647 in the message. The fake loader's header has room for six
         // entries: 0xa0 bytes in all, less 112 before the directories, leaves 48, at 8 bytes
         // each.
         uint32_t many = 0x7fffffff;
         memcpy(f.data() + count_at, &many, 4);
       },
       "not a PE32+ AArch64 image: the optional header counts 2147483647 data directories and "
       "has room for 6"},
      {"no sections and the file cut inside the directories",
       [&](std::vector<uint8_t>& f) {
         // Without sections there is no section data to lie outside the file, so the cut in the
         // next line is refused for the headers and not for a section.
         memset(f.data() + l.coff_offset + offsetof(Pe::Coff_header, number_of_sections), 0, 2);
         // Ends the file in the middle of the certificate entry: four of its eight bytes remain. A
         // reader that asks whether the file is signed would otherwise read past the end.
         f.resize(l.directory_offset(Pe::Certificate_directory) + 4);
       },
       "not a PE32+ AArch64 image: truncated headers"},
  };
  for (Case const& c : cases) {
    std::vector<uint8_t> damaged = good;
    c.damage(damaged);
    expect_readers_refuse(damaged, c.what,
                          "bootimage: the image '" + output + "' is " + c.reason +
                              "; give an image that 'bootimage pack' wrote",
                          {"--loader"});
  }
}

// A loader part whose file data ends inside its own headers: extract --loader refuses it
// before it takes back the section header that packing added there.
TEST_F(Bootimage_test, ExtractLoaderRefusesALoaderCutInsideItsHeaders)
{
  std::vector<uint8_t> damaged = packed();
  Pe::Layout const l = Pe::read_layout(damaged);
  // 0x80 lies inside the optional header, which starts at 0x58, and well before the section table
  // at 0xf8.
  uint32_t const headers = 0x80;
  memcpy(damaged.data() + l.optional_offset + offsetof(Pe::Optional_header, size_of_headers),
         &headers, 4);
  // Takes the file data from each section but the last, the one with the modules. The headers are
  // then the last file data the loader has, so its part ends at 128, before the section header
  // that extract would clear.
  for (size_t i = 0; i + 1 < l.sections.size(); ++i)
    memset(damaged.data() + l.section_table_offset + i * sizeof(Pe::Section_header) +
               offsetof(Pe::Section_header, size_of_raw_data),
           0, 4);
  write("out.efi", damaged);
  std::string const file = (dir / "loader-again.efi").string();
  Result r = run_tool({"extract", output, "--loader", "-o", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("bootimage: '" + output +
                       "' is damaged: the loader's file data ends at 128, inside its headers; "
                       "copy or pack it again"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(file));
}

// Lengths and offsets that point beyond the image: every reading command refuses them with
// the field that is wrong, and none allocates what a damaged length asks for.
TEST_F(Bootimage_test, DamagedLengthsAndOffsetsAreRefusedBeforeAnythingIsRead)
{
  std::vector<uint8_t> const good = packed();
  Image_info const info = at<Image_info>(good, Fake_loader_info_offset);
  uint64_t const image_size = Pe::read_layout(good).optional.size_of_image;
  // The second record, which is the root pager's: the records follow the header without gaps and
  // the kernel has the first.
  uint64_t const pager_record =
      info.header_offset + sizeof(Modinfo_header) + sizeof(Modinfo_module);
  // A record's attr_offset counts from the record itself, so the record's own position is added.
  // The 4 steps over the mark in front of the list to the first attribute.
  uint64_t const pager_attrs =
      pager_record + at<Modinfo_module>(Pe::memory_image(good), pager_record).attr_offset + 4;
  uint64_t const image_attrs = info.image_attr_offset + 4;
  uint64_t const first_record = info.header_offset + sizeof(Modinfo_header);
  uint64_t const kernel_size = at<Modinfo_module>(Pe::memory_image(good), first_record).size;
  // The loader's third section takes no bytes in the file, so its address is in the image but
  // shows only zeros once loaded.
  uint64_t const bss_address = Pe::read_layout(good).sections[2].virtual_address;
  // SizeOfImage 64 KiB beyond the file's data, and a value that runs to its end.
  size_t const size_of_image_at =
      Pe::read_layout(good).optional_offset + offsetof(Pe::Optional_header, size_of_image);
  // Grows the image by 64 KiB in its header only. The file stays as it is, which makes a stretch
  // that belongs to the image and has no file bytes.
  uint32_t const grown = uint32_t(image_size + 0x10000);
  // The attribute has one lead byte, one byte for the key's length and eight for the value's,
  // together 10, then a key of one byte. A value of this length ends exactly at the grown image's
  // end, so a check against the image alone would accept it.
  uint64_t const to_image_end = grown - (image_attrs + 10) - 1;
  struct Case {
    char const* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    std::string message;
  };
  std::vector<Case> const cases = {
      {"a key length of 3 GiB",
       [&](std::vector<uint8_t>& f) {
         *placed_byte(f, pager_attrs) = 0x82;
         // 0xc0000000 is 3221225472. After the lead byte 0x82 the key's length takes four bytes
         // and the value's length one, which is why the 7 goes to the fifth byte.
         uint32_t huge = 0xc0000000;
         memcpy(placed_byte(f, pager_attrs + 1), &huge, 4);
         *placed_byte(f, pager_attrs + 5) = 7;
       },
       "is damaged: attribute 0 of module 1 at offset " + std::to_string(pager_attrs) +
           " has lengths 3221225472 and 7 that run past the image's end; copy or pack it again"},
      {"an image attribute's value length of 1 TiB",
       [&](std::vector<uint8_t>& f) {
         *placed_byte(f, image_attrs) = 0x8c;
         *placed_byte(f, image_attrs + 1) = 1;
         // 2 to the power of 40 is 1099511627776. After the lead byte 0x8c the key's length takes
         // one byte and the value's length eight. Such a number does not fit in 32 bits, so a
         // reader that shortens it would see 0.
         uint64_t huge = 1ull << 40;
         memcpy(placed_byte(f, image_attrs + 2), &huge, 8);
       },
       "is damaged: attribute 0 of the image at offset " + std::to_string(image_attrs) +
           " has lengths 1 and 1099511627776 that run past the image's end; copy or pack it "
           "again"},
      {"an image attribute's value running on into the zeros behind the file's data",
       [&](std::vector<uint8_t>& f) {
         memcpy(f.data() + size_of_image_at, &grown, 4);
         *placed_byte(f, image_attrs) = 0x8c;
         *placed_byte(f, image_attrs + 1) = 1;
         memcpy(placed_byte(f, image_attrs + 2), &to_image_end, 8);
       },
       "is damaged: attribute 0 of the image at offset " + std::to_string(image_attrs) +
           " has lengths 1 and " + std::to_string(to_image_end) +
           " that run past the file's data; copy or pack it again"},
      {"module 0 over the zeros of the section without file bytes",
       [&](std::vector<uint8_t>& f) {
         // data_offset counts from the record, and the section lies below the record, so the
         // distance is negative and needs a signed type.
         int64_t to_bss = int64_t(bss_address) - int64_t(first_record);
         memcpy(placed_byte(f, first_record + offsetof(Modinfo_module, data_offset)), &to_bss, 8);
       },
       "is damaged: module 0 at offset " + std::to_string(bss_address) + " (" +
           std::to_string(kernel_size) +
           " bytes) lies over bytes that do not come from the file; copy or pack it again"},
      {"a module count of 100000",
       [&](std::vector<uint8_t>& f) {
         // Far more than the 256 records a table can hold, so the count has to be refused before
         // any record is looked for.
         uint32_t many = 100000;
         memcpy(placed_byte(f, info.header_offset + offsetof(Modinfo_header, num_mods)), &many, 4);
       },
       "is damaged: num_mods 100000 is more than the 256 modules a table holds; copy or pack it "
       "again"},
      {"the header at the image's end",
       [&](std::vector<uint8_t>& f) {
         // An offset equal to the image's size is the first one outside, so a comparison that
         // allows equality would read the 56 bytes of the header past the end.
         uint64_t end = image_size;
         memcpy(f.data() + Fake_loader_info_offset + offsetof(Image_info, header_offset), &end, 8);
       },
       "is damaged: offset " + std::to_string(image_size) +
           " (56 bytes) lies outside the image; copy or pack it again"},
  };
  for (Case const& c : cases) {
    std::vector<uint8_t> damaged = good;
    c.damage(damaged);
    // The full text up to the advice is compared, so a command that stops for a different reason
    // does not pass.
    expect_readers_refuse(damaged, c.what, "bootimage: '" + output + "' " + c.message,
                          {"--index", "0"});
  }
}

// The lines of verify's output about the table.
std::string table_lines(std::string const& out)
{
  std::istringstream in(out);
  std::string lines;
  // Keeps the lines that begin with the word table and drops the rest, such as the result for each
  // module. The order is kept, so the expected findings must stand in the order in which verify
  // prints them.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("table: ", 0) == 0)
      lines += line + "\n";
  return lines;
}

// A table the loader boots, but not as it was packed: verify names each record and what is
// wrong with it, and fails.
TEST_F(Bootimage_test, VerifyChecksTheTableAsAWhole)
{
  std::vector<uint8_t> const good = packed();
  Image_info const info = at<Image_info>(good, Fake_loader_info_offset);
  uint64_t const first_record = info.header_offset + sizeof(Modinfo_header);
  // Gives the position of record i as an offset from the load address; callers pass it through
  // placed_byte before they write.
  auto record = [&](unsigned i) { return first_record + i * sizeof(Modinfo_module); };
  // Overwrites all eight bytes of the flags, so the old type is gone and a value such as 0x105
  // arrives whole.
  auto set_flags = [&](std::vector<uint8_t>& f, unsigned i, uint64_t flags) {
    memcpy(placed_byte(f, record(i) + offsetof(Modinfo_module, flags)), &flags, 8);
  };
  // The wording verify uses for a record, made from the good image. It has to be built before the
  // damage, because a damaged table may no longer give the names.
  std::vector<std::string> names;
  for (Bootimage::Listed_module const& m : Bootimage::read_image(good).modules)
    names.push_back("module record " + std::to_string(m.index) + " '" + m.name + "'");
  struct Case {
    char const* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    std::vector<std::string> findings;
  };
  std::vector<Case> const cases = {
      {"the module count one lower",
       [&](std::vector<uint8_t>& f) {
         // Three is a valid count, so the readers accept the table. verify sees the error because
         // a fourth record still follows the three that are counted.
         uint32_t three = 3;
         memcpy(placed_byte(f, info.header_offset + offsetof(Modinfo_header, num_mods)), &three, 4);
       },
       {"module record 3: not counted, the header's num_mods is 3 but 4 module records follow "
        "it"}},
      {"a second kernel",
       [&](std::vector<uint8_t>& f) { set_flags(f, 3, Kernel); },
       {names[3] + ": a second kernel; the loader boots " + names[0]}},
      {"no kernel",
       [&](std::vector<uint8_t>& f) { set_flags(f, 0, Other); },
       {"no module record is a kernel (type 1)"}},
      {"a second root pager for every node",
       [&](std::vector<uint8_t>& f) { set_flags(f, 3, Pager0); },
       {names[3] + ": a second root pager for node 0; the loader takes " + names[1]}},
      {"a second root task",
       [&](std::vector<uint8_t>& f) { set_flags(f, 3, Roottask); },
       {names[3] + ": a second root task for node 0; the loader takes " + names[2]}},
      {"flags beyond the type",
       [&](std::vector<uint8_t>& f) { set_flags(f, 3, 0x105); },
       {names[3] + ": the flags 0x105 set bits beyond the type, which is 0 to 7"}},
      {"the record magics zeroed",
       [&](std::vector<uint8_t>& f) {
         // The records keep everything but their magic, so the modules can still be listed by name
         // and each one gets a finding.
         for (unsigned i = 0; i < 4; ++i)
           memset(placed_byte(f, record(i)), 0, 32);
       },
       {names[0] + ": the magic is wrong", names[1] + ": the magic is wrong",
        names[2] + ": the magic is wrong", names[3] + ": the magic is wrong"}},
      {"the header magic zeroed",
       [&](std::vector<uint8_t>& f) { memset(placed_byte(f, info.header_offset), 0, 32); },
       {"the module-info header: the magic is wrong"}},
      // The loader passes over a missing root pager without a word: no finding.
      {"the root pager made a plain module",
       [&](std::vector<uint8_t>& f) { set_flags(f, 1, 0); },
       {}},
  };
  for (Case const& c : cases) {
    std::vector<uint8_t> damaged = good;
    c.damage(damaged);
    write("out.efi", damaged);
    Result r = run_tool({"verify", output});
    // A case without findings must also exit with 0, so a finding that is printed by mistake fails
    // twice, here and in the comparison of the lines.
    EXPECT_EQ(r.status, c.findings.empty() ? 0 : 1) << c.what << ": " << r.out << r.err;
    std::string lines;
    for (std::string const& f : c.findings)
      lines += "table: " + f + "\n";
    // Equality instead of a search: one finding too many is as wrong as one missing.
    EXPECT_EQ(table_lines(r.out), lines) << c.what;
  }

  // Root pagers for nodes of their own, and two that share node 3.
  for (auto [second, finding] : std::vector<std::pair<std::string, std::string>>{
           {"1", ""},
           {"1:3-5",
            "table: module record 4 'rom/pager0-1': a second root pager for node 3; the loader "
            "takes " +
                names[1] + "\n"}}) {
    // The pager of full_pack has nodes=0:2-3, which means 0, 2 and 3. A second pager for node 1
    // shares none of them; with 1:3-5, which means 1, 3, 4 and 5, it shares node 3, and the
    // finding must name that one.
    std::vector<std::string> pack = full_pack();
    pack.insert(pack.end(),
                {"--pager0", pager, "--name", "rom/pager0-1", "--attr", "nodes=" + second});
    ASSERT_EQ(run_tool(pack).status, 0);
    Result r = run_tool({"verify", output});
    EXPECT_EQ(r.status, finding.empty() ? 0 : 1) << second << ": " << r.out;
    EXPECT_EQ(table_lines(r.out), finding) << second;
  }
}

TEST_F(Bootimage_test, ExtractWritesEachModuleBackCheckedAgainstItsDigest)
{
  packed();
  std::string file = (dir / "module.bin").string();
  // In the order of the packed image, kernel first, so that the loop's index is also the module's
  // number.
  std::vector<std::string> inputs = {kernel, pager, root, config};
  for (unsigned i = 0; i < inputs.size(); ++i) {
    // Without this a run that writes nothing could be taken for a success, because the file from
    // the round before would still be there.
    fs::remove(file);
    Result r = run_tool({"extract", output, "--index", std::to_string(i), "-o", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Bootimage::read_file(file), Bootimage::read_file(inputs[i])) << i;
  }
  fs::remove(file);
  EXPECT_EQ(run_tool({"extract", output, "--name", "config", "-o", file}).status, 0);
  EXPECT_EQ(Bootimage::read_file(file), Bootimage::read_file(config));

  // The damage below goes to the last byte of the last module, so it is found only if the digest
  // covers the module to its very end.
  std::vector<uint8_t> damaged = Bootimage::read_file(output);
  Bootimage::Image_contents c = Bootimage::read_image(damaged);
  *placed_byte(damaged, c.modules[3].offset + c.modules[3].size - 1) ^= 0x80;
  std::string damaged_image = write("damaged.efi", damaged);

  // pack refuses two modules of one name; other tools may not.
  std::vector<std::string> twice = full_pack();
  // The name confih has the same length as config. Changing its last letter later gives the
  // repeated name without moving anything else in the table.
  twice.insert(twice.end(), {"--module", config, "--name", "confih"});
  twice[4] = (dir / "twice.efi").string();
  ASSERT_EQ(run_tool(twice).status, 0);
  std::vector<uint8_t> twice_bytes = Bootimage::read_file(twice[4]);
  std::string const confih = "confih";
  auto at_name = std::search(twice_bytes.begin(), twice_bytes.end(), confih.begin(), confih.end());
  // Checked with ASSERT because the next statement writes through the iterator, which must not be
  // the end.
  ASSERT_NE(at_name, twice_bytes.end());
  // Index 5 is the h. The first place where the name occurs is the one changed.
  at_name[5] = 'g';
  write("twice.efi", twice_bytes);

  struct Refused {
    std::vector<std::string> args;
    char const* message;
  } refused[] = {
      {{"extract", damaged_image, "--index", "3", "-o", file}, "does not match its digest"},
      {{"extract", twice[4], "--name", "config", "-o", file}, "more than one module"},
      {{"extract", output, "--index", "4", "-o", file}, "no module 4"},
      {{"extract", output, "--name", "nothing", "-o", file}, "no module named 'nothing'"},
      {{"extract", output, "--index", "1", "--name", "config", "-o", file}, "one of --index"},
  };
  for (Refused const& r : refused) {
    fs::remove(file);
    Result result = run_tool(r.args);
    // Any failure status will do here, since the table mixes mistakes in the command line with
    // images that are refused; the message tells which one it was.
    EXPECT_NE(result.status, 0) << r.message;
    EXPECT_NE(result.err.find(r.message), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(file)) << r.message;
  }
  // Module 2 comes from the same image whose module 3 is damaged: extract checks the digest of the
  // module it writes and not those of the others.
  EXPECT_EQ(run_tool({"extract", damaged_image, "--index", "2", "-o", file}).status, 0)
      << "only the damaged module is refused";
}

TEST_F(Bootimage_test, ExtractGivesBackTheLoaderThatPacksToTheSameImage)
{
  std::vector<uint8_t> image = packed();
  std::string back = (dir / "loader-back.efi").string();
  Result r = run_tool({"extract", output, "--loader", "-o", back});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<uint8_t> original = fake_loader(), recovered = Bootimage::read_file(back);
  ASSERT_EQ(recovered.size(), original.size());
  // The one difference: the header padding that the section header of the modules took.
  Pe::Layout l = Pe::read_layout(original);
  // The free place behind the loader's own section headers, which is where packing put the header
  // of the modules' section. With three headers of 40 bytes from 0xf8 on, it starts at 0x170.
  size_t slot = l.section_table_offset + l.sections.size() * sizeof(Pe::Section_header);
  // Extracting cannot know what stood there before and leaves zeros, so the expected loader gets
  // zeros as well before the two are compared.
  std::fill(original.begin() + ptrdiff_t(slot),
            original.begin() + ptrdiff_t(slot + sizeof(Pe::Section_header)), 0);
  EXPECT_EQ(recovered, original);

  // Packs the recovered loader with the same modules. Equal images show that neither the lost
  // padding nor the file names of loader and output have any effect on the result.
  std::vector<std::string> again = full_pack();
  again[2] = back;
  output = (dir / "again.efi").string();
  again[4] = output;
  ASSERT_EQ(run_tool(again).status, 0);
  EXPECT_EQ(Bootimage::read_file(output), image);

  Result unpacked = run_tool({"extract", loader, "--loader", "-o", back});
  EXPECT_EQ(unpacked.status, 1);
  EXPECT_NE(unpacked.err.find("is not packed: its last section is not the modules' section"),
            std::string::npos)
      << unpacked.err;
}

TEST_F(Bootimage_test, ReplaceChangesOneModuleAndKeepsEverythingElse)
{
  std::vector<uint8_t> image = packed();
  std::string packed_path = output;
  // A different length from the old module's, so the replacement has to lay out the data and the
  // sizes again and cannot just copy over the old bytes.
  std::string new_config = write("config-2.txt", pattern_bytes(0x3456, 11));
  std::vector<std::string> expected_args = full_pack();
  // Only the file of the last module changes; its --name config stays in the list. A fresh pack of
  // this set is the yardstick: replacing must give the same bytes, with name, type, attributes and
  // command line kept.
  expected_args[16] = new_config;
  // Moves output away so that this pack does not overwrite the image that replace is about to
  // read.
  output = (dir / "expected.efi").string();
  expected_args[4] = output;
  ASSERT_EQ(run_tool(expected_args).status, 0);
  std::vector<uint8_t> expected = Bootimage::read_file(output);

  std::string copy = (dir / "copy.efi").string();
  Result to_copy =
      run_tool({"replace", packed_path, "--module", "config=" + new_config, "-o", copy});
  ASSERT_EQ(to_copy.status, 0) << to_copy.err;
  EXPECT_EQ(Bootimage::read_file(copy), expected);
  // With -o the image that was read must stay as it was; without -o, in the next run, the same
  // path is written.
  EXPECT_EQ(Bootimage::read_file(packed_path), image);
  Result in_place = run_tool({"replace", packed_path, "--module", "config=" + new_config});
  ASSERT_EQ(in_place.status, 0) << in_place.err;
  EXPECT_EQ(Bootimage::read_file(packed_path), expected);

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  } const refusals[] = {
      {{"replace", copy}, 2, "replace needs --module NAME=FILE\n(see 'bootimage replace --help')"},
      {{"replace", copy, "--module", "config"}, 2, "--module needs NAME=FILE"},
      {{"replace", copy, "--module", "config=" + new_config, "--module", "config=" + config},
       2,
       "--module config given twice"},
      {{"replace", copy, "--module", "config=" + new_config, "-o", new_config},
       2,
       "refused: the image '" + new_config + "' is the new file of module 'config'"},
      {{"replace", copy, "--module", "nothing=" + new_config},
       1,
       "'" + copy +
           "' has no module named 'nothing'; its modules are kernel.elf, pager0.elf, root.elf, "
           "config"},
      {{"replace", copy, "--module", "kernel.elf=" + config},
       1,
       "the kernel '" + config + "' is not an AArch64 ELF executable"},
  };
  for (Case const& c : refusals) {
    Result r = run_tool(c.args);
    EXPECT_EQ(r.status, c.status) << c.message << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Checked after each refusal, whether found in the command line or while working, because a
    // replacement without -o writes to the image itself.
    EXPECT_EQ(Bootimage::read_file(copy), expected);
  }

  // A kept module whose bytes no longer match their digest is not passed on as if good.
  std::vector<uint8_t> damaged = expected;
  // The damage below is in the pager, a module that the following command does not mention.
  Bootimage::Image_contents c = Bootimage::read_image(damaged);
  *placed_byte(damaged, c.modules[1].offset) ^= 1;
  write("copy.efi", damaged);
  Result bad = run_tool({"replace", copy, "--module", "config=" + config});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("module 1 'pager0.elf' does not match its digest"), std::string::npos)
      << bad.err;
  EXPECT_NE(bad.err.find("in '" + copy +
                         "', so it cannot be kept: replace it too, or pack the "
                         "image again from its files"),
            std::string::npos)
      << bad.err;
  // The refused image stays on disk exactly as damaged; a failed replacement in place must not
  // write part of a new one.
  EXPECT_EQ(Bootimage::read_file(copy), damaged);
}

TEST_F(Bootimage_test, DepfileNamesTheOutputAndExactlyItsInputs)
{
  // A file name with a space, since a dependency file has to escape it or make would read two
  // names.
  std::string spaced = write("my config.txt", pattern_bytes(0x100, 6));
  std::string depfile = (dir / "out.d").string();
  std::vector<std::string> args = full_pack();
  // Names the config file a second time under another module name. It must appear once in the
  // dependency file, because the list is of files and not of modules.
  args.insert(args.end(), {"--module", spaced, "--name", "spaced", "--module", config, "--name",
                           "config-again", "--depfile", depfile});
  Result r = run_tool(args);
  ASSERT_EQ(r.status, 0) << r.err;

  std::string quoted = spaced;
  // Escapes the first space in the path, which is the one in the file name as long as the
  // temporary directory's path has none.
  quoted.insert(quoted.find(' '), "\\");
  std::vector<uint8_t> text = Bootimage::read_file(depfile);
  // The whole text is compared, so the order is fixed as well: the loader, then the modules as
  // given on the command line, with the pager before the kernel, although the image stores the
  // kernel first.
  EXPECT_EQ(std::string(text.begin(), text.end()),
            output + ": \\\n  " + loader + " \\\n  " + pager + " \\\n  " + kernel + " \\\n  " +
                root + " \\\n  " + config + " \\\n  " + quoted + "\n");

  // The file from the successful run has to go first, or the check below would find it and could
  // say nothing about the refused run.
  fs::remove(depfile);
  args.insert(args.end(), {"--module", (dir / "missing").string()});
  EXPECT_NE(run_tool(args).status, 0);
  EXPECT_FALSE(fs::exists(depfile)) << "no dependency file for a refused image";
}

TEST_F(Bootimage_test, LoaderThatWouldNotSignCleanlyIsRefused)
{
  // Positions in the fake loader's file: the optional header at 0x58 and the headers of its first
  // two sections from 0xf8 on, 40 bytes each. In a section header 12 is the address and 16 the
  // size of the file data; in the optional header 56 is SizeOfImage and 60 SizeOfHeaders.
  constexpr size_t Optional = 0x58, Text = 0xf8, Data = Text + 40;
  // The changes copy four bytes, low byte first, so 00 18 00 00 is 0x1800. A size of 0x100 for the
  // headers falls short because the table of three sections ends at 0x170, and an image size of
  // 0x6000 is a page more than the sections' 0x5000.
  struct Case {
    char const* what;
    std::function<void(std::vector<uint8_t>&)> change;
    char const* problem;
  } cases[] = {
      {"sections overlap in memory",
       [](auto& f) { memcpy(f.data() + Data + 12, "\x00\x18\x00\x00", 4); },
       "section '.data' overlaps"},
      {"raw data beyond the file",
       [](auto& f) { memcpy(f.data() + Data + 16, "\x00\x30\x00\x00", 4); },
       "raw data beyond the end of the file"},
      {"SizeOfImage too large",
       [](auto& f) { memcpy(f.data() + Optional + 56, "\x00\x60\x00\x00", 4); }, "SizeOfImage"},
      {"SizeOfHeaders short of the section table",
       [](auto& f) { memcpy(f.data() + Optional + 60, "\x00\x01\x00\x00", 4); }, "SizeOfHeaders"},
      {"data behind the last section", [](auto& f) { f.insert(f.end(), 16, 0); },
       "data behind its last section"},
  };
  // The untouched loader has to pass, and the packed image too; otherwise the cases below could be
  // refused for a reason they all share.
  EXPECT_EQ(Bootimage::signing_problem(fake_loader()), "");
  EXPECT_EQ(Bootimage::signing_problem(packed()), "");
  for (Case const& c : cases) {
    std::vector<uint8_t> bad = fake_loader();
    c.change(bad);
    EXPECT_NE(Bootimage::signing_problem(bad).find(c.problem), std::string::npos)
        << c.what << ": " << Bootimage::signing_problem(bad);
    std::vector<std::string> args = full_pack();
    // The same damage is also run through pack, to show that the tool asks this question of the
    // loader before it writes an image.
    args[2] = write("bad.efi", bad);
    fs::remove(output);
    Result r = run_tool(args);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_NE(r.err.find("would not sign cleanly"), std::string::npos) << c.what << r.err;
    EXPECT_FALSE(fs::exists(output));
  }
}

// Where the fake loader keeps its PE checksum, which the signing tool fills in.
constexpr size_t Checksum_offset = 0x58 + 64;

// Takes the file by value and clears the checksum in the copy. Used on both sides of a comparison,
// it lets images count as equal that differ in nothing but this field.
std::vector<uint8_t> without_checksum(std::vector<uint8_t> file)
{
  memset(file.data() + Checksum_offset, 0, 4);
  return file;
}

// Signing with a key pair made for the test; the image tool calls sbsign and sbverify.
class Signing_test : public Bootimage_test
{
public:
  void SetUp() override
  {
    // The base class has to run first, since the keys are written into the directory it makes.
    Bootimage_test::SetUp();
    // Skipping in SetUp returns from it at once, and GoogleTest then leaves out the test's body,
    // so no test runs with empty key paths.
    if (std::system("command -v sbsign >/dev/null && command -v openssl >/dev/null") != 0)
      GTEST_SKIP() << "sbsign or openssl is not installed";
    std::tie(key, cert) = make_key_pair("test", "CN=bootimage test signer");
    // Only the certificate is kept. It belongs to a different key, so together with the first key
    // it makes a pair that signing has to refuse.
    other_cert = make_key_pair("other", "CN=someone else").second;
  }

  std::pair<std::string, std::string> make_key_pair(std::string const& name,
                                                    std::string const& subject)
  {
    std::string k = (dir / (name + ".key")).string(), c = (dir / (name + ".crt")).string();
    // The command goes through the shell, and the single quotes protect spaces in the paths; a
    // name or subject with a single quote in it would break the command. With -nodes the key is
    // written unencrypted, the form sbsign takes.
    std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj '/" + subject +
                          "' -keyout '" + k + "' -out '" + c + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return {k, c};
  }

  std::string key, cert, other_cert;
};

TEST_F(Signing_test, PackSignsListShowsTheSignerAndPackRefusesASignedLoader)
{
  std::vector<std::string> args = full_pack();
  args.insert(args.end(), {"--sign-key", key, "--sign-cert", cert});
  Result r = run_tool(args);
  ASSERT_EQ(r.status, 0) << r.err;
  // Kept in memory because later steps pack an unsigned image to the same path and then still need
  // the signed one.
  std::vector<uint8_t> signed_image = Bootimage::read_file(output);
  EXPECT_TRUE(Bootimage::is_signed(signed_image));
  // The checksum the signing tool wrote, also summed in two pieces split anywhere (inside a
  // 16-bit word, inside and around the checksum field), as streaming outputs sum it.
  uint32_t const signed_sum = at<uint32_t>(signed_image, Checksum_offset);
  EXPECT_EQ(Bootimage::pe_checksum(signed_image, Checksum_offset), signed_sum);
  // A split of 1 or 3 leaves half of a 16-bit word for the second piece. The splits around
  // Checksum_offset put the border before, at the start of, within and just behind the four bytes
  // of the field, which must be left out of the sum wherever the border falls.
  for (size_t split :
       {size_t(1), size_t(2), size_t(3), Checksum_offset - 1, Checksum_offset, Checksum_offset + 1,
        Checksum_offset + 3, Checksum_offset + 4, signed_image.size() - 1}) {
    Bootimage::Pe_checksum sum(Checksum_offset);
    sum.add(signed_image.data(), split);
    sum.add(signed_image.data() + split, signed_image.size() - split);
    EXPECT_EQ(sum.value(), signed_sum) << split;
  }
  EXPECT_EQ(Bootimage::signing_problem(signed_image), "");
  EXPECT_EQ(
      std::system(("sbverify --cert '" + cert + "' '" + output + "' >/dev/null 2>&1").c_str()), 0);

  Result listed = run_tool({"list", output});
  EXPECT_NE(listed.out.find("signature: signed by /CN=bootimage test signer\n"), std::string::npos)
      << listed.out;
  Bootimage::Json_value json = document(run_tool({"list", output, "--json"}).out);
  EXPECT_EQ(json["signed"].text, "true");
  ASSERT_EQ(json["signers"].items.size(), 1u);
  EXPECT_EQ(json["signers"].items[0].text, "/CN=bootimage test signer");
  EXPECT_EQ(run_tool({"verify", output}).status, 0);

  // The image on disk carries its signature at this point, and a second signature is refused
  // instead of being added.
  Result again = run_tool({"sign", output, "--key", key, "--cert", cert});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already signed"), std::string::npos) << again.err;

  // Overwrites the signed file with the unsigned image of the same inputs, which the rest of the
  // test uses for comparison.
  std::vector<uint8_t> unsigned_image = packed();
  EXPECT_NE(run_tool({"list", output}).out.find("signature: none\n"), std::string::npos);
  std::vector<uint8_t> dropped = Bootimage::drop_signature(signed_image);
  // Dropping the signature changes the bytes that are summed, so the checksum has to be worked out
  // again. The next comparison clears the field because the unsigned image need not hold the same
  // value there.
  EXPECT_EQ(at<uint32_t>(dropped, Checksum_offset),
            Bootimage::pe_checksum(dropped, Checksum_offset));
  EXPECT_EQ(without_checksum(dropped), without_checksum(unsigned_image));

  std::string signed_loader = (dir / "signed-loader.efi").string();
  // Signs the bare loader with sbsign directly, because the tool's own sign command refuses a
  // loader that is not packed.
  ASSERT_EQ(std::system(("sbsign --key '" + key + "' --cert '" + cert + "' --output '" +
                         signed_loader + "' '" + loader + "' >/dev/null 2>&1")
                            .c_str()),
            0);
  args = full_pack();
  args[2] = signed_loader;
  fs::remove(output);
  Result refused = run_tool(args);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("the loader '" + signed_loader + "' is signed"), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("--drop-signature"), std::string::npos);
  EXPECT_FALSE(fs::exists(output));

  // The same arguments as in the refused run with one option more, so the option alone makes the
  // difference.
  args.push_back("--drop-signature");
  ASSERT_EQ(run_tool(args).status, 0);
  EXPECT_EQ(without_checksum(Bootimage::read_file(output)), without_checksum(unsigned_image))
      << "dropping the signature gives the unsigned loader's image";
}

TEST_F(Signing_test, SignRefusesWhatItCannotSignAndLeavesTheImageAlone)
{
  std::vector<uint8_t> image = packed();
  std::string signed_copy = (dir / "signed.efi").string();

  // The key and the certificate do not belong together. sbsign notices this, and the tool has to
  // pass on the failure without leaving an output.
  Result wrong = run_tool({"sign", output, "--key", key, "--cert", other_cert, "-o", signed_copy});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("sbsign failed"), std::string::npos) << wrong.err;
  EXPECT_FALSE(fs::exists(signed_copy));

  Result unpacked = run_tool({"sign", loader, "--key", key, "--cert", cert, "-o", signed_copy});
  EXPECT_EQ(unpacked.status, 1);
  EXPECT_NE(unpacked.err.find("not packed"), std::string::npos) << unpacked.err;
  EXPECT_FALSE(fs::exists(signed_copy));
  // None of the two refused runs may have touched the image, although the first one had it as its
  // input.
  EXPECT_EQ(Bootimage::read_file(output), image);

  // An encrypted key is named with the way to decrypt it, before sbsign would ask for its
  // passphrase; pack refuses it before it writes anything.
  std::string encrypted = (dir / "encrypted.key").string();
  // Makes an encrypted copy of the test's key, so the key itself is right and only its form is the
  // reason for the refusal.
  ASSERT_EQ(std::system(("openssl pkey -in '" + key + "' -aes256 -passout pass:secret -out '" +
                         encrypted + "'")
                            .c_str()),
            0);
  std::string const decrypt = "bootimage: the key '" + encrypted +
                              "' is encrypted, and sbsign takes an unencrypted PEM key: decrypt it "
                              "into a private temporary file with 'openssl pkey -in " +
                              encrypted + " -out plain.key' and give that file\n";
  Result sign_encrypted =
      run_tool({"sign", output, "--key", encrypted, "--cert", cert, "-o", signed_copy});
  EXPECT_EQ(sign_encrypted.status, 1);
  // Equality of the whole text shows that the tool stopped by itself, with no output of sbsign
  // mixed in.
  EXPECT_EQ(sign_encrypted.err, decrypt);
  EXPECT_FALSE(fs::exists(signed_copy));
  std::vector<std::string> pack_encrypted = full_pack();
  // The output gets the path that does not exist yet, so that the check afterwards shows whether
  // pack wrote an image before it looked at the key.
  pack_encrypted[4] = signed_copy;
  pack_encrypted.insert(pack_encrypted.end(), {"--sign-key", encrypted, "--sign-cert", cert});
  Result packed_encrypted = run_tool(pack_encrypted);
  EXPECT_EQ(packed_encrypted.status, 1);
  EXPECT_EQ(packed_encrypted.err, decrypt);
  EXPECT_FALSE(fs::exists(signed_copy));

  // Without -o the signed image replaces the unsigned one, which the next step needs as its input.
  Result in_place = run_tool({"sign", output, "--key", key, "--cert", cert});
  EXPECT_EQ(in_place.status, 0) << in_place.err;
  EXPECT_TRUE(Bootimage::is_signed(Bootimage::read_file(output)));

  // Replacing a module of a signed image drops the signature, which would no longer hold.
  Result replaced =
      run_tool({"replace", output, "--module", "config=" + config, "-o", signed_copy});
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_NE(replaced.err.find("bootimage: warning: '" + output +
                              "' is signed, and the new image carries no signature: sign it with "
                              "'bootimage sign " +
                              signed_copy + " --key KEY --cert CERT'\n"),
            std::string::npos)
      << replaced.err;
  EXPECT_FALSE(Bootimage::is_signed(Bootimage::read_file(signed_copy)));
  // The module was replaced by the very file it came from, so apart from the signature nothing may
  // differ: the result is the unsigned image from the start of the test, byte for byte.
  EXPECT_EQ(Bootimage::read_file(signed_copy), image);
  for (auto const& entry : fs::directory_iterator(dir))
    EXPECT_EQ(entry.path().string().find(".bootimage-"), std::string::npos);
}

// sbsign names none of its write errors; the tool names the file system that has no room
// for the signed image, and leaves nothing there.
TEST_F(Signing_test, SignOnAFullDiskNamesTheFullFileSystem)
{
  // The size before signing. The signature comes on top of it, which is why the expected message
  // says that the signed image takes more than this.
  uint64_t image_size = packed().size();
  Full_file_system full(dir / "full");
  // Where the file system cannot be mounted, the test is skipped with the reason and not failed.
  if (!full.mounted())
    GTEST_SKIP() << full.reason();
  std::string signed_copy = full.path() + "/signed.efi";
  Result r = run_tool({"sign", output, "--key", key, "--cert", cert, "-o", signed_copy});
  EXPECT_EQ(r.status, 1);
  // The input lies in the ordinary directory and only the output on the full file system, so
  // reading works and the message must blame the place that is written to.
  EXPECT_EQ(r.err, "bootimage: cannot write the signed image '" + signed_copy +
                       "': the file system of '" + full.path() +
                       "' is full (0 bytes free, the signed image takes more than " +
                       std::to_string(image_size) + ")\n");
  std::vector<std::string> left;
  for (auto const& entry : fs::directory_iterator(full.path()))
    left.push_back(entry.path().filename().string());
  // The file fill was there before the run. Anything else would be a partial image or a temporary
  // file that the tool did not remove.
  EXPECT_EQ(left, std::vector<std::string>{"fill"});
}

// The loader's region is to end where the linked loader's zero-initialised data ends.
TEST(Built_loaders, PackedImageEndsTheLoaderWithItsLinkedData)
{
  // Counts the boards whose files are present. One is enough for a result; with none the test
  // reports itself as skipped and does not pass without having checked anything.
  unsigned tested = 0;
  for (std::string board : {"rcar3", "qemu"}) {
    SCOPED_TRACE(board);
    std::string stem = std::string(EFI_BUILDS) + "/efi-" + board + "/bootstrap-" + board;
    // Both files are needed: the .efi file is packed, and the .elf file has the symbol to compare
    // with.
    if (!fs::exists(stem + ".efi") || !fs::exists(stem + ".elf"))
      continue;
    ++tested;
    Bootimage::Pack_input input;
    input.loader = Bootimage::read_file(stem + ".efi");
    Bootimage::Module_input kernel;
    kernel.role = Bootimage::Role::Kernel;
    kernel.type = 1;
    kernel.name = kernel.cmdline = "kernel";
    // Plain pattern bytes do for a kernel here because the library function is called directly;
    // the command would refuse them as no ELF file.
    kernel.data = pattern_bytes(0x100, 1);
    input.modules = {kernel};
    std::vector<uint8_t> out = Bootimage::pack(input);

    static char const magic[] = IMAGE_INFO_MAGIC;
    // The place of the record in a built loader is not known in advance, so its magic is searched
    // for. sizeof counts the whole array, with the closing zero of a string literal, which makes a
    // chance match less likely.
    auto record = std::search(out.begin(), out.end(), magic, magic + sizeof(magic));
    ASSERT_NE(record, out.end());
    Image_info info = at<Image_info>(out, size_t(record - out.begin()));
    // loader_end counts from the start of the image and the symbol is an address, so the two can
    // be equal only for a loader linked at address 0.
    EXPECT_EQ(info.loader_end, Elf_symbols(stem + ".elf").address("_bss_end"));
  }
  if (!tested)
    GTEST_SKIP() << "no EFI loader is built in " << EFI_BUILDS;
}

// Adds nothing to the module fixture; the name of its own gives the boot test its own suite.
class Packed_image_boot : public Module_fixture
{
};

TEST_F(Packed_image_boot, LoaderReadsTheTableThroughHostLoading)
{
  Bootimage::Pack_input input;
  input.loader = fake_loader();
  input.loader_cmdline = "-presetmem=0";
  Bootimage::Module_input k;
  k.role = Bootimage::Role::Kernel;
  k.type = 1;
  k.name = "kernel";
  k.cmdline = "kernel -v";
  k.data = pattern_bytes(0x3000, 9);
  Bootimage::Module_input cfg;
  cfg.name = cfg.cmdline = "cfg";
  // Binds the module to node 1, so that the lookups below can tell a module for one node from the
  // kernel, which names none.
  cfg.attrs = {{"nodes", "1"}};
  cfg.data = pattern_bytes(0x10, 10);
  // The kernel is given second on purpose. Packing puts it first, so the loader has to find it at
  // index 0 and cfg at index 1.
  input.modules = {cfg, k};
  std::vector<uint8_t> file = Bootimage::pack(input);

  uint64_t load = Ram_first + 0x200000;
  // Has to come before init_modules_infos: the table must be in memory at the load address, with
  // its info record filled in, before it is read.
  Image_info* info = host_load_image(file, load);
  EXPECT_EQ(reinterpret_cast<uint64_t>(info), load + Fake_loader_info_offset);
  init_modules_infos();
  EXPECT_STREQ(loader_cmdline(), "-presetmem=0");

  // The loader's own range has to be in the list as it would be at boot. A region's end is its
  // last byte, hence the 1 taken off loader_end.
  regions_list.add(Region(load, info->loader_end - 1, ".bootstrap", Region::Boot));
  provider.reserve();
  // ASSERT because the next line takes the second entry. The loader's region is one of the four.
  ASSERT_EQ(regions_list.end() - regions_list.begin(), 4);
  EXPECT_STREQ(regions_list.begin()[1].name(), ".modinfo");

  ASSERT_EQ(provider.find_module(Kernel, 0), 0);
  Module_desc d = provider.module(0, true);
  EXPECT_EQ(d.start % 4096, 0u);
  EXPECT_EQ(memcmp(reinterpret_cast<void*>(d.start), k.data.data(), k.data.size()), 0);
  // The only module of type Other is for node 1, so node 0 gets -1, which means not found, and
  // node 1 gets index 1. The kernel is found for node 0 without any attribute.
  EXPECT_EQ(provider.find_module(Other, 0), -1);
  EXPECT_EQ(provider.find_module(Other, 1), 1);
  // Reading a sound table must not print anything; a warning that changed no result would show up
  // here.
  EXPECT_EQ(console.take(), "");
}

} // namespace

// The search for a record reads the image in chunks, each overlapping the last by the
// magic's length less one: a match is found wherever it starts among the file's bytes,
// across a chunk's border or running on into the zeros behind the file's last byte, and
// only when it lies wholly below the end asked for. Read from memory and from the file
// (which the reader serves from its first bytes in memory, past them from the file).
TEST_F(Bootimage_test, TheSearchFindsAMagicAcrossChunkBordersAndIntoTheZeros)
{
  // The length is given because the string holds zeros; without it the text would end after four
  // characters and the case at the end of the file would test nothing.
  std::string const magic("<<vq\0\0", 6); // two zeros end it
  uint64_t const chunk = Bootimage::Loaded_image::Chunk, data_pages = 300;
  // With 300 pages from 0x2000 on, the file's data ends at 0x12e000. far is one page further, so
  // the search may run on into the zeros there.
  uint64_t const data_end = 0x2000 + 0x1000 * data_pages, far = data_end + 0x1000;
  // The cases at the chunk's border need file data on both sides of it. Should the chunk size
  // grow, this stops the test instead of letting it write outside the loader's bytes.
  ASSERT_GT(data_end, chunk + 0x1000);
  // With six bytes of magic the chunks overlap by five. A match at chunk - 6 just fits into the
  // first chunk, while one at chunk - 5 misses its last byte there and is the first the second
  // chunk can give. For the end asked for, a match at 0x5000 has its last byte at 0x5005, so
  // 0x5006 allows it and 0x5005 does not.
  struct Case {
    uint64_t at, end;
    std::optional<uint64_t> found;
  } const cases[] = {
      {chunk - 6, far, chunk - 6}, // the first chunk's last bytes
      {chunk - 5, far, chunk - 5}, // the second chunk's first bytes
      {chunk - 1, far, chunk - 1},
      {chunk, far, chunk},
      {data_end - 4, far, data_end - 4}, // "<<vq" the last file bytes, the zeros behind
      {0x10000 - 3, far, 0x10000 - 3},   // across the end of the bytes read first
      {0x5000, 0x5006, 0x5000},
      {0x5000, 0x5005, std::nullopt}, // its last byte at the end asked for
  };
  for (Case const& c : cases) {
    std::vector<uint8_t> file = fake_loader(unsigned(data_pages));
    // Copies no more than the file has room for. At data_end - 4 only the four visible characters
    // are written, and the two zeros must come from the memory behind the file's data.
    memcpy(file.data() + c.at, magic.data(), std::min<uint64_t>(magic.size(), data_end - c.at));
    std::string path = write("search.efi", file);
    // The same bytes through both ways of reading, so a border that only the file reader has, such
    // as the one at 0x10000, cannot give a different answer.
    Bootimage::Loaded_image in_memory(file), from_file(path);
    EXPECT_EQ(in_memory.find_in_file_data(magic, c.end), c.found) << std::hex << c.at;
    EXPECT_EQ(from_file.find_in_file_data(magic, c.end), c.found) << std::hex << c.at;
  }
  // A loader without the magic: the search has to run through all chunks and the zeros behind them
  // and find nothing. This also shows that the matches above came from the bytes the cases wrote.
  EXPECT_EQ(
      Bootimage::Loaded_image(fake_loader(unsigned(data_pages))).find_in_file_data(magic, far),
      std::nullopt);
}
