/*
 * Exercises the ELF loader from the header walk, through the scan that registers an image's
 * segments and picks a load offset, to the load that copies them. A typical test edits a copy of a
 * fixture image, places it as a module in host memory mapped at the guest's RAM addresses, calls
 * register_elf_image and hands the offset it reports to load_elf_image. The two passes communicate
 * through the global regions_list and ram_list, so the order of placing, blocking, registering and
 * loading matters. Expected panics run under a stop handler and are judged by the captured console
 * text. Two tests at the end need no fixture and check the segment copy and the loader's own
 * region.
 */
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drivers/console.h"
#include "efi/efi.h"
#include "efi/firmware_pieces.h"
#include "elf/elf_loader.h"
#include "env/host_image.h"
#include "env/host_ram.h"
#include "fixture_paths.h"
#include "memory/region.h"
#include "modules/boot_modules.h"
#include "support/capture_port.h"
#include "support/elf_file.h"
#include "support/test_platform.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace
{

// Both bounds are inclusive, which makes 64 MiB. The module sits 32 MiB in, leaving room on either
// side for an image to move to.
constexpr uint64_t Ram_first = 0x48000000;
constexpr uint64_t Ram_last = 0x4bffffff;
constexpr uint64_t Module_address = 0x4a000000;

// The field order must match the braces in record_segment. Six fields share one type, so a swap
// would still compile and just mix up the values.
struct Walk_record {
  uint64_t offset, filesz, paddr, vaddr, memsz, align;
  uint32_t flags;
};

// The walk hands its callback the base pointer it was given. Deriving from the walk state lets
// record_segment reach the recording without any global.
struct Recording_walk : Elf_walk_state {
  std::vector<Walk_record> seen;
  // Counts from 1; the default of -1 equals no vector size, so such a walk is never stopped.
  int stop_at = -1;
};

// Walk callback that stores what it is given and answers 0 to go on. At the stop_at-th header it
// answers 7, a value that differs from the walk's own results 0 and -1.
int record_segment(Elf_walk_state* walk, uint64_t offset, uint64_t filesz, uint64_t paddr,
                   uint64_t vaddr, uint64_t memsz, uint64_t align, uint32_t flags)
{
  // Valid only because the tests pass a Recording_walk; a plain Elf_walk_state would make this
  // cast undefined.
  Recording_walk* r = static_cast<Recording_walk*>(walk);
  r->seen.push_back({offset, filesz, paddr, vaddr, memsz, align, flags});
  // The header is stored before the count is compared, so with stop_at 2 the second header is
  // still recorded.
  return static_cast<int>(r->seen.size()) == r->stop_at ? 7 : 0;
}

// Sets up the globals the loader works on. GoogleTest builds a new fixture object for each test,
// so edits to the images, the name or the lists do not reach the next one.
class Elf_loading : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // Tests turn physical addresses straight into pointers, so without this mapping they would
    // touch unmapped memory. A fatal failure here skips the test body.
    ASSERT_TRUE(ram.ok());
    // The counts passed here and below must equal the lengths of the slot arrays in this fixture,
    // also wherever a test initialises a list again.
    ram_list.init(ram_slots, 32, "RAM");
    regions_list.init(used_slots, 300, "regions");
    ram_list.add(Region(Ram_first, Ram_last, ".ram", Region::Ram));
    set_console(&console);
    plat = &platform;
  }
  void TearDown() override
  {
    // Console and platform are members of this fixture, so the global pointers are dropped before
    // the object goes away.
    set_console(nullptr);
    plat = nullptr;
  }

  // Places the image as a module with its ".Module" region, as the provider reserves it.
  Module_desc place(Elf_file const& file, uint8_t const* attrs = nullptr)
  {
    // Uses the fixture's current name, so a test that wants another one must change it before
    // placing the image.
    Module_desc m = place_module(file.bytes, Module_address, name, attrs);
    // m.end is one past the last byte while a Region holds its last address, hence the - 1. The
    // name must be this very pointer, since the conflict search does not accept equal text in its
    // place.
    regions_list.add(Region(m.start, m.end - 1, module_region_name, Region::Boot, 0));
    return m;
  }

  // Occupies the inclusive range with a type that the conflict search does not skip, so an image
  // linked or moved there collides. It must not touch a region already in the list.
  void block(uint64_t first, uint64_t last)
  {
    regions_list.add(Region(first, last, ".blocker", Region::Arch));
  }

  // Runs `body`, which must panic, and returns what the console showed.
  std::string panic_output(std::function<void()> const& body)
  {
    // Queued before the body runs, because the test gets no chance to type once the panic has
    // begun.
    console.queue_keys("x");
    Host_stop stop = run_until_stop(body);
    EXPECT_EQ(stop.reason, Host_stop::Reboot);
    // This is everything captured so far, not just the panic. Tests that run several cases clear
    // the buffer first, or an earlier case could satisfy the match.
    return console.written;
  }

  // Returns copies in list order, so the result stays valid when the list is changed or
  // initialised again.
  std::vector<Region> regions_of_type(Region::Type type)
  {
    std::vector<Region> found;
    for (Region* r = regions_list.begin(); r != regions_list.end(); ++r)
      if (r->type() == type)
        found.push_back(*r);
    return found;
  }

  // Maps host memory at the guest's own addresses, which lets a test compare a loaded segment by
  // casting its paddr.
  Host_ram_mapping ram{Host_ram::Range{Ram_first, Ram_last}};
  Region ram_slots[32];
  Region used_slots[300];
  Capture_port console;
  Test_platform platform;
  // Shown in the loader's messages and given to the regions it makes. It may be null for an
  // unnamed module.
  char const* name = "rom/kernel";
  Elf_file kernel = Elf_file::read(FIXTURE_KERNEL);
  Elf_file roottask = Elf_file::read(FIXTURE_ROOTTASK);
};

// ---- the program-header walk

TEST_F(Elf_loading, WalkHandsEveryHeaderWithItsFlagsWord)
{
  Recording_walk walk;
  walk.module = place(kernel);
  // Starts out non-empty, so the check below proves that a successful walk writes an empty message
  // itself.
  char const* message = "unset";
  uint64_t entry = 0;
  ASSERT_EQ(walk_elf_segments(record_segment, &walk, &message, &entry), 0);
  EXPECT_STREQ(message, "");
  EXPECT_EQ(entry, kernel.header().entry);

  // Code R+X, data R+W, the dynamic, kernel info page and kernel options segments.
  std::vector<uint32_t> flags;
  for (Walk_record const& r : walk.seen)
    flags.push_back(r.flags);
  EXPECT_EQ(flags, (std::vector<uint32_t>{0x305, 0x303, 0x10003, 0x100003, 0x110003}));
  // Each field is compared on its own, so that two arguments swapped on the way to the callback
  // are noticed.
  Elf64_program_header& data = kernel.ph(1);
  EXPECT_EQ(walk.seen[1].offset, data.offset);
  EXPECT_EQ(walk.seen[1].filesz, data.filesz);
  EXPECT_EQ(walk.seen[1].paddr, data.paddr);
  EXPECT_EQ(walk.seen[1].vaddr, data.vaddr);
  EXPECT_EQ(walk.seen[1].memsz, data.memsz);
  EXPECT_EQ(walk.seen[1].align, data.align);
}

// Permission bits change places on the way: ELF has execute 1, write 2, read 4, and the flags word
// has read 1, write 2, execute 4. A loadable header adds 0x300, so type 1 with p_flags 4 gives
// 0x301, while a note with the same bits gives just 0x1.
TEST_F(Elf_loading, WalkMapsPermissionBitsAndClassesByType)
{
  struct Case {
    uint32_t type, p_flags, expected;
  } const cases[] = {
      {1, 1, 0x304},
      {1, 2, 0x302},
      {1, 4, 0x301},
      {1, 7, 0x307},
      {4, 4, 0x1},
      {0x6474e551, 6, 0x3},
      {16, 0, 0x100000},
      {17, 0, 0x110000},
      // Other types (a note, the interpreter, the stack) carry nothing but their bits.
      {4, 0, 0x0},
      {3, 2, 0x2},
      {0x6474e551, 0, 0x0},
  };
  for (Case const& c : cases) {
    Elf_file f = kernel;
    // Just header 0 is edited, and to no type that the walk skips, so the first recorded entry is
    // the one under test.
    f.ph(0).type = c.type;
    f.ph(0).flags = c.p_flags;
    Recording_walk walk;
    // Placed without a region: the list is not initialised again between cases, and adding the
    // same module region on each pass would make it overlap itself.
    walk.module = place_module(f.bytes, Module_address, name);
    char const* message;
    // A null entry pointer is allowed and means the caller does not want the entry address.
    walk_elf_segments(record_segment, &walk, &message, nullptr);
    EXPECT_EQ(walk.seen.at(0).flags, c.expected) << "type " << c.type << " flags " << c.p_flags;
  }
}

TEST_F(Elf_loading, WalkSkipsNullHeadersAndStopsAtANonZeroAnswer)
{
  kernel.ph(0).type = Elf_pt_null;
  Recording_walk walk;
  walk.module = place(kernel);
  char const* message;
  ASSERT_EQ(walk_elf_segments(record_segment, &walk, &message, nullptr), 0);
  // The unedited kernel yields five headers. With the first one null, four are left and the data
  // segment, 0x303, becomes the first one seen.
  ASSERT_EQ(walk.seen.size(), 4u);
  EXPECT_EQ(walk.seen[0].flags, 0x303u);

  Recording_walk stopping;
  stopping.module = walk.module;
  stopping.stop_at = 2;
  // The callback's own answer comes back unchanged. Stopping this way is not an error, so the
  // message stays empty.
  EXPECT_EQ(walk_elf_segments(record_segment, &stopping, &message, nullptr), 7);
  EXPECT_EQ(stopping.seen.size(), 2u);
  EXPECT_STREQ(message, "");
}

// The damage function edits a private copy of the kernel image, and the message is the text the
// walk must give for it.
struct Rejected_case {
  char const* what;
  std::function<void(Elf_file&)> damage;
  char const* message;
};

// The cases fix how a short file is judged. A broken or cut magic is no ELF; if a class, byte
// order or machine field that is still present is wrong, the architecture is blamed; a file cut
// short with nothing wrong in it is again no ELF. So 5 bytes give "no ELF executable" with the
// right class and "wrong ELF architecture" with class 1.
std::vector<Rejected_case> rejected_cases()
{
  return {
      {"text file", [](Elf_file& f) { memcpy(f.bytes.data(), "hello, world", 12); },
       "no ELF executable"},
      {"shorter than an ELF header", [](Elf_file& f) { f.bytes.resize(63); }, "no ELF executable"},
      {"part of the magic", [](Elf_file& f) { f.bytes.resize(3); }, "no ELF executable"},
      {"the magic alone", [](Elf_file& f) { f.bytes.resize(4); }, "no ELF executable"},
      {"the magic and the class", [](Elf_file& f) { f.bytes.resize(5); }, "no ELF executable"},
      {"short of the machine field", [](Elf_file& f) { f.bytes.resize(19); }, "no ELF executable"},
      {"32-bit", [](Elf_file& f) { f.bytes[4] = 1; }, "wrong ELF architecture"},
      {"big-endian", [](Elf_file& f) { f.bytes[5] = 2; }, "wrong ELF architecture"},
      {"x86-64", [](Elf_file& f) { f.header().machine = 62; }, "wrong ELF architecture"},
      // Too short for a 64-bit header, but long enough to show that it is none.
      {"52-byte 32-bit header",
       [](Elf_file& f) {
         // The class byte follows the four magic bytes, and 1 in it means 32-bit. An ELF header of
         // that class is 52 bytes long, less than the 64 a 64-bit one needs.
         f.bytes[4] = 1;
         f.bytes.resize(52);
       },
       "wrong ELF architecture"},
      {"class byte and nothing behind it",
       [](Elf_file& f) {
         f.bytes[4] = 1;
         f.bytes.resize(5);
       },
       "wrong ELF architecture"},
      {"big-endian, up to the machine field",
       [](Elf_file& f) {
         f.bytes[5] = 2;
         // The machine field takes bytes 18 and 19, so 20 bytes are the shortest file that holds
         // it whole; the 19-byte case above cuts it in half.
         f.bytes.resize(20);
       },
       "wrong ELF architecture"},
      {"x86-64, up to the machine field",
       [](Elf_file& f) {
         // Set before the resize, while the bytes still hold a complete header to write through.
         f.header().machine = 62;
         f.bytes.resize(20);
       },
       "wrong ELF architecture"},
  };
}

TEST_F(Elf_loading, RejectedFilesInTheWalkAndInTheScanAndLoadPasses)
{
  for (Rejected_case const& c : rejected_cases()) {
    SCOPED_TRACE(c.what);
    Elf_file f = kernel;
    c.damage(f);
    Recording_walk walk;
    walk.module = place_module(f.bytes, Module_address, name);
    // What follows a module is anything but the rest of a header: a short file is judged
    // by its own bytes alone.
    memset(reinterpret_cast<void*>(walk.module.end), 0xff, 64);
    char const* message = nullptr;
    // A marker that must survive: a rejected file leaves the caller's entry untouched.
    uint64_t entry = 0x1234;
    EXPECT_EQ(walk_elf_segments(record_segment, &walk, &message, &entry), -1);
    EXPECT_STREQ(message, c.message);
    EXPECT_EQ(entry, 0x1234u);
    EXPECT_TRUE(walk.seen.empty());

    console.written.clear();
    uint64_t offset;
    // The scan and the load wrap the same walk message in different sentences, so each pass is
    // checked for its own text. No region needs to exist here, as both passes stop on the header.
    EXPECT_THAT(panic_output([&] { register_elf_image(walk.module, Region::Kern, &offset, 0, 0); }),
                HasSubstr(crlf(std::string("\nCould not gather load section infos (") + c.message +
                               ")\n")));
    console.written.clear();
    EXPECT_THAT(panic_output([&] { load_elf_image(walk.module, "[KERNEL]", 0); }),
                HasSubstr(crlf(std::string("Can't load module (") + c.message + ")\n\n")));
  }
}

// ---- damaged images: stopped in the scan, before anything is registered

TEST_F(Elf_loading, DamagedImagesStopTheScanNamingModuleAndFault)
{
  // One fault is planted per case. The wrapping table offset shows why a check on the sum alone
  // would not do: 2^64 - 11 plus five headers of 56 bytes gives 269, which looks like a place
  // inside the file.
  struct Case {
    char const* what;
    std::function<void(Elf_file&)> damage;
    char const* fault;
  } const cases[] = {
      {"small header entries", [](Elf_file& f) { f.header().phentsize = 32; },
       "program header entries are too small"},
      {"table behind the end", [](Elf_file& f) { f.header().phoff = f.bytes.size() - 100; },
       "program header table lies outside the module"},
      {"table offset wraps", [](Elf_file& f) { f.header().phoff = ~0ull - 10; },
       "program header table lies outside the module"},
      {"too many headers", [](Elf_file& f) { f.header().phnum = 0xffff; },
       "program header table lies outside the module"},
      {"segment offset behind the end", [](Elf_file& f) { f.ph(1).offset = f.bytes.size(); },
       "segment file range lies outside the module"},
      {"segment bytes pass the end", [](Elf_file& f) { f.ph(1).filesz = f.bytes.size(); },
       "segment file range lies outside the module"},
      {"file size above memory size", [](Elf_file& f) { f.ph(1).memsz = f.ph(1).filesz - 1; },
       "segment file size exceeds its memory size"},
      {"address range wraps",
       [](Elf_file& f) {
         // The start is 2^64 - 17, so 0x20 bytes run past the top and the sum comes out as 0xf.
         // File and memory size are made equal to keep the file-size check from firing first.
         f.ph(1).paddr = ~0ull - 0x10;
         f.ph(1).memsz = 0x20;
         f.ph(1).filesz = 0x20;
       },
       "segment address range wraps"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the list, since the module region of the previous case covers the same start
    // address.
    regions_list.init(used_slots, 300, "regions");
    console.written.clear();
    Elf_file f = kernel;
    c.damage(f);
    Module_desc m = place(f);
    uint64_t offset;
    std::string out =
        panic_output([&] { register_elf_image(m, Region::Kern, &offset, 0, 0x200000); });
    EXPECT_THAT(
        out, HasSubstr(crlf(std::string("\nDamaged ELF image 'rom/kernel': ") + c.fault + "\n")));
    // Several cases damage header 1 and leave header 0 intact. That no region exists afterwards
    // shows that the headers are checked before the first one is registered.
    EXPECT_TRUE(regions_of_type(Region::Kern).empty());
  }
}

// ---- registration

TEST_F(Elf_loading, RegistersLoadableSegmentsWhereLinked)
{
  Module_desc m = place(kernel);
  // A non-zero start value proves that the call writes the 0 of an unmoved image.
  uint64_t offset = 0xdead;
  register_elf_image(m, Region::Kern, &offset, 0, 0x200000);
  EXPECT_EQ(offset, 0u);
  EXPECT_THAT(console.written, HasSubstr(crlf("  Scanning rom/kernel\n")));

  // Only the two loadable segments; the page, options and dynamic headers make none.
  std::vector<Region> kern = regions_of_type(Region::Kern);
  ASSERT_EQ(kern.size(), 2u);
  for (unsigned i = 0; i < 2; ++i) {
    EXPECT_EQ(kern[i].begin(), kernel.ph(i).paddr);
    // The region's end is its last byte, hence the - 1. The memory size counts, not the file size,
    // so the zero-filled tail is reserved as well.
    EXPECT_EQ(kern[i].end(), kernel.ph(i).paddr + kernel.ph(i).memsz - 1);
    EXPECT_STREQ(kern[i].name(), name);
  }
}

TEST_F(Elf_loading, RegionTypesGiveSubTypeAndFlag)
{
  struct Case {
    Region::Type type;
    uint8_t sub_type;
    bool flag;
  } const cases[] = {{Region::Kern, 0, false}, {Region::Pager0, 0, true}, {Region::Root, 7, true}};
  // The same image is registered under each type, so the sub-type and the flag can differ only
  // because of the requested type.
  for (Case const& c : cases) {
    regions_list.init(used_slots, 300, "regions");
    Module_desc m = place(roottask);
    uint64_t offset;
    register_elf_image(m, c.type, &offset, 0, 0);
    std::vector<Region> made = regions_of_type(c.type);
    ASSERT_EQ(made.size(), 2u);
    for (Region const& r : made) {
      EXPECT_EQ(r.sub_type(), c.sub_type);
      EXPECT_EQ(r.kip_flag(), c.flag);
    }
  }
}

TEST_F(Elf_loading, SegmentsWithoutMemorySizeAreIgnoredEvenWhenDynamic)
{
  // With the dynamic segment emptied, a requested relocation has nothing to go by.
  kernel.ph(kernel.find(Elf_pt_dynamic)).memsz = 0;
  kernel.ph(0).memsz = 0;
  // The file size has to go to zero too, as a file size above the memory size counts as damage.
  kernel.ph(0).filesz = 0;
  static uint8_t const reloc[] = {0x80, 5, 1, 'r', 'e', 'l', 'o', 'c', '1', 0};
  Module_desc m = place(kernel, reloc);
  uint64_t offset;
  register_elf_image(m, Region::Kern, &offset, 0, 0x200000);
  EXPECT_EQ(offset, 0u);
  std::vector<Region> kern = regions_of_type(Region::Kern);
  ASSERT_EQ(kern.size(), 1u);
  EXPECT_EQ(kern[0].begin(), kernel.ph(1).paddr);
}

TEST_F(Elf_loading, RelocationAlignment)
{
  // The larger of p_align and the minimum is used. The base is rounded down to it, the first free
  // address is rounded up to it, and the offset is the difference. For the 4 KiB root task the
  // base is 0x48a00000, the first free page 0x48a01000 and the offset 0x1000.
  struct Case {
    char const* what;
    bool root_task;
    uint64_t p_align;
    uint64_t min_align;
    // Last blocked address, inclusive. It covers the start of the linked place, which is what
    // makes the image move at all.
    uint64_t blocked_to;
    uint64_t expected_offset;
  } const cases[] = {
      // 64 KiB is below the kernel's minimum: it goes to the next free 2 MiB boundary.
      {"kernel 64 KiB", false, 0x10000, 0x200000, 0x48400fff, 0x400000},
      // 4 MiB is kept: the image's base rounds down to 0x48000000, the target is 0x48800000.
      {"kernel 4 MiB", false, 0x400000, 0x200000, 0x48400fff, 0x800000},
      {"root task 4 KiB", true, 0x1000, 0, 0x48a00fff, 0x1000},
      // An alignment equal to the minimum is kept: the next 64 KiB boundary, 0x48410000.
      {"kernel 64 KiB, minimum 64 KiB", false, 0x10000, 0x10000, 0x48400fff, 0x210000},
      // Without any alignment the image may start at any byte.
      {"root task without alignment", true, 0, 0, 0x48a00abc, 0xabd},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    regions_list.init(used_slots, 300, "regions");
    Elf_file f = c.root_task ? roottask : kernel;
    // Both loadable headers get the value, so the result does not depend on which of them the
    // loader takes its alignment from.
    for (unsigned i = 0; i < 2; ++i)
      f.ph(i).align = c.p_align;
    Module_desc m = place(f);
    block(Ram_first, c.blocked_to);
    uint64_t offset;
    register_elf_image(m, c.root_task ? Region::Root : Region::Kern, &offset, 0, c.min_align);
    EXPECT_EQ(offset, c.expected_offset);
    std::vector<Region> moved = regions_of_type(c.root_task ? Region::Root : Region::Kern);
    ASSERT_FALSE(moved.empty());
    EXPECT_EQ(moved[0].begin(), f.ph(0).paddr + c.expected_offset);
  }
}

TEST_F(Elf_loading, RelocAttributeMovesAFittingImageAndAnEmptyValueDoesNot)
{
  static uint8_t const reloc[] = {0x80, 5, 1, 'r', 'e', 'l', 'o', 'c', '1', 0};
  static uint8_t const empty_reloc[] = {0x80, 5, 0, 'r', 'e', 'l', 'o', 'c', 0};
  static uint8_t const longer_key[] = {0x80, 6, 1, 'r', 'e', 'l', 'o', 'c', 's', '1', 0};
  // The linked place is free in these cases, so just the attribute can cause a move. It goes to
  // the lowest fitting address, 0x48000000, and the offset wraps: 0x48000000 - 0x48200000 is
  // -0x200000 as an unsigned number. The key must match as a whole; a longer one starting with the
  // same letters does nothing.
  struct Case {
    uint8_t const* attrs;
    uint64_t offset;
  } const cases[] = {
      {reloc, Ram_first - 0x48200000}, {empty_reloc, 0}, {longer_key, 0}, {nullptr, 0}};
  for (Case const& c : cases) {
    regions_list.init(used_slots, 300, "regions");
    Module_desc m = place(kernel, c.attrs);
    uint64_t offset;
    register_elf_image(m, Region::Kern, &offset, 0, 0x200000);
    EXPECT_EQ(offset, c.offset);
  }
}

TEST_F(Elf_loading, RelocatedImageTakesAGapOfExactlyItsSpan)
{
  // The root task's loadable segments end on a page boundary, so that its span is whole
  // pages: the block may then end at the last address there is.
  Elf64_program_header& last = roottask.ph(1);
  // Rounds the segment's end up to a page and takes the start off again, so that paddr + memsz is
  // page aligned.
  last.memsz = ((last.paddr + last.memsz + 0xfff) & ~0xfffull) - last.paddr;
  for (unsigned i = 0; i < 2; ++i)
    roottask.ph(i).align = 0x1000;
  uint64_t const base = roottask.ph(0).paddr & ~0xfffull;
  uint64_t const span = last.paddr + last.memsz - base;
  // RAM in the last 1 MiB of the address space exists only as a list entry. Nothing is mapped
  // there, so this test registers the image but must not load it.
  constexpr uint64_t Top_ram = 0xfffffffffff00000;
  struct Case {
    char const* what;
    // For the top case 0 - span wraps to the last span bytes: a span of 0x3000 gives
    // 0xffffffffffffd000, whose end is exactly 2^64. A search that compares one-past-the-end
    // addresses would see 0 there.
    uint64_t gap; // the only free range of span bytes below the module
  } const cases[] = {
      {"gap below the linked place", 0x48400000},
      {"gap at the top of the address space", 0 - span},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    regions_list.init(used_slots, 300, "regions");
    ram_list.init(ram_slots, 32, "RAM");
    ram_list.add(Region(Ram_first, Ram_last, ".ram", Region::Ram));
    ram_list.add(Region(Top_ram, ~0ull, ".ram", Region::Ram));
    Module_desc m = place(roottask);
    bool const low = c.gap < Module_address;
    // The blocks leave exactly the gap free and cover the linked place in both cases, which forces
    // the move. One byte too many in the loader's idea of the span and the image would no longer
    // fit.
    block(Ram_first, (low ? c.gap : Module_address) - 1);
    if (low)
      block(c.gap + span, Module_address - 1);
    // Leaves 0x1000 bytes free behind the module, where an image of more than one page cannot fit.
    block(m.end + 0x1000, Ram_last);
    block(Top_ram, low ? ~0ull : c.gap - 1);
    uint64_t offset;
    register_elf_image(m, Region::Root, &offset, 0, 0);
    // Unsigned arithmetic covers moves in both directions; for the low gap the difference is
    // negative and wraps, just as the reported offset does.
    EXPECT_EQ(offset, c.gap - base) << std::hex << offset;
  }
}

// Headers of other types before the loadable ones end neither the scan nor the load.
TEST_F(Elf_loading, OtherHeadersFirstLeaveScanAndLoadGoing)
{
  // Puts the dynamic header first and the first loadable one in its old slot. A pass that took a
  // header of another type as a reason to stop would find no segment at all.
  std::swap(kernel.ph(0), kernel.ph(kernel.find(Elf_pt_dynamic)));
  unsigned const data = kernel.find(Elf_pt_load, 1);
  Module_desc m = place(kernel);
  block(Ram_first, 0x48400fff);
  uint64_t offset = 0;
  register_elf_image(m, Region::Kern, &offset, 0, 0x200000);
  // A non-zero offset takes two things: the dynamic header was noticed, and the loadable ones
  // behind it were seen to collide.
  ASSERT_NE(offset, 0u);
  load_elf_image(m, "[KERNEL]", offset);
  Elf64_program_header const& ph = kernel.ph(data);
  EXPECT_EQ(memcmp(reinterpret_cast<void const*>(ph.paddr + offset),
                   kernel.bytes.data() + ph.offset, ph.filesz),
            0);
}

// A first loadable header without memory does not end the scan: the rest is still seen
// to collide and the image moves.
TEST_F(Elf_loading, EmptyLoadableHeaderFirstLeavesTheScanGoing)
{
  kernel.ph(0).memsz = 0;
  kernel.ph(0).filesz = 0;
  Module_desc m = place(kernel);
  block(Ram_first, 0x48400fff);
  uint64_t offset = 0;
  register_elf_image(m, Region::Kern, &offset, 0, 0x200000);
  EXPECT_NE(offset, 0u);
  // Had the collision been missed, the data segment would have been registered at its linked
  // place, over the block, and the overlap report would appear.
  EXPECT_THAT(console.written, Not(HasSubstr("overlap")));
}

// The end of a segment may be 2^64 itself: 0x2000 bytes from 2^64 - 0x2000 have the last address
// ~0, which does not wrap, although start plus size gives 0. The damaged case that wraps runs past
// that point.
TEST_F(Elf_loading, SegmentsAtTheEdgesOfTheAddressSpaceAreNoDamage)
{
  struct Case {
    char const* what;
    uint64_t paddr, memsz;
    bool moves; // outside RAM, it moves when it spans more than one address
  } const cases[] = {
      {"one byte at address 0", 0, 1, false},
      {"ending at the last address", 0 - 0x2000ull, 0x2000, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    regions_list.init(used_slots, 300, "regions");
    console.written.clear();
    Elf_file f = roottask;
    f.ph(0).paddr = c.paddr;
    f.ph(0).memsz = c.memsz;
    // No file bytes, so that a memory size of 1 is still valid. The second segment is emptied
    // below, leaving this one to decide the outcome.
    f.ph(0).filesz = 0;
    f.ph(1).memsz = 0;
    f.ph(1).filesz = 0;
    Module_desc m = place(f);
    // Not zero, so an image that stays must have had its offset written as 0.
    uint64_t offset = 0xdead;
    register_elf_image(m, Region::Root, &offset, 0, 0);
    EXPECT_EQ(offset != 0, c.moves) << std::hex << offset;
    EXPECT_THAT(console.written, Not(HasSubstr("Damaged")));
  }
}

TEST_F(Elf_loading, ImageWithoutDynamicSegmentStaysAndOverlaps)
{
  // Turned into a note, the dynamic header no longer marks the image as relocatable, so the
  // collision cannot be avoided by moving.
  kernel.ph(kernel.find(Elf_pt_dynamic)).type = 4;
  Module_desc m = place(kernel);
  block(Ram_first, 0x48200fff);
  uint64_t offset;
  // The numbers in braces are sizes in hex: the blocker runs from 48000000 to 48200fff, which is
  // 201000 bytes. Its name is printed without the leading dot.
  std::string out =
      panic_output([&] { register_elf_image(m, Region::Kern, &offset, 0, 0x200000); });
  // The new region first, then the region in the way, then the whole list.
  EXPECT_THAT(out, HasSubstr(crlf("  New region for list regions:\t    [ 48200000,  48200007] "
                                  "{        8} Kern   rom/kernel\n"
                                  "  overlaps with:         \t    [ 48000000,  48200fff] "
                                  "{   201000} Arch   blocker\nRegions of list 'regions'")));
  EXPECT_THAT(out, HasSubstr(crlf("region overlap\n")));
}

TEST_F(Elf_loading, SegmentOverFirmwareMemoryStopsNamingModuleSegmentAndFirmware)
{
  // A fixed image over firmware memory stops the scan. The wording depends on whether a refusal
  // was noted for that piece: if so, the message shows the refused piece and the status rather
  // than the whole firmware region. EFI_NOT_FOUND is the error bit 63 plus 14, hence
  // 0x800000000000000e.
  struct Case {
    char const* what;
    bool relocatable;
    uint64_t refused_status;
    char const* message;
  } const cases[] = {
      {"linked there", false, 0,
       "of 'rom/kernel' would overwrite firmware memory [48100000, 482fffff]\n"},
      {"linked into a piece the firmware refused", false, EFI_NOT_FOUND,
       "of 'rom/kernel' lies in RAM the firmware refused to hand over [48200000, 482fffff] "
       "(status 0x800000000000000e)\n"},
      {"relocatable: moves out of the way", true, 0, nullptr},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    regions_list.init(used_slots, 300, "regions");
    // Refusals are kept outside the fixture and outlive a case, so they are dropped before each
    // one and once more after the loop for the tests that follow.
    forget_firmware_refusals();
    console.written.clear();
    Elf_file image = kernel;
    if (!c.relocatable)
      image.ph(image.find(Elf_pt_dynamic)).type = 4;
    Module_desc m = place(image);
    regions_list.add(Region(0x48100000, 0x482fffff, firmware_region_name, Region::Boot));
    if (c.refused_status)
      note_firmware_refusal(Region(0x48200000, 0x482fffff), c.refused_status);
    uint64_t offset = 0;
    // A null message marks the case that must return normally, so it is run without the stop
    // handler.
    if (!c.message) {
      register_elf_image(m, Region::Kern, &offset, 0, 0x200000);
      EXPECT_NE(offset, 0u);
      // The image went elsewhere and the firmware's region is still in the list under its own
      // name.
      EXPECT_EQ(find_conflict(Region(0x48100000, 0x482fffff))->name(), firmware_region_name);
      continue;
    }
    std::string out =
        panic_output([&] { register_elf_image(m, Region::Kern, &offset, 0, 0x200000); });
    EXPECT_THAT(out, HasSubstr(crlf("Segment [48200000, ")));
    EXPECT_THAT(out, HasSubstr(crlf(c.message)));
  }
  forget_firmware_refusals();
}

TEST_F(Elf_loading, NoRoomForARelocatedImage)
{
  Module_desc m = place(kernel);
  // What stays free lies behind the module and below 0x4a100000. The kernel needs a 2 MiB
  // boundary: 0x4a000000 is taken by the module itself and 0x4a200000 is blocked, so no start
  // address is left.
  block(Ram_first, 0x49ffffff);
  block(0x4a100000, Ram_last);
  uint64_t offset;
  EXPECT_THAT(panic_output([&] { register_elf_image(m, Region::Kern, &offset, 0, 0x200000); }),
              HasSubstr(crlf("Not enough free memory to load binary\n")));
}

TEST_F(Elf_loading, ConflictsIgnoreModuleFilesAndBootSubTypeFive)
{
  // The same text at another address. The search knows module files by the name pointer, so a
  // region that merely reads the same still conflicts.
  static char const same_text[] = ".Module";
  // Sub-type 5 is passed over only together with the Boot type: the same sub-type on an Arch
  // region conflicts, and so does a Boot region with sub-type 4.
  struct Case {
    char const* name;
    Region::Type type;
    uint8_t sub_type;
    bool conflicts;
  } const cases[] = {
      {module_region_name, Region::Boot, 3, false}, {same_text, Region::Boot, 3, true},
      {".firmware", Region::Boot, 5, false},        {".firmware", Region::Boot, 4, true},
      {".firmware", Region::Arch, 5, true},
  };
  for (Case const& c : cases) {
    regions_list.init(used_slots, 300, "regions");
    regions_list.add(Region(0x48000000, 0x48000fff, c.name, c.type, c.sub_type));
    // Overlaps just the upper half of the region, as a conflict needs no full cover.
    Region* found = find_conflict(Region(0x48000800, 0x48001800));
    EXPECT_EQ(found != nullptr, c.conflicts) << c.name << " sub-type " << int(c.sub_type);
  }
}

// ---- loading

TEST_F(Elf_loading, CopiesSegmentsZeroFillsTailsAndReleasesTheModule)
{
  Module_desc m = place(kernel);
  // Dirties the destination first, since fresh memory could already be zero and hide a tail that
  // was never cleared.
  memset(reinterpret_cast<void*>(0x48200000), 0xcc, 0x10000);
  uint64_t offset;
  register_elf_image(m, Region::Kern, &offset, 0, 0x200000);
  // The load has to find its regions in the list as it stands after optimizing, not just as they
  // were added.
  regions_list.optimize();
  console.written.clear();
  EXPECT_EQ(load_elf_image(m, "[KERNEL]", 0), kernel.header().entry);
  EXPECT_EQ(console.written, crlf("  Loading rom/kernel\n"));

  for (unsigned i = 0; i < 2; ++i) {
    Elf64_program_header const& ph = kernel.ph(i);
    uint8_t const* loaded = reinterpret_cast<uint8_t const*>(ph.paddr);
    EXPECT_EQ(memcmp(loaded, kernel.bytes.data() + ph.offset, ph.filesz), 0) << i;
    // The bytes between file size and memory size are the part the image file does not supply.
    std::vector<uint8_t> tail(loaded + ph.filesz, loaded + ph.memsz);
    EXPECT_EQ(tail, std::vector<uint8_t>(ph.memsz - ph.filesz, 0)) << i;
  }
  // Looks up to the end of the module's last page, so a leftover of the released file would be
  // found there too.
  EXPECT_EQ(regions_list.find(Region(m.start, (m.end | 0xfff))), nullptr);
  EXPECT_STREQ(regions_list.find(Region(0x48200000, 0x48200000))->name(), name);
}

// The load names the first used region at a segment's destination, whichever it is.
TEST_F(Elf_loading, LoadNamesTheFirstRegionAtTheDestination)
{
  static char const firmware[] = ".firmware";
  Module_desc m = place(kernel);
  uint64_t offset;
  register_elf_image(m, Region::Kern, &offset, 0, 0x200000);
  // Added after the segment, it comes before it in the list.
  regions_list.add(Region(0x48200000, 0x48200fff, firmware, Region::Boot, 5), true);
  // Guards the setup: the lookup must give the firmware region first, or the check after the load
  // would pass without proving anything.
  ASSERT_STREQ(regions_list.find(Region(0x48200000, 0x48200000))->name(), firmware);
  load_elf_image(m, "[KERNEL]", offset);
  EXPECT_STREQ(regions_list.find(Region(0x48200000, 0x48200000))->name(), name);
}

// A range without bytes copies nothing, wherever its offset points.
TEST_F(Elf_loading, EmptyRangesLoadWhereverTheirOffsetsPoint)
{
  // Offsets that would count as damage for a range with bytes are harmless without any. The last
  // case has no headers, so its segment count is 0 and the memory checks are skipped, yet
  // registering and loading still succeed.
  struct Case {
    char const* what;
    std::function<void(Elf_file&)> change;
    size_t segments;
  } const cases[] = {
      {"segment without file bytes", [](Elf_file& f) { f.ph(1).filesz = 0; }, 2},
      {"... its offset behind the module",
       [](Elf_file& f) {
         f.ph(1).filesz = 0;
         f.ph(1).offset = f.bytes.size() + 0x1000;
       },
       2},
      {"... its offset at the top",
       [](Elf_file& f) {
         f.ph(1).filesz = 0;
         f.ph(1).offset = ~0ull;
       },
       2},
      {"no program headers, the table offset behind the module",
       [](Elf_file& f) {
         f.header().phnum = 0;
         f.header().phoff = ~0ull - 10;
       },
       0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    regions_list.init(used_slots, 300, "regions");
    Elf_file f = kernel;
    c.change(f);
    Module_desc m = place(f);
    // Filled with a pattern, so the zeros found later must come from the load.
    if (c.segments)
      memset(reinterpret_cast<void*>(f.ph(1).paddr), 0xcc, f.ph(1).memsz);
    uint64_t offset;
    register_elf_image(m, Region::Kern, &offset, 0, 0x200000);
    ASSERT_EQ(regions_of_type(Region::Kern).size(), c.segments);
    EXPECT_EQ(load_elf_image(m, "[KERNEL]", offset), f.header().entry);
    if (c.segments) {
      uint8_t const* loaded = reinterpret_cast<uint8_t const*>(f.ph(1).paddr);
      // With no file bytes, the whole memory size is tail and has to be cleared.
      EXPECT_EQ(std::vector<uint8_t>(loaded, loaded + f.ph(1).memsz),
                std::vector<uint8_t>(f.ph(1).memsz, 0));
    }
  }
}

TEST_F(Elf_loading, LoadingLineShowsTheOffsetWithItsSign)
{
  static uint8_t const reloc[] = {0x80, 5, 1, 'r', 'e', 'l', 'o', 'c', '1', 0};
  // A blocked_to of 0 means no block. With memory taken up to 0x491fffff the next 2 MiB boundary
  // is 0x49200000, which is 0x1000000 above the linked 0x48200000; the second case moves down and
  // must print a minus sign, not the wrapped number.
  struct Case {
    uint64_t blocked_to;
    uint8_t const* attrs;
    char const* line;
  } const cases[] = {
      {0x491fffff, nullptr, "  Loading rom/kernel (offset +0x1000000)\n"},
      {0, reloc, "  Loading rom/kernel (offset -0x200000)\n"},
  };
  for (Case const& c : cases) {
    regions_list.init(used_slots, 300, "regions");
    Module_desc m = place(kernel, c.attrs);
    if (c.blocked_to)
      block(Ram_first, c.blocked_to);
    uint64_t offset;
    register_elf_image(m, Region::Kern, &offset, 0, 0x200000);
    console.written.clear();
    // The returned entry moves with the image; for a negative offset the unsigned sum wraps back
    // to the right address.
    EXPECT_EQ(load_elf_image(m, "[KERNEL]", offset), kernel.header().entry + offset);
    EXPECT_EQ(console.written, crlf(c.line));
    uint8_t const* moved = reinterpret_cast<uint8_t const*>(kernel.ph(1).paddr + offset);
    EXPECT_EQ(memcmp(moved, kernel.bytes.data() + kernel.ph(1).offset, kernel.ph(1).filesz), 0);
  }
}

TEST_F(Elf_loading, UnnamedModuleIsShownByItsLabel)
{
  // Must happen before the image is placed, as the module takes its name there.
  name = nullptr;
  Module_desc m = place(roottask);
  uint64_t offset;
  register_elf_image(m, Region::Root, &offset, 0, 0);
  console.written.clear();
  load_elf_image(m, "[ROOTTASK]", offset);
  EXPECT_EQ(console.written, crlf("  Loading [ROOTTASK]\n"));
  // Registration is given no label, so an unnamed module's regions get this fixed name, while the
  // load can show the caller's label.
  EXPECT_STREQ(regions_of_type(Region::Root).at(0).name(), ".[Unknown]");
}

// The first segment is the eight bytes [48200000, 48200007].
TEST_F(Elf_loading, SegmentOutsideRamAtLoadTime)
{
  // The sizes are whole kB, rounded down: 48000000 to 48200006 is 2 MiB and 7 bytes and shows as
  // 2048kB. The second case lacks one byte, so a check of the segment's start alone would let it
  // through.
  struct Case {
    char const* what;
    uint64_t ram_first, ram_last;
    char const* ram_line;
  } const cases[] = {
      {"RAM behind the segment", 0x48201000, Ram_last,
       "  RAM: 0000000048201000 - 000000004bffffff: 63484kB\n"},
      {"RAM ending one byte before the segment does", Ram_first, 0x48200006,
       "  RAM: 0000000048000000 - 0000000048200006: 2048kB\n"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    regions_list.init(used_slots, 300, "regions");
    ram_list.init(ram_slots, 32, "RAM");
    // Registration sees the full RAM. With the segment already outside RAM the kernel, being
    // relocatable, would be moved instead of staying at its linked place.
    ram_list.add(Region(Ram_first, Ram_last, ".ram", Region::Ram));
    Module_desc m = place(kernel);
    uint64_t offset;
    register_elf_image(m, Region::Kern, &offset, 0, 0x200000);
    // RAM shrinks between the two passes, so it is the load's own check that has to notice.
    ram_list.init(ram_slots, 32, "RAM");
    ram_list.add(Region(c.ram_first, c.ram_last, ".ram", Region::Ram));
    console.written.clear();
    std::string out = panic_output([&] { load_elf_image(m, "[KERNEL]", 0); });
    EXPECT_THAT(out, HasSubstr(crlf(std::string("To be loaded binary region is out of memory "
                                                "region.\n"
                                                " Binary region: 48200000 - 48200008\n") +
                                    c.ram_line + "Binary outside memory\n")));
    EXPECT_THAT(out, Not(HasSubstr("Total RAM")));
  }
}

TEST_F(Elf_loading, RegionMissingAtLoadTime)
{
  Module_desc m = place(kernel);
  // Registration is left out on purpose. The module's region is in the list, but none covers the
  // segment's destination.
  std::string out = panic_output([&] { load_elf_image(m, "[KERNEL]", 0); });
  EXPECT_THAT(out, HasSubstr(crlf("could not find 48200000\nRegions of list 'regions'\n")));
  EXPECT_THAT(out, HasSubstr(crlf("Oops: region for module not found\n\n")));
}

TEST_F(Elf_loading, ModuleFileReleasedPageRoundedOrExactly)
{
  Module_desc m = place_module(roottask.bytes, Module_address, name);
  // If the file ended on a page boundary, m.end | 0xfff would take in a whole extra page rather
  // than the rest of the last one.
  ASSERT_NE(m.end & 0xfff, 0u);
  // The provider's region may or may not be rounded to a page. For a file ending before 0x4a012345
  // the two ends are 0x4a012fff and 0x4a012344, and the release must leave nothing of either.
  for (uint64_t region_last : {(m.end | 0xfff), m.end - 1}) {
    regions_list.init(used_slots, 300, "regions");
    regions_list.add(Region(m.start, region_last, module_region_name, Region::Boot, 0));
    uint64_t offset;
    register_elf_image(m, Region::Root, &offset, 0, 0);
    load_elf_image(m, "[ROOTTASK]", offset);
    EXPECT_EQ(regions_list.find(Region(m.start, region_last)), nullptr) << std::hex << region_last;
  }
}

// A module file that ends on a page boundary, with the next module right behind it in one
// merged region: only its own pages leave.
TEST_F(Elf_loading, ReleasingAWholePageModuleLeavesTheNextOne)
{
  std::vector<uint8_t> bytes = roottask.bytes;
  // Pads the file with zero bytes up to a page boundary, which puts m.end on the first byte of the
  // next page.
  bytes.resize((bytes.size() + 0xfff) & ~size_t(0xfff));
  Module_desc m = place_module(bytes, Module_address, name);
  // Two more pages stand for the next module. Releasing up to m.end | 0xfff would take the first
  // of them along.
  uint64_t const next_last = m.end + 0x1fff;
  regions_list.add(Region(m.start, next_last, module_region_name, Region::Boot, 0));
  uint64_t offset;
  register_elf_image(m, Region::Root, &offset, 0, 0);
  load_elf_image(m, "[ROOTTASK]", offset);
  EXPECT_EQ(regions_list.find(Region(m.start, m.end - 1)), nullptr);
  Region const* next = regions_list.find(Region(m.end, next_last));
  ASSERT_NE(next, nullptr);
  // The merged region is cut at the front: with m.end at 0x4a013000, what remains is 0x4a013000 to
  // 0x4a014fff.
  EXPECT_EQ(next->begin(), m.end);
  EXPECT_EQ(next->end(), next_last);
}

TEST(Segment_copy, CopiesExactlyTheBytesWhateverTheAlignment)
{
  // Offsets into the two buffers and a byte count. Size 75 leaves a remainder after 64 and again
  // after 8, and the last cases misalign one side or both alike. Offset plus size must stay within
  // the 256 bytes of a buffer.
  struct Case {
    unsigned to, from, size;
  } const cases[] = {{0, 0, 0},   {0, 0, 7},   {0, 0, 8},   {0, 0, 64}, {0, 0, 64 + 8 + 3},
                     {0, 0, 200}, {1, 0, 100}, {0, 4, 100}, {3, 3, 77}};
  for (Case const& c : cases) {
    // Aligned, so that the offsets of a case are the true misalignment of the pointers.
    alignas(8) uint8_t source[256];
    alignas(8) uint8_t destination[256];
    // Since 7 is odd, the 256 values all differ, and a byte copied from the wrong place shows up.
    for (unsigned i = 0; i < sizeof(source); ++i)
      source[i] = static_cast<uint8_t>(i * 7 + 1);
    memset(destination, 0xee, sizeof(destination));
    copy_segment(destination + c.to, source + c.from, c.size);
    // Goes over the whole buffer, not just the copied part, so a write before the start or past
    // the end is caught as well.
    for (unsigned i = 0; i < sizeof(destination); ++i) {
      bool inside = i >= c.to && i < c.to + c.size;
      uint8_t expected = inside ? source[i - c.to + c.from] : 0xee;
      ASSERT_EQ(destination[i], expected)
          << "byte " << i << " of " << c.to << "/" << c.from << "/" << c.size;
    }
  }
}

// ---- the loader's own region

class Shifted_platform : public Test_platform
{
public:
  // Shifts by 1 MiB, so an address that was not translated differs from the expected one.
  uint64_t loader_to_phys(uint64_t address) override { return address + 0x100000; }
};

TEST(Bootstrap_region, SpansTheImageUpToTheEndOfItsDataThroughTheTranslation)
{
  Image_info info{};
  // One past the last byte. The region's end is therefore 0x48122fff plus the shift of 0x100000,
  // which is 0x48222fff.
  info.loader_end = 0x48123000;
  set_loader_image(0x48000000, &info);
  Shifted_platform shifted;
  plat = &shifted;
  Region r = bootstrap_region();
  // Cleared before the checks, because the platform is a local object and the global must not
  // outlive it.
  plat = nullptr;
  EXPECT_EQ(r.begin(), 0x48100000u);
  EXPECT_EQ(r.end(), 0x48222fffu);
  EXPECT_STREQ(r.name(), ".bootstrap");
  EXPECT_EQ(r.type(), Region::Boot);
  EXPECT_EQ(r.sub_type(), 0);
  EXPECT_FALSE(r.kip_flag());
}

} // namespace
