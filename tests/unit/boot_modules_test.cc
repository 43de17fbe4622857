/*
 * Checks the boot module code against real bytes: the tests describe modules as Test_module
 * values, write them as a boot image in the 0x48000000 range and let the code read them there
 * through plain pointers. The image has to be written before init_modules_infos() runs, because
 * that call takes its addresses from it. Results come back through shared state, namely the header
 * pointer, the end of the table, the region list and the console text. Where the code is expected
 * to stop, fatal_log() runs the call and hands back what was printed.
 */
#include "modules/boot_modules.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <iomanip>

#include "env/host_image.h"
#include "modules/attributes.h"
#include "support/module_fixture.h"

namespace
{

constexpr uint64_t Load = 0x48000000;

// The pattern's seed is the low 32 bits of the address, so modules at different addresses below 4
// GiB get different seeds. Without attributes the record's attr_offset stays 0.
Test_module module_at(std::string name, uint64_t flags, uint64_t address, size_t size,
                      std::vector<uint8_t> attrs = {})
{
  Test_module m;
  m.name = std::move(name);
  m.flags = flags;
  m.address = address;
  m.bytes = pattern_bytes(size, static_cast<unsigned>(address));
  m.attrs = std::move(attrs);
  return m;
}

// Leaves the image written but not yet processed, so that a test can alter single fields before it
// calls init_modules_infos() itself.
class Image_info_test : public Module_fixture
{
protected:
  // The info structure is the very start of the image, so a write through this pointer changes
  // what the next init_modules_infos() reads.
  Image_info* info() { return reinterpret_cast<Image_info*>(Load); }

  void SetUp() override
  {
    Module_fixture::SetUp();
    set.load_address = Load;
    set.modules.push_back(module_at("kernel", Kernel, Load + 0x3000, 100));
    write_boot_set(set);
  }

  // Kept as a member because some tests change it or write it again after SetUp().
  Test_boot_set set;
};

TEST_F(Image_info_test, AddressesMoveWithTheLoadAddress)
{
  // Zero means that no extra address is set. It has to stay 0 and not turn into 0x48000000 when
  // the other addresses move.
  info()->extra_addr = 0;
  init_modules_infos();
  EXPECT_EQ(info()->base, Load);
  EXPECT_EQ(info()->loader_end, Load + 0x1000);
  EXPECT_EQ(info()->image_data, Load + 0x1000);
  EXPECT_EQ(info()->extra_addr, 0u);
  EXPECT_EQ(info()->header_offset, 0x1000u) << "an offset, never adjusted";
  EXPECT_EQ(reinterpret_cast<uint64_t>(mod_header), Load + 0x1000);
  EXPECT_STREQ(loader_cmdline(), "");

  // After the first run the base equals the load address, so the difference to add is 0. Adding
  // the load address twice would give 0x90000020 here.
  info()->extra_addr = Load + 0x20;
  init_modules_infos();
  EXPECT_EQ(info()->loader_end, Load + 0x1000) << "a second run at the same address adds 0";
  EXPECT_EQ(info()->extra_addr, Load + 0x20);
}

TEST_F(Image_info_test, ExtraAddressMovesWhenSet)
{
  // An address still relative to the image: 0x500 + 0x48000000 = 0x48000500.
  info()->extra_addr = 0x500;
  init_modules_infos();
  EXPECT_EQ(info()->extra_addr, Load + 0x500);
}

TEST_F(Image_info_test, UnprocessedImageStops)
{
  // The fields are checked after the move, so a bare 0 in the two addresses would not be noticed.
  // 0 - Load wraps to 0xffffffffb8000000, and adding Load brings it back to exactly 0. The unary
  // plus turns the lambdas into function pointers, which gives the list one element type.
  for (auto damage :
       {+[](Image_info* i) { i->processed = 0; }, +[](Image_info* i) { i->header_offset = 0; },
        +[](Image_info* i) { i->loader_end = 0 - Load; },
        +[](Image_info* i) { i->image_data = 0 - Load; }}) {
    // A fresh image for each kind of damage; otherwise the previous one would still be there and
    // could cause the message by itself.
    write_boot_set(set);
    damage(info());
    EXPECT_EQ(fatal_log([] { init_modules_infos(); }),
              std::string("bootstrap ELF file post-processing did not run\n") + Reboot_prompt);
  }
}

TEST_F(Image_info_test, MisalignedHeaderFailsTheAssertion)
{
  // 0x48000000 + 0x1004 leaves a remainder of 4 modulo 8, while the header has to be 8-byte
  // aligned.
  set.header_offset = 0x1004;
  write_boot_set(set);
  EXPECT_EQ(fatal_log([] { init_modules_infos(); }),
            std::string("pkg/bootstrap/server/src/boot_modules:394: void init_modules_infos(): "
                        "Assertion `(reinterpret_cast<unsigned long>(mod_header) & 7ul) == 0' "
                        "failed.\nAssertion\n") +
                Reboot_prompt);
}

TEST_F(Image_info_test, ModinfoEndIsTheEndOfTheHighestString)
{
  init_modules_infos();
  Modinfo_module* r = module_record(0);
  uint64_t base = reinterpret_cast<uint64_t>(r);
  // The checksum is 32 hex digits and a NUL, 33 bytes, and is the highest string in the set as
  // written. The end is exclusive, one past that NUL.
  uint64_t last = reinterpret_cast<uint64_t>(r) + r->md5_offset + 33;
  EXPECT_EQ(modinfo_end, last);

  // Each of the record's strings in turn, and the loader's command line, pointed at a
  // string that lies beyond all others.
  char const far_name[] = "far";
  // Above the table and its strings, yet below the kernel at Load + 0x3000, so nothing else is
  // overwritten.
  uint64_t far = Load + 0x2800;
  memcpy(reinterpret_cast<void*>(far), far_name, sizeof(far_name));
  uint64_t const header = reinterpret_cast<uint64_t>(mod_header);
  struct Case {
    char const* what;
    uint64_t field; // the offset's address
    // The address the offset counts from: the record for its own strings, the header for the
    // loader's command line.
    uint64_t from;
  } const cases[] = {
      {"name", base + offsetof(Modinfo_module, name_offset), base},
      {"command line", base + offsetof(Modinfo_module, cmdline_offset), base},
      {"second checksum", base + offsetof(Modinfo_module, md5_alt_offset), base},
      {"checksum", base + offsetof(Modinfo_module, md5_offset), base},
      {"loader command line", header + offsetof(Modinfo_header, loader_cmdline_offset), header},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    void* field = reinterpret_cast<void*>(c.field);
    // For the header at Load + 0x1000 this gives 0x2800 - 0x1000 = 0x1800.
    uint64_t kept, offset = far - c.from;
    memcpy(&kept, field, sizeof(kept));
    memcpy(field, &offset, sizeof(offset));
    // Running it again is harmless to the addresses, which already moved, and works out the end of
    // the table anew.
    init_modules_infos();
    EXPECT_EQ(modinfo_end, far + 4);
    // Put back so that in the next round no other field still points at the far string.
    memcpy(field, &kept, sizeof(kept));
  }
}

class Provider_test : public Module_fixture
{
protected:
  Test_boot_set set_of(std::vector<Test_module> modules)
  {
    Test_boot_set s;
    s.load_address = Load;
    s.modules = std::move(modules);
    return s;
  }
};

TEST_F(Provider_test, DescriptorsDescribeTheRecords)
{
  // Three attribute blocks differ only in their tag: the right one, one in lower case and one with
  // a wrong last letter. The kernel has none.
  load(set_of({module_at("kernel", Kernel, Load + 0x3000, 0x1234),
               module_at("sigma", Pager0, Load + 0x5000, 10, {'A', 'T', 'T', 'R', 0}),
               module_at("cfg", Other, Load + 0x6000, 10, {'a', 't', 't', 'r', 0}),
               module_at("cfg2", Other, Load + 0x7000, 10, {'A', 'T', 'T', 'X', 0})}));
  EXPECT_EQ(provider.num_modules(), 4u);

  Module_desc k = provider.module(0, true);
  EXPECT_EQ(k.start, Load + 0x3000);
  // A descriptor's end is exclusive, 0x48004234 here, whereas a Region's end is its last byte.
  EXPECT_EQ(k.end, Load + 0x3000 + 0x1234);
  EXPECT_STREQ(reinterpret_cast<char const*>(k.name), "kernel");
  EXPECT_EQ(k.attrs, 0u) << "attr_offset 0 points at the record's magic";

  Module_desc s = provider.module(1, false);
  ASSERT_NE(s.attrs, 0u);
  EXPECT_EQ(*reinterpret_cast<uint8_t const*>(s.attrs), 0) << "just behind \"ATTR\"";
  EXPECT_EQ(provider.module(2, true).attrs, 0u) << "the tag is case-sensitive";
  EXPECT_EQ(provider.module(3, true).attrs, 0u) << "all four letters of the tag count";
}

TEST_F(Provider_test, ReserveAddsTheTableAndOneBootRegionPerModule)
{
  std::vector<Test_module> modules;
  // 258 modules take the index past 255, the largest value the sub-type can hold. The 0x40 spacing
  // with 0x10 bytes used leaves gaps between the regions.
  for (unsigned i = 0; i < 258; ++i)
    modules.push_back(module_at("m", Other, Load + 0x20000 + 0x40 * i, 0x10));
  Test_boot_set s = set_of(modules);
  uint64_t strings_end = write_boot_set(s);
  init_modules_infos();
  provider.reserve();

  ASSERT_EQ(regions_list.end() - regions_list.begin(), 259);
  Region const& table = regions_list.begin()[0];
  EXPECT_STREQ(table.name(), ".modinfo");
  EXPECT_EQ(table.type(), Region::Boot);
  EXPECT_EQ(table.begin(), Load + 0x1000);
  EXPECT_EQ(table.end(), strings_end - 1) << "the whole table, the highest NUL included";
  EXPECT_EQ(modinfo_end, strings_end);

  for (unsigned i = 0; i < 258; ++i) {
    Region const& r = regions_list.begin()[1 + i];
    // Compares the pointers, not the characters; settling recognises module regions the same way.
    EXPECT_EQ(r.name(), module_region_name);
    EXPECT_EQ(r.type(), Region::Boot);
    // Module 255 has sub-type 255, module 256 starts again at 0 and module 257 has 1.
    EXPECT_EQ(r.sub_type(), i % 256);
    EXPECT_EQ(r.begin(), Load + 0x20000 + 0x40 * i);
    EXPECT_EQ(r.size(), 0x10u);
  }
}

TEST_F(Provider_test, ReserveStopsAtAModuleOfSizeZero)
{
  // The size has to be positive because a region stores its last byte: with size 0 that would be
  // 0x48003fff, below the start 0x48004000.
  load(set_of({module_at("kernel", Kernel, Load + 0x3000, 10),
               module_at("empty", Other, Load + 0x4000, 0)}));
  std::string log = fatal_log([this] { provider.reserve(); });
  EXPECT_NE(log.find("Assertion `size > 0' failed."), std::string::npos) << log;
}

TEST_F(Provider_test, ReserveStopsWhereAModuleOverlapsUsedMemory)
{
  load(set_of({module_at("kernel", Kernel, Load + 0x3000, 10)}));
  regions_list.add(Region(Load, Load + 0x3fff, ".bootstrap", Region::Boot));
  std::string log = fatal_log([this] { provider.reserve(); });
  EXPECT_NE(log.find("region overlap"), std::string::npos) << log;
}

struct Nodes_case {
  // Held as std::string since some values contain a NUL, which a C string would cut short.
  std::string value;
  std::vector<uint32_t> admitted; // among nodes 0 to 9
  std::string message;            // printed for every node that is not admitted
};

// GoogleTest finds this function by its name and uses it to show the parameter. Control bytes are
// escaped, so a byte of value 1 appears as \x01.
void PrintTo(Nodes_case const& c, std::ostream* os)
{
  *os << '"';
  for (char ch : c.value) {
    // By way of unsigned char, because plain char may be signed and a byte from 0x80 up would
    // otherwise become a huge number.
    unsigned byte = static_cast<unsigned char>(ch);
    if (byte == 0)
      *os << "\\0";
    else if (byte < ' ')
      *os << "\\x" << std::hex << std::setw(2) << std::setfill('0') << byte << std::dec;
    else
      *os << ch;
  }
  *os << '"';
}

class Nodes_match : public Provider_test, public ::testing::WithParamInterface<Nodes_case>
{
};

TEST_P(Nodes_match, AdmitsTheListedNodes)
{
  Nodes_case const& c = GetParam();
  // Another attribute right behind the value: the value ends at its length, not at a NUL.
  load(set_of({module_at("kernel", Kernel, Load + 0x3000, 10,
                         attr_block({{"nodes", c.value}, {"cpu", "1"}}))}));
  Modinfo_module const* record = module_record(0);
  for (uint32_t node = 0; node < 10; ++node) {
    bool admitted = std::count(c.admitted.begin(), c.admitted.end(), node) != 0;
    EXPECT_EQ(Boot_modules_image_mode::nodes_match(record, node), admitted) << "node " << node;
    // The value is parsed from the start for each node, and a match ends the parse. With "0:x"
    // node 0 is admitted before the bad item is reached and prints nothing; nodes 1 to 9 reach it
    // and print "x".
    std::string expected =
        admitted || c.message.empty() ? "" : "Invalid 'nodes' range: " + c.message + "\n";
    EXPECT_EQ(console.take(), expected) << "node " << node;
  }
}

// Items are separated by ':' and ranges include both ends. A number left out reads as 0, so "-2"
// is 0 to 2 while "3-" is 3 to 0 and admits no node. An invalid item ends the parse: in "4:1-2x:1"
// node 1 is refused although the last item names it. 4294967299 is 2^32 + 3 and reads as 3.
INSTANTIATE_TEST_SUITE_P(
    Values, Nodes_match,
    ::testing::Values(Nodes_case{"", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, ""}, Nodes_case{"2", {2}, ""},
                      Nodes_case{"1-3", {1, 2, 3}, ""}, Nodes_case{"0:4-5", {0, 4, 5}, ""},
                      Nodes_case{"7:", {7}, ""}, Nodes_case{":", {0}, ""},
                      Nodes_case{"-2", {0, 1, 2}, ""}, Nodes_case{"3-1", {}, ""},
                      Nodes_case{"3-", {}, ""}, Nodes_case{"2-x", {}, "2-x"},
                      Nodes_case{"a", {}, "a"}, Nodes_case{"0:x", {0}, "x"},
                      Nodes_case{"4:1-2x:1", {4}, "1-2x"},
                      Nodes_case{std::string("1\0", 2), {}, "1"},
                      // Only ':' and NUL end the scan: the invalid item is "6\x01" alone.
                      Nodes_case{"6\x01:5", {}, "6\x01"},
                      Nodes_case{std::string("5:\0"
                                             "6",
                                             4),
                                 {5},
                                 ""},
                      // digits wrap modulo 2^32
                      Nodes_case{"4294967299", {3}, ""}));

TEST_F(Provider_test, NoAttributesAdmitEveryNode)
{
  // Three ways of having no 'nodes' attribute: no block, an empty block, and a key that merely
  // begins with the same letters.
  load(set_of({module_at("a", Kernel, Load + 0x3000, 10),
               module_at("b", Kernel, Load + 0x4000, 10, attr_block({})),
               module_at("c", Kernel, Load + 0x5000, 10, attr_block({{"nodesx", "1"}}))}));
  for (uint32_t i = 0; i < 3; ++i)
    EXPECT_TRUE(Boot_modules_image_mode::nodes_match(module_record(i), 12345)) << i;
}

TEST_F(Provider_test, FindModuleTakesTheFirstRecordOfTheTypeForTheNode)
{
  load(set_of({module_at("bad", Other, Load + 0x3000, 10, attr_block({{"nodes", "x"}})),
               module_at("k0", Kernel, Load + 0x4000, 10),
               module_at("k1", Kernel, Load + 0x5000, 10, attr_block({{"nodes", "0"}})),
               module_at("p-bad", Pager0, Load + 0x6000, 10, attr_block({{"nodes", "z"}})),
               module_at("p1", Pager0, Load + 0x7000, 10, attr_block({{"nodes", "1"}})),
               module_at("t5", 5, Load + 0x8000, 10)}));
  // Record 1 has no attributes and so admits node 0; it comes before record 2, which names node 0
  // outright.
  EXPECT_EQ(provider.find_module(Kernel, 0), 1);
  EXPECT_EQ(provider.find_module(Roottask, 0), -1);
  EXPECT_EQ(provider.find_module(5, 3), 5);
  EXPECT_EQ(console.take(), "") << "records of other types are never parsed";

  // Record 3 is of the right type, so its bad value is parsed and reported before record 4
  // matches. The search for node 0 reports it once more and then finds nothing, hence two lines
  // below.
  EXPECT_EQ(provider.find_module(Pager0, 1), 4);
  EXPECT_EQ(provider.find_module(Pager0, 0), -1);
  EXPECT_EQ(console.take(), "Invalid 'nodes' range: z\nInvalid 'nodes' range: z\n");
}

TEST(Parse_decimal, ReadsDigitsUpToTheLength)
{
  struct Case {
    std::string text;
    uint64_t length;
    uint64_t digits;
    uint32_t value;
  } cases[] = {{"123", 3, 3, 123},
               {"123", 2, 2, 12},
               {"", 0, 0, 0},
               {"12-4", 4, 2, 12},
               {"9x", 2, 1, 9},
               {std::string("4\0"
                            "5",
                            3),
                3, 1, 4},
               {"4294967296", 10, 10, 0}};
  for (Case const& c : cases) {
    // A value no case expects, which shows that the result is written even when no digit is read:
    // the empty text gives 0.
    uint32_t value = 77;
    EXPECT_EQ(Boot_modules_image_mode::parse_decimal(c.text.data(), c.length, &value), c.digits)
        << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST_F(Provider_test, SettlingMarksModuleRegionsAndMergesThem)
{
  // An array has storage of its own, so its address differs from module_region_name whatever the
  // text. A literal used directly could share storage with an equal one.
  static char const other_module[] = ".Module";
  regions_list.add(Region(0x48100000, 0x48100fff, module_region_name, Region::Root, 0));
  regions_list.add(Region(0x48101000, 0x48101fff, module_region_name, Region::Root, 0));
  regions_list.add(Region(0x48102000, 0x48102fff, other_module, Region::Root, 0));
  regions_list.add(Region(0x48200000, 0x48200fff, module_region_name, Region::Root, 0));
  Boot_modules_image_mode::settle_module_regions();

  // The first two regions touch and become one. The third touches them too but is no module
  // region, and the fourth lies behind a gap.
  ASSERT_EQ(regions_list.end() - regions_list.begin(), 3);
  Region const* r = regions_list.begin();
  EXPECT_EQ(r[0].begin(), 0x48100000u);
  EXPECT_EQ(r[0].end(), 0x48101fffu);
  EXPECT_EQ(r[0].sub_type(), 7);
  EXPECT_EQ(r[1].name(), other_module);
  EXPECT_EQ(r[1].sub_type(), 0) << "recognised by the pointer, not the text";
  EXPECT_EQ(r[2].sub_type(), 7);
  EXPECT_EQ(r[2].type(), Region::Root);
}

TEST(Module_region, NamesTheRegionAndKeepsTheIndexAsSubType)
{
  // The index is kept modulo 256, 259 - 256 = 3, and the last byte is 0x48000000 + 0x10 - 1.
  Region r = Boot_modules_image_mode::module_region(259, 0x48000000, 0x10, Region::Boot);
  EXPECT_EQ(r.name(), module_region_name);
  EXPECT_EQ(r.begin(), 0x48000000u);
  EXPECT_EQ(r.end(), 0x4800000fu);
  EXPECT_EQ(r.type(), Region::Boot);
  EXPECT_EQ(r.sub_type(), 3);
  EXPECT_FALSE(r.kip_flag());
}

} // namespace
