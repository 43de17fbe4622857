// Damaged boot images: every offset of the table that leads out of the loaded image, an
// unterminated string, an attribute list that runs away, a module of one byte, kernel
// pages outside the loaded kernel, and module files off 4 KiB boundaries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "env/host_image.h"
#include "fixture_paths.h"
#include "handover/kernel_options.h"
#include "handover/kernel_pages.h"
#include "handover/kip_location.h"
#include "kernel_info_page.h"
#include "support/elf_file.h"
#include "support/module_fixture.h"

using ::testing::HasSubstr;

namespace
{

constexpr uint64_t Load = 0x48000000;
constexpr uint64_t Image_size = 0x10000;
// One past the image's last byte: 0x48010000, so the last byte is at 0x4800ffff.
constexpr uint64_t Image_end = Load + Image_size;

// Builds an intact two-module boot set in memory, which each test then damages in place through
// the accessors below before it runs init_modules_infos(). Offsets in the table are relative: the
// header's count from the header, a record's count from that record.
class Damaged_table : public Module_fixture
{
protected:
  // A kernel and a pager inside an image of Image_size bytes; the table at Load + 0x1000.
  void SetUp() override
  {
    Module_fixture::SetUp();
    Test_boot_set set;
    set.load_address = Load;
    set.loader_cmdline = "-wait";
    Test_module kernel;
    kernel.name = "rom/kernel";
    kernel.flags = Kernel;
    kernel.address = Load + 0x4000;
    kernel.bytes = pattern_bytes(0x100, 1);
    // Only the kernel gets an attribute list here, so the attribute cases work on record 0.
    kernel.attrs = attr_block({{"nodes", "0-1"}});
    Test_module pager;
    pager.name = "rom/pager0";
    pager.flags = Pager0;
    pager.address = Load + 0x5000;
    pager.bytes = pattern_bytes(0x80, 2);
    // The order fixes the record numbers: the kernel is module 0 and the pager module 1, in
    // record(i), in the expected messages and in the index that find_module returns.
    set.modules = {kernel, pager};
    write_boot_set(set);
    // Sets the limit the offsets are checked against. The messages repeat it as 0x10000 bytes.
    set_loader_image_size(Image_size);
  }

public:
  // The accessors are public because the case lambdas reach them through a Damaged_table&. C++
  // refuses protected access through a base class reference, even inside a test class derived from
  // it.
  Image_info* info() { return reinterpret_cast<Image_info*>(Load); }
  Modinfo_header* header()
  {
    // Reads header_offset anew on each call, so the result follows a changed offset. A test that
    // damages header_offset can no longer reach the real header or its records through these
    // accessors.
    return reinterpret_cast<Modinfo_header*>(Load + info()->header_offset);
  }
  Modinfo_module* record(unsigned i)
  {
    // Takes the records to start right behind the header and does not look at mods_offset, so it
    // still finds them after a test has damaged that field. The final addition counts in whole
    // records, not bytes.
    return reinterpret_cast<Modinfo_module*>(reinterpret_cast<uint64_t>(header()) +
                                             sizeof(Modinfo_header)) +
           i;
  }
  // The offset from record `i` that leads to `address`.
  uint64_t offset_to(unsigned i, uint64_t address)
  {
    // Unsigned subtraction, so an address below the record gives a wrapped offset that leads back
    // to the address when added to the record's own. With address 0 and a record a little above
    // 0x48001000 the offset starts with 0xffffffffb7.
    return address - reinterpret_cast<uint64_t>(record(i));
  }
};

TEST_F(Damaged_table, IntactTableInsideTheImagePasses)
{
  // The undamaged table has to pass without output. Otherwise the failures expected in the other
  // tests could come from the fixture rather than from the damage.
  init_modules_infos();
  EXPECT_EQ(console.take(), "");
  EXPECT_EQ(provider.find_module(Kernel, 1), 0);
}

TEST_F(Damaged_table, RecordsEndingAtTheImagesLastBytePass)
{
  // The header and both records moved to the image's end, every offset kept pointing at the
  // same strings, data and attributes.
  uint64_t const table_bytes = sizeof(Modinfo_header) + 2 * sizeof(Modinfo_module);
  uint64_t const from = reinterpret_cast<uint64_t>(header());
  uint64_t const to = Image_end - table_bytes;
  // The distance the table moves up: from offset 0x1000 to 0x10000 - table_bytes, that is 0xf000 -
  // table_bytes.
  uint64_t const moved_by = to - from;
  memmove(reinterpret_cast<void*>(to), header(), table_bytes);
  // header() and record() lead to the moved copies from here on, so this store must come after the
  // memmove and before the offsets are adjusted. mods_offset stays as it is, because header and
  // records move together.
  info()->header_offset = Image_size - table_bytes;
  header()->loader_cmdline_offset -= moved_by;
  for (unsigned i = 0; i < 2; ++i) {
    Modinfo_module* r = record(i);
    // The record went up by moved_by while its strings stayed, so each offset shrinks by the same
    // amount. For a string that now lies below the record the offset wraps.
    r->name_offset -= moved_by;
    r->cmdline_offset -= moved_by;
    r->md5_alt_offset -= moved_by;
    r->md5_offset -= moved_by;
    // data_offset is handled as signed, unlike the string offsets: data below its record has a
    // negative offset.
    r->data_offset -= static_cast<int64_t>(moved_by);
    // Zero means that the module has no attribute list. Subtracting from it would turn it into an
    // offset that leads somewhere.
    if (r->attr_offset)
      r->attr_offset -= moved_by;
  }
  init_modules_infos();
  EXPECT_EQ(console.take(), "");
  EXPECT_EQ(provider.find_module(Pager0, 0), 1);
}

// A table of no records may name the image's end as where they begin: nothing lies outside.
TEST_F(Damaged_table, NoRecordsAtTheImagesEndPass)
{
  header()->num_mods = 0;
  header()->mods_offset = Image_end - reinterpret_cast<uint64_t>(header());
  init_modules_infos();
  EXPECT_EQ(console.take(), "");
  EXPECT_EQ(provider.num_modules(), 0u);
  header()->mods_offset += 1;
  EXPECT_THAT(fatal_log([] { init_modules_infos(); }),
              HasSubstr("module records at mods_offset 0x"));
}

// A string whose NUL is the image's last byte and an attribute list whose end mark is are
// whole; one byte further on they are not.
TEST_F(Damaged_table, StringsAndAttributesUpToTheImagesLastBytePass)
{
  struct Case {
    char const* what;
    std::function<void(Damaged_table&)> place;
    char const* message; // null: the table passes
  };
  std::vector<Case> const cases = {
      {"checksum string ending at the last byte",
       [](Damaged_table& t) {
         *reinterpret_cast<char*>(Image_end - 1) = 0;
         // The checksum becomes an empty string whose single byte, the NUL, lies at 0x4800ffff.
         // The next case starts one byte higher, at 0x48010000, and is refused.
         t.record(1)->md5_offset = t.offset_to(1, Image_end - 1);
       },
       nullptr},
      {"checksum string at the image's end",
       [](Damaged_table& t) { t.record(1)->md5_offset = t.offset_to(1, Image_end); },
       "lies outside the loaded image"},
      {"attribute list ending at the last byte",
       [](Damaged_table& t) {
         std::vector<uint8_t> block = attr_block({{"nodes", "0-1"}});
         // The block is placed by its size so that its final byte is the image's final byte,
         // whatever length attr_block produces.
         memcpy(reinterpret_cast<void*>(Image_end - block.size()), block.data(), block.size());
         t.record(0)->attr_offset = t.offset_to(0, Image_end - block.size());
       },
       nullptr},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a fresh boot set, or the offsets changed by the case before would still be
    // in place.
    SetUp();
    c.place(*this);
    if (c.message) {
      EXPECT_THAT(fatal_log([] { init_modules_infos(); }), HasSubstr(c.message));
      continue;
    }
    init_modules_infos();
    EXPECT_EQ(console.take(), "");
    EXPECT_EQ(provider.find_module(Kernel, 1), 0);
  }
}

TEST_F(Damaged_table, EveryFieldLeadingOutOfTheImageStopsTheBootNamingIt)
{
  struct Case {
    char const* what;
    std::function<void(Damaged_table&)> damage;
    // The text expected right after "Damaged boot image: ". Some cases stop before or within the
    // offset, because its remaining digits depend on where the record lies.
    std::string message;
  };
  // The sizes are chosen close to the limit where that matters. A header at 0x10000 - 48 = 0xffd0
  // has only 48 bytes left, too few for it. An attribute block at Image_end - 3 has no room for
  // its four-byte "ATTR" mark. The pager's 0x80 data bytes at Image_end - 0x7f miss the end by one
  // byte. Data at Load - 0x1000 lies below the image and checks the lower limit, with a negative
  // offset in the message.
  std::vector<Case> const cases = {
      {"header offset", [](Damaged_table& t) { t.info()->header_offset = Image_size; },
       "module-info header at offset 0x10000 lies outside the loaded image"},
      {"header across the end", [](Damaged_table& t) { t.info()->header_offset = Image_size - 48; },
       "module-info header at offset 0xffd0 lies outside the loaded image"},
      {"mods_offset", [](Damaged_table& t) { t.header()->mods_offset = 0x20000; },
       "module records at mods_offset 0x20000 lie outside the loaded image"},
      {"num_mods", [](Damaged_table& t) { t.header()->num_mods = 700; },
       "num_mods 700: the module records run past the end of the loaded image"},
      {"loader command line outside",
       [](Damaged_table& t) { t.header()->loader_cmdline_offset = Image_size; },
       "loader command line at offset 0x10000 lies outside the loaded image"},
      {"loader command line unterminated",
       [](Damaged_table& t) {
         // Fills the last 16 bytes, so no NUL follows before the image ends. The string starts
         // inside the image, and only the search for its end can fail.
         memset(reinterpret_cast<void*>(Image_end - 16), 'x', 16);
         // Counted from the header at Load + 0x1000: 0x10000 - 0x10 - 0x1000 = 0xeff0, which leads
         // to 0x4800fff0.
         t.header()->loader_cmdline_offset = Image_size - 16 - 0x1000;
       },
       "loader command line at offset 0xeff0 has no terminating NUL inside the loaded image"},
      {"name", [](Damaged_table& t) { t.record(1)->name_offset = 0x1000000; },
       "module 1: name at offset 0x1000000 lies outside the loaded image"},
      {"command line", [](Damaged_table& t) { t.record(0)->cmdline_offset = 0x40000; },
       "module 0 'rom/kernel': command line at offset 0x40000 lies outside the loaded image"},
      // The module information block copies every command line without asking for null.
      {"command line at address 0",
       [](Damaged_table& t) { t.record(1)->cmdline_offset = t.offset_to(1, 0); },
       "module 1 'rom/pager0': command line at offset 0xffffffffb7"},
      {"checksum",
       [](Damaged_table& t) {
         // Four characters without a NUL up to the image's end: the checksum starts inside but
         // does not end there.
         memset(reinterpret_cast<void*>(Image_end - 4), '7', 4);
         t.record(1)->md5_offset = t.offset_to(1, Image_end - 4);
       },
       "module 1 'rom/pager0': checksum at offset"},
      {"second checksum", [](Damaged_table& t) { t.record(0)->md5_alt_offset = Image_size; },
       "module 0 'rom/kernel': checksum at offset 0x10000 lies outside the loaded image"},
      {"attribute block",
       [](Damaged_table& t) { t.record(0)->attr_offset = t.offset_to(0, Image_end - 3); },
       "module 0 'rom/kernel': attribute block at offset"},
      {"data range",
       [](Damaged_table& t) { t.record(1)->data_offset = t.offset_to(1, Image_end - 0x7f); },
       "module 1 'rom/pager0': data at data_offset"},
      {"data before the image",
       [](Damaged_table& t) { t.record(0)->data_offset = t.offset_to(0, Load - 0x1000); },
       "module 0 'rom/kernel': data at data_offset -"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.damage(*this);
    std::string log = fatal_log([] { init_modules_infos(); });
    EXPECT_THAT(log, HasSubstr("\nDamaged boot image: " + c.message)) << c.what;
    EXPECT_THAT(log, HasSubstr("(the loaded image has 0x10000 bytes)\n")) << c.what;
  }
}

TEST_F(Damaged_table, AttributeListThatRunsPastTheImageStops)
{
  // A record whose eight-byte key length reaches beyond the image, a record whose
  // three-byte header has only two bytes inside, and a list whose end mark never comes:
  // all lie at the image's last bytes.
  uint8_t const huge_key[] = {'A', 'T', 'T', 'R', 0x83, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0};
  uint8_t const cut_header[] = {'A', 'T', 'T', 'R', 0x80, 0};
  std::vector<uint8_t> endless = {'A', 'T', 'T', 'R'};
  // Adds three-byte records to the four-byte mark until the list has 4 + 20 * 3 = 64 bytes. It
  // therefore ends on a record boundary at the image's end, and the missing end mark is reported
  // for the list, not for a cut-off record.
  while (endless.size() < 64)
    endless.insert(endless.end(), {0x80, 0, 0});
  struct Case {
    std::vector<uint8_t> block;
    char const* message;
  } const cases[] = {
      {std::vector<uint8_t>(huge_key, huge_key + sizeof(huge_key)),
       "module 0 'rom/kernel': attribute record at offset"},
      {std::vector<uint8_t>(cut_header, cut_header + sizeof(cut_header)),
       "module 0 'rom/kernel': attribute record at offset"},
      {endless, "module 0 'rom/kernel': attribute list at offset"},
  };
  for (Case const& c : cases) {
    SetUp();
    // Puts the block's last byte at 0x4800ffff. The six-byte block, for example, starts at
    // 0x4800fffa.
    uint64_t at = Image_end - c.block.size();
    memcpy(reinterpret_cast<void*>(at), c.block.data(), c.block.size());
    record(0)->attr_offset = offset_to(0, at);
    std::string log = fatal_log([] { init_modules_infos(); });
    EXPECT_THAT(log, HasSubstr(c.message));
  }
}

// Provides two zeroed pages registered as loaded kernel memory, and an ELF kernel whose program
// headers the tests may change. GoogleTest creates a new fixture object for each test, so such
// changes do not reach the next one.
class Damaged_kernel : public Module_fixture
{
protected:
  static constexpr uint64_t Page = 0x48200000;

  void SetUp() override
  {
    Module_fixture::SetUp();
    memset(reinterpret_cast<void*>(Page), 0, 2 * Kip_page_size);
    // Region ends are inclusive, hence the - 1: the kernel covers 0x48200000 up to the last byte
    // of the second page.
    regions_list.add(Region(Page, Page + 2 * Kip_page_size - 1, "rom/kernel", Region::Kern));
  }

  vq_kernel_info_t* kip() { return reinterpret_cast<vq_kernel_info_t*>(Page); }
  Elf_file kernel = Elf_file::read(FIXTURE_KERNEL);
};

TEST_F(Damaged_kernel, StringAreaMustEndInsideThePage)
{
  // The page's strings at `offset`; the rest of the page, and the page behind it, are zero.
  struct Case {
    char const* what;
    // In units of 16 bytes: 0xe0 stands for byte 0xe00 of the page and 0xff for 0xff0, the last 16
    // bytes.
    uint8_t offset;
    // Built with explicit lengths where NULs are embedded, since a plain literal would end at the
    // first one.
    std::string strings;
    bool damaged;
  };
  // In the damaged cases the text fills the page to its last byte: behind the ten bytes of
  // "release 2" and its NUL come 0x1000 - 0xe00 - 10 = 502 letters. The next NUL is the first byte
  // of the zeroed page behind, so a search without the page limit would end there and accept the
  // strings.
  Case const cases[] = {
      {"version only", 0xe0, std::string("release 2\0", 10), false},
      {"version and a feature", 0xe0, std::string("release 2\0feat\0", 15), false},
      {"empty version and a feature", 0xe0, std::string("\0arm:hyp\0", 9), false},
      {"last feature reaches the page's end", 0xe0,
       std::string("release 2\0", 10) + std::string(Kip_page_size - 0xe00 - 10, 'f'), true},
      {"version reaches the page's end", 0xff, std::string(16, 'v'), true},
      {"empty version, features reach the page's end", 0xff, '\0' + std::string(15, 'f'), true},
  };
  char* page = reinterpret_cast<char*>(Page);
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    memset(page, 0, Kip_page_size);
    kip()->offset_version_strings = c.offset;
    memcpy(page + 16u * c.offset, c.strings.data(), c.strings.size());
    if (!c.damaged) {
      check_kip_strings(kip(), 0);
      EXPECT_EQ(console.take(), "");
      continue;
    }
    char message[120];
    // The message gives the offset in bytes and the node number passed to the check, here 3.
    snprintf(message, sizeof(message),
             "\nDamaged kernel info page of node 3: its version and feature strings at offset "
             "0x%x run past the page\n",
             16u * c.offset);
    EXPECT_THAT(fatal_log([&] { check_kip_strings(kip(), 3); }), HasSubstr(message));
  }
}

// A page may span neighbouring kernel segments that sit in separate regions.
TEST_F(Module_fixture, LoadedKernelRangeRunsOnOnlyOverTouchingSegments)
{
  constexpr uint64_t Page = 0x48200000;
  struct Case {
    char const* what;
    // With the second segment at Page + 0x1000 the two form one range up to Page + 0x1fff, so
    // 0x2000 bytes from Page fit and 0x2001 do not. At Page + 0x1001 the byte at Page + 0x1000
    // belongs to neither, and a range across it is not held.
    uint64_t second_segment; // first address; the first segment is [Page, Page + 0xfff]
    uint64_t address;
    uint64_t size;
    bool held;
  } const cases[] = {
      {"one byte", Page + 0x1000, Page + 0xfff, 1, true},
      {"touching", Page + 0x1000, Page + 0x800, 0x1000, true},
      {"touching, up to the last byte", Page + 0x1000, Page, 0x2000, true},
      {"touching, one byte past", Page + 0x1000, Page, 0x2001, false},
      {"one byte apart", Page + 0x1001, Page + 0x800, 0x1000, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case without the segments of the one before, which would otherwise fill the gap
    // in the last case.
    SetUp();
    regions_list.add(Region(Page, Page + 0xfff, "rom/kernel", Region::Kern));
    regions_list.add(
        Region(c.second_segment, c.second_segment + 0xfff, "rom/kernel", Region::Kern));
    EXPECT_EQ(loaded_kernel_holds(c.address, c.size), c.held);
  }
  // A segment at the top of the address space: a range may end at its last address, but
  // one that runs past it wraps and is never held.
  SetUp();
  regions_list.add(Region(~0ull - 0xfff, ~0ull, "rom/kernel", Region::Kern));
  // The last byte is ~0ull itself, although address plus size wraps to 0. The range below starts
  // at ~0ull - 0x10 and would end at 0xee after wrapping.
  EXPECT_TRUE(loaded_kernel_holds(~0ull - 0xff, 0x100));
  EXPECT_FALSE(loaded_kernel_holds(~0ull - 0x10, 0x100));
}

TEST_F(Damaged_kernel, PagesAndRecordsOutsideTheLoadedKernelAreNotTouched)
{
  EXPECT_TRUE(loaded_kernel_holds(Page, 2 * Kip_page_size));
  EXPECT_FALSE(loaded_kernel_holds(Page + Kip_page_size, Kip_page_size + 1));
  EXPECT_FALSE(loaded_kernel_holds(Page - 1, 2));

  // The fixture's page segment moved to where no kernel segment lies, and where the node
  // field reads 0: the search stops before it reads that field, whichever node it looks for.
  Elf64_program_header& kips = kernel.ph(kernel.find(Elf_pt_kip));
  kips.paddr = 0x4a000000;
  Module_desc m = place_module(kernel.bytes, 0x4b000000, "rom/kernel");
  for (uint32_t node : {0u, 1u}) {
    SCOPED_TRACE(node);
    EXPECT_THAT(fatal_log([&] { find_kip(m, 0, node); }),
                HasSubstr("\nDamaged ELF image 'rom/kernel': kernel info page at 0x4a000000 "
                          "lies outside the loaded kernel\n"));
  }

  Elf64_program_header& options = kernel.ph(kernel.find(Elf_pt_kernel_options));
  options.paddr = 0x4a000000;
  m = place_module(kernel.bytes, 0x4b000000, "rom/kernel");
  EXPECT_THAT(fatal_log([&] { find_kernel_options(m, 0, 0, kip()); }),
              HasSubstr("\nDamaged ELF image 'rom/kernel': kernel options record at 0x4a000000 "
                        "lies outside the loaded kernel\n"));

  // Without the options segment the record is assumed behind the page, past the kernel.
  options.type = 4;
  m = place_module(kernel.bytes, 0x4b000000, "rom/kernel");
  vq_kernel_info_t* last_page = reinterpret_cast<vq_kernel_info_t*>(Page + Kip_page_size);
  EXPECT_THAT(fatal_log([&] { find_kernel_options(m, 0, 0, last_page); }),
              HasSubstr("Could not find kernel options page\n"));
}

} // namespace
