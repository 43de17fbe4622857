// The firmware's memory map as the loader reads it: the free pieces of RAM it claims, one
// request per piece, and the firmware memory it reserves as ".firmware" regions, for maps
// with firmware at the start, the end and the middle of a bank, entries that straddle a
// bank's end or leave RAM unlisted, a refused piece, a map that changes between reads, a
// map listed out of order or in pieces, RAM at either end of the address space, free
// memory the firmware cannot map write-back and a firmware that gives no map.
#include "efi/firmware_memory.h"

#include <algorithm>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drivers/console.h"
#include "efi/efi_env.h"
#include "env/host_efi.h"
#include "env/host_image.h"
#include "env/host_reset.h"
#include "memory/region.h"
#include "support/console_capture.h"

namespace
{

constexpr uint64_t Bank_first = 0x48000000;
constexpr uint64_t Bank_last = 0x7fffffff;
// The image lies inside the bank and splits its free memory in two, 0x48000000 to 0x6fffffff and
// 0x70100000 to 0x7fffffff.
constexpr uint64_t Image = 0x70000000;
constexpr uint64_t Image_size = 0x100000;
// A region the loader reserved before the map is read, inside firmware memory.
constexpr uint64_t Reserved_first = 0x48001000;
constexpr uint64_t Reserved_last = 0x48001fff;

using Entry = Firmware_layout::Memory_map::Entry;

// The order in which the firmware lists its map.
enum class Order { Ascending, Descending, From_third };

// Both ends are inclusive, so a range can reach the last address of the address space without its
// end wrapping to 0.
struct Range {
  uint64_t first, last;
  bool operator==(Range const& o) const { return first == o.first && last == o.last; }
};

// Lets a failed comparison print addresses in hex; the stream is set back to decimal for whatever
// is printed next.
std::ostream& operator<<(std::ostream& out, Range const& r)
{
  return out << std::hex << "[" << r.first << ", " << r.last << "]" << std::dec;
}

// One firmware map and what the loader must make of it. The cases fill the fields by position and
// leave off the trailing ones, so a new field belongs at the end, with a default.
struct Map_case {
  char const* name;
  // Set in order over a bank of conventional memory and the image as loader code.
  std::vector<Entry> entries;
  // The ".firmware" regions expected after the boot, in the order of the region list.
  std::vector<Range> firmware;
  // The granted claims expected, sorted by address, whichever round granted them.
  std::vector<Range> claimed;
  // The whole console output, so a warning printed twice fails the case as well.
  std::string log;
  // Keyed by the address a claim starts at: a refusal for 0x70100000 hits the claim of the piece
  // above the image and no claim that starts elsewhere.
  std::map<EFI_PHYSICAL_ADDRESS, EFI_STATUS> refusals = {};
  // The firmware's own allocation, done at its first AllocatePages call.
  std::vector<Entry> allocated_meanwhile = {};
  EFI_STATUS map_status = EFI_SUCCESS;
  std::vector<Range> unlisted = {};
  // With map_status: 0 when every read of the map fails, N when only the Nth does.
  unsigned failing_read = 0;
  // The refusals hold for this many reads of the map; 0: for all of them.
  unsigned refused_reads = 0;
  // The distance between two descriptors as the firmware reports it. It may exceed the record's 40
  // bytes but not fall below them.
  UINTN descriptor_size = Firmware_layout::Descriptor_size;
  // RAM besides the bank, listed free in whole pages.
  std::vector<Range> more_ram = {};
  // The map as the firmware lists it: its entries cut at these addresses, in this order.
  std::vector<uint64_t> split_at = {};
  // Applied after the cuts, so it reorders the pieces and not the uncut entries.
  Order order = Order::Ascending;
};

// Free pieces of the bank around the image when nothing else is in the way.
Range const Below_image{Bank_first, Image - 1};
Range const Above_image{Image + Image_size, Bank_last};
// The end is the highest 64-bit address. One past it wraps to 0, so these cases catch arithmetic
// that relies on an exclusive end.
Range const Top_ram{0xfffffffffff00000, ~0ull};
Entry const Reserved_middle{0x50000000, 0x50ffffff, EfiReservedMemoryType};
std::vector<Range> const Around_middle{
    {Bank_first, 0x4fffffff}, {0x51000000, Image - 1}, Above_image};
// The status is EFI_UNSUPPORTED: code 3 with the top bit set, which marks an error in a 64-bit EFI
// status.
constexpr char const* No_map_warning =
    "  WARNING: firmware gives no memory map (status 0x8000000000000003); RAM is taken as free\n";

// Tests below pick cases 0, 4 and 8 by index, so a case inserted before one of them changes what
// those tests run. Claims cover whole pages even where RAM does not: RAM from 0x1001 to 0x3ffe is
// claimed as 0x1000 to 0x3fff, and two RAM regions in one page give one claim. The ".firmware"
// regions in turn leave out memory that already has a region: firmware at 0x48000000 to 0x48002fff
// around the reserved page becomes 0x48000000 to 0x48000fff and 0x48002000 to 0x48002fff.
Map_case const cases[] = {
    {"firmware at the start of the bank, around a reserved region",
     {{0x48000000, 0x48002fff, EfiACPIReclaimMemory}},
     {{0x48000000, Reserved_first - 1}, {Reserved_last + 1, 0x48002fff}},
     {{0x48003000, Image - 1}, Above_image},
     ""},
    {"firmware that starts with a reserved region",
     {{Reserved_first, 0x48002fff, EfiACPIReclaimMemory}},
     {{Reserved_last + 1, 0x48002fff}},
     {{Bank_first, Reserved_first - 1}, {0x48003000, Image - 1}, Above_image},
     ""},
    {"firmware that ends with a reserved region",
     {{Bank_first, Reserved_last, EfiACPIReclaimMemory}},
     {{Bank_first, Reserved_first - 1}},
     {{Reserved_last + 1, Image - 1}, Above_image},
     ""},
    {"firmware that ends where the image begins",
     {{0x6ff00000, Image - 1, EfiBootServicesData}},
     {{0x6ff00000, Image - 1}},
     {{Bank_first, 0x6fefffff}, Above_image},
     ""},
    {"firmware at the end, touching entries of several types as one region",
     {{0x7c42d000, 0x7c4fffff, EfiACPIReclaimMemory},
      {0x7c500000, 0x7effffff, EfiBootServicesData},
      {0x7f000000, 0x7fffffff, EfiRuntimeServicesCode}},
     {{0x7c42d000, Bank_last}},
     {Below_image, {Image + Image_size, 0x7c42cfff}},
     ""},
    {"firmware in the middle, reserved and unusable memory",
     {{0x50000000, 0x50ffffff, EfiReservedMemoryType}, {0x51000000, 0x51000fff, EfiUnusableMemory}},
     {{0x50000000, 0x51000fff}},
     {{Bank_first, 0x4fffffff}, {0x51001000, Image - 1}, Above_image},
     ""},
    {"entries straddling the bank's end count only inside it",
     {{0x7ff00000, 0x80ffffff, EfiBootServicesData},
      {0x81000000, 0x81ffffff, EfiConventionalMemory}},
     {{0x7ff00000, Bank_last}},
     {Below_image, {Image + Image_size, 0x7fefffff}},
     ""},
    {"RAM the map does not list is firmware memory",
     {},
     {{0x60000000, 0x60ffffff}},
     {{Bank_first, 0x5fffffff}, {0x61000000, Image - 1}, Above_image},
     "",
     {},
     {},
     EFI_SUCCESS,
     {{0x60000000, 0x60ffffff}}},
    {"a piece refused in every round stays firmware memory",
     {},
     {{Image + Image_size, Bank_last}},
     {Below_image},
     "",
     {{Image + Image_size, EFI_NOT_FOUND}}},
    {"memory the firmware allocates between two reads is left to it",
     {},
     {{0x60000000, 0x6000ffff}},
     {{Bank_first, 0x5fffffff}, {0x60010000, Image - 1}, Above_image},
     "",
     {},
     {{0x60000000, 0x6000ffff, EfiBootServicesData}}},
    {"without a map the loader warns once and takes RAM as free",
     {},
     {},
     {},
     No_map_warning,
     {},
     {},
     EFI_UNSUPPORTED},
    {"a map given only after the first read failed is not used either",
     {Reserved_middle},
     {},
     {},
     No_map_warning,
     {},
     {},
     EFI_UNSUPPORTED,
     {},
     1},
    {"a map that fails at the second read keeps what the first round claimed",
     {Reserved_middle},
     {{0x50000000, 0x50ffffff}},
     Around_middle,
     "",
     {},
     {},
     EFI_UNSUPPORTED,
     {},
     2},
    {"a piece refused in the first three rounds is claimed in the fourth",
     {},
     {},
     {Below_image, Above_image},
     "",
     {{Image + Image_size, EFI_NOT_FOUND}},
     {},
     EFI_SUCCESS,
     {},
     0,
     3},
    {"a piece refused in all four rounds stays firmware memory",
     {},
     {{Image + Image_size, Bank_last}},
     {Below_image},
     "",
     {{Image + Image_size, EFI_NOT_FOUND}},
     {},
     EFI_SUCCESS,
     {},
     0,
     4},
    {"descriptors of the record's own 40 bytes, as U-Boot reports them",
     {Reserved_middle},
     {{0x50000000, 0x50ffffff}},
     Around_middle,
     "",
     {},
     {},
     EFI_SUCCESS,
     {},
     0,
     0,
     40},
    {"descriptors shorter than the record are no map",
     {Reserved_middle},
     {},
     {},
     "  WARNING: firmware gives no memory map (status 0x8000000000000019); RAM is taken as free\n",
     {},
     {},
     EFI_SUCCESS,
     {},
     0,
     0,
     32},
    {"one RAM page at address 0 is claimed whole",
     {},
     {},
     {{0, 0xfff}, Below_image, Above_image},
     "",
     {},
     {},
     EFI_SUCCESS,
     {},
     0,
     0,
     Firmware_layout::Descriptor_size,
     {{0, 0xfff}}},
    // The firmware lists whole pages: the part of one that RAM holds is free, and the page
    // is claimed whole.
    {"RAM at address 0 one byte short of a page is free, its page claimed",
     {},
     {},
     {{0, 0xfff}, Below_image, Above_image},
     "",
     {},
     {},
     EFI_SUCCESS,
     {},
     0,
     0,
     Firmware_layout::Descriptor_size,
     {{0, 0xffe}}},
    {"RAM off page boundaries is free up to its edges, its pages claimed whole",
     {},
     {},
     {{0x1000, 0x3fff}, Below_image, Above_image},
     "",
     {},
     {},
     EFI_SUCCESS,
     {},
     0,
     0,
     Firmware_layout::Descriptor_size,
     {{0x1001, 0x3ffe}}},
    {"firmware in the top page of the address space",
     {{0xfffffffffffff000, ~0ull, EfiBootServicesData}},
     {{0xfffffffffffff000, ~0ull}},
     {Below_image, Above_image, {Top_ram.first, 0xffffffffffffefff}},
     "",
     {},
     {},
     EFI_SUCCESS,
     {},
     0,
     0,
     Firmware_layout::Descriptor_size,
     {Top_ram}},
    {"a free entry off a page boundary ending one byte below the top holds no page",
     {{Top_ram.first, ~0ull, EfiBootServicesData},
      {0xffffffffffffefff, 0xfffffffffffffffe, EfiConventionalMemory}},
     {Top_ram},
     {Below_image, Above_image},
     "",
     {},
     {},
     EFI_SUCCESS,
     {},
     0,
     0,
     Firmware_layout::Descriptor_size,
     {Top_ram}},
    {"RAM that starts inside the top page is free, the top page claimed",
     {},
     {},
     {Below_image, Above_image, {0xfffffffffffff000, ~0ull}},
     "",
     {},
     {},
     EFI_SUCCESS,
     {},
     0,
     0,
     Firmware_layout::Descriptor_size,
     {{0xfffffffffffff001, ~0ull}}},
    {"RAM from the last byte of a free page to the first of another claims both pages",
     {},
     {},
     {{0x1000, 0x3fff}, Below_image, Above_image},
     "",
     {},
     {},
     EFI_SUCCESS,
     {},
     0,
     0,
     Firmware_layout::Descriptor_size,
     {{0x1fff, 0x3000}},
     {0x2000, 0x3000}},
    {"RAM ending off a page boundary and RAM in the next page are claimed at once",
     {},
     {},
     {{0x1000, 0x4fff}, Below_image, Above_image},
     "",
     {},
     {},
     EFI_SUCCESS,
     {},
     0,
     0,
     Firmware_layout::Descriptor_size,
     {{0x1000, 0x3ffe}, {0x4000, 0x4fff}}},
    {"two RAM regions inside one page claim it once",
     {},
     {},
     {{0x1000, 0x1fff}, Below_image, Above_image},
     "",
     {},
     {},
     EFI_SUCCESS,
     {},
     0,
     0,
     Firmware_layout::Descriptor_size,
     {{0x1000, 0x17ff}, {0x1900, 0x1fff}}},
    {"free RAM up to the top of the address space listed as two entries is one piece",
     {},
     {},
     {Below_image, Above_image, Top_ram},
     "",
     {},
     {},
     EFI_SUCCESS,
     {},
     0,
     0,
     Firmware_layout::Descriptor_size,
     {Top_ram},
     {0xfffffffffffff000}},
    {"a map listed top down in touching entries gives whole pieces",
     {},
     {},
     {Below_image, Above_image, Top_ram},
     "",
     {},
     {},
     EFI_SUCCESS,
     {},
     0,
     0,
     Firmware_layout::Descriptor_size,
     {Top_ram},
     {0x60000000, 0xffffffffffff0000},
     Order::Descending},
    {"a map listed from its third entry on, a piece between two earlier ones joins them",
     {},
     {},
     {Below_image, Above_image},
     "",
     {},
     {},
     EFI_SUCCESS,
     {},
     0,
     0,
     Firmware_layout::Descriptor_size,
     {},
     {0x50000000, 0x60000000},
     Order::From_third},
    {"free memory without the write-back attribute is firmware memory",
     {{0x50000000, 0x50ffffff, EfiConventionalMemory, EFI_MEMORY_UC | EFI_MEMORY_WC}},
     {{0x50000000, 0x50ffffff}},
     Around_middle,
     ""},
    {"free memory that may also be mapped uncached, as EDK2 lists it, is claimed",
     {{0x50000000, 0x50ffffff, EfiConventionalMemory,
       EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB | EFI_MEMORY_XP}},
     {},
     {Below_image, Above_image},
     ""},
};

// The entries cut at the addresses, in the order.
std::vector<Entry> listed(std::vector<Entry> entries, std::vector<uint64_t> const& split_at,
                          Order order)
{
  // An address cuts the one entry that holds it beyond its first byte: 0x50000000 turns 0x48000000
  // to 0x6fffffff into 0x48000000 to 0x4fffffff and 0x50000000 to 0x6fffffff. An address where an
  // entry already starts cuts nothing.
  for (uint64_t at : split_at)
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].first < at && at <= entries[i].last) {
        // Copied before the lower part is shortened, so the upper part keeps the old end, the type
        // and the attributes.
        Entry upper = entries[i];
        upper.first = at;
        entries[i].last = at - 1;
        entries.insert(entries.begin() + i + 1, upper);
        break;
      }
  if (order == Order::Descending)
    std::reverse(entries.begin(), entries.end());
  // Puts the first two entries last, so it needs a list of at least two. Cut at 0x50000000 and
  // 0x60000000, the pieces from 0x60000000 and 0x48000000 are both listed before the one from
  // 0x50000000 that closes the gap between them.
  if (order == Order::From_third)
    std::rotate(entries.begin(), entries.begin() + 2, entries.end());
  return entries;
}

// Runs the loader's memory code against a host firmware. A test fills the firmware's map with
// load_map, runs boot or single steps of it, and then compares the region list and the recorded
// page claims.
class Firmware_memory : public ::testing::Test
{
protected:
  // The table tests call this again for each case, to empty the lists the previous case filled. It
  // does not touch the firmware's map or its recorded claims, which those tests clear themselves.
  void SetUp() override
  {
    ram_list.init(ram_slots, 32, "RAM");
    regions_list.init(used_slots, 300, "regions");
    ram_list.add(Region(Bank_first, Bank_last, ".ram", Region::Ram));
    set_loader_image(Image, nullptr);
    set_loader_image_size(Image_size);
    efi_env.system_table = fw.system_table();
  }
  // The environment points into fw, which dies with the fixture, so the pointer must not outlive
  // the test.
  void TearDown() override { efi_env = Efi_environment{}; }

  // Later settings override earlier ones over the same range, so the order here is part of the
  // setup: free memory first, then the image, more RAM, the case's own entries, and last the
  // pieces dropped from the map.
  void load_map(Map_case const& c)
  {
    // Free memory is listed up to 0x8fffffff, beyond the bank's end at 0x7fffffff, so each case
    // also checks that the loader claims nothing outside RAM.
    fw.memory_map.set(Bank_first, 0x8fffffff, EfiConventionalMemory);
    fw.memory_map.set(Image, Image + Image_size - 1, EfiLoaderCode);
    for (Range const& r : c.more_ram) {
      ram_list.add(Region(r.first, r.last, ".ram", Region::Ram));
      // The firmware lists whole pages while the RAM list keeps the exact edges: RAM from 0x1fff
      // to 0x3000 is listed as 0x1000 to 0x3fff.
      fw.memory_map.set(r.first & ~0xfffull, r.last | 0xfff, EfiConventionalMemory);
    }
    for (Entry const& e : c.entries)
      fw.memory_map.set(e.first, e.last, e.type, e.attribute);
    fw.memory_map_status = c.map_status;
    fw.refusals = c.refusals;
    // The same firmware object serves one case after the other, and the read numbers in a case
    // count from its own first read.
    fw.memory_map_reads = 0;
    fw.descriptor_size = c.descriptor_size;
    // Both callbacks hold the case by reference, so it must live as long as the firmware may call
    // them; the static table does.
    fw.listing = [&c](std::vector<Entry>& entries) {
      entries = listed(entries, c.split_at, c.order);
    };
    // The first call is the first read of the map, the second the first claim.
    unsigned calls = 0;
    // The call counter is captured by value and lives on in the callback, hence mutable; each
    // load_map starts a new one at 0.
    fw.on_service = [this, &c, calls](Firmware_layout::Memory_map& map) mutable {
      // Set at every call, so the status is back to success after the chosen read: with 2, the
      // first round gets a map, the second gets an error, and a third read would succeed again.
      if (c.failing_read)
        fw.memory_map_status = fw.memory_map_reads == c.failing_read ? c.map_status : EFI_SUCCESS;
      // With 3, the refusals go once the fourth read is counted, so the claim in the fourth round
      // succeeds. With 4 they outlast that round, and the piece staying firmware memory shows that
      // no fifth one follows.
      if (c.refused_reads && fw.memory_map_reads > c.refused_reads)
        fw.refusals.clear();
      // The allocation falls between the read that listed the memory as free and the claim based
      // on it. That claim must fail, and only another read shows the loader the smaller pieces
      // that are left.
      if (++calls != 2)
        return;
      for (Entry const& e : c.allocated_meanwhile)
        map.set(e.first, e.last, e.type);
    };
    // Dropped last, as a range set afterwards would be listed again.
    for (Range const& r : c.unlisted)
      fw.memory_map.drop(r.first, r.last);
  }

  // The boot's order: the claim, the loader's own regions, then the reservation.
  void boot()
  {
    claim_free_memory();
    // The region covers just the first 0x40000 of the image's 0x100000 bytes. The rest must not
    // turn up as ".firmware" either, although no region names it and the map shows it as in use.
    regions_list.add(Region(Image, Image + 0x3ffff, ".bootstrap", Region::Boot));
    regions_list.add(Region(Reserved_first, Reserved_last, ".reserved", Region::Boot));
    reserve_firmware_memory();
  }

  // Returns the regions in list order without sorting, so the comparisons check their order too.
  std::vector<Range> firmware_regions() const
  {
    std::vector<Range> out;
    for (Region const* r = regions_list.begin(); r != regions_list.end(); ++r) {
      if (r->name() != firmware_region_name)
        continue;
      EXPECT_EQ(r->type(), Region::Boot);
      out.push_back({r->begin(), r->end()});
    }
    return out;
  }

  // Checks the request type and the memory type of refused claims as well, but returns the granted
  // ones alone, in the order they were made.
  std::vector<Range> granted_claims() const
  {
    std::vector<Range> out;
    for (Host_firmware::Page_claim const& c : fw.page_claims) {
      EXPECT_EQ(c.type, AllocateAddress);
      EXPECT_EQ(c.memory_type, EfiLoaderCode);
      // For a claim that ends at the top of the address space the sum wraps to 0 and the
      // subtraction brings it back to the last address: 0xfffffffffffff000 and one page give
      // 0xffffffffffffffff.
      if (c.status == EFI_SUCCESS)
        out.push_back({c.address, c.address + c.pages * 4096 - 1});
    }
    return out;
  }

  // SetUp passes these array sizes to the lists as numbers, so both places must change together.
  Region ram_slots[32];
  Region used_slots[300];
  Host_firmware fw;
};

TEST_F(Firmware_memory, ClaimsTheFreePiecesAndReservesTheRest)
{
  for (Map_case const& c : cases) {
    SCOPED_TRACE(c.name);
    // The first round repeats what the test framework has already done; from the second on, this
    // clears the regions and RAM of the case before.
    SetUp();
    fw.page_claims.clear();
    fw.memory_map = Firmware_layout::Memory_map();
    load_map(c);
    Console_capture console;
    boot();
    EXPECT_EQ(console.text(), c.log);
    EXPECT_EQ(firmware_regions(), c.firmware);
    std::vector<Range> claimed = granted_claims();
    // The order of the claims depends on how the firmware lists its map and on the round that
    // granted them, neither of which a case describes.
    std::sort(claimed.begin(), claimed.end(),
              [](Range const& a, Range const& b) { return a.first < b.first; });
    EXPECT_EQ(claimed, c.claimed);
    // No request straddles a page in use: every refusal is one the case arranged, or the
    // claim of a piece the firmware took a part of meanwhile.
    unsigned refused = 0;
    for (Host_firmware::Page_claim const& p : fw.page_claims)
      refused += p.status != EFI_SUCCESS && !c.refusals.count(p.address);
    // An allocation in between costs one refused claim, since it lies inside a single free piece
    // that the loader asks for whole.
    EXPECT_EQ(refused, c.allocated_meanwhile.size());
  }
}

TEST_F(Firmware_memory, RefusalsAreRememberedForTheirRange)
{
  // The case whose piece above the image is refused in every round.
  Map_case const& refused = cases[8];
  load_map(refused);
  Console_capture console;
  boot();
  // Asks for a single page well inside the refused piece; the answer names the whole piece that
  // was requested, with the firmware's status.
  Firmware_refusal const* r = firmware_refusal(Region(0x7ff00000, 0x7ff00fff));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->piece.begin(), Image + Image_size);
  EXPECT_EQ(r->piece.end(), Bank_last);
  EXPECT_EQ(r->status, EFI_NOT_FOUND);
  // This address lies in the piece below the image, which was granted.
  EXPECT_EQ(firmware_refusal(Region(Bank_first, Bank_first)), nullptr);
}

TEST_F(Firmware_memory, APieceClaimedInALaterRoundIsNoLongerRefused)
{
  // Found by its property rather than its index, so the test keeps its case when the table grows.
  Map_case const* granted = std::find_if(std::begin(cases), std::end(cases),
                                         [](Map_case const& c) { return c.refused_reads == 3; });
  ASSERT_NE(granted, std::end(cases));
  load_map(*granted);
  Console_capture console;
  boot();
  // The first three rounds did record a refusal for this range; the later grant must remove it, or
  // the range would still count as refused.
  EXPECT_EQ(firmware_refusal(Region(0x7ff00000, 0x7ff00fff)), nullptr);
}

TEST(Firmware_refusals, SixteenAreKeptUntilForgotten)
{
  // Adjacent pieces of 64 KiB: piece 1 runs from 0x10000 to 0x1ffff, so an address looked up in
  // its middle can match no neighbour.
  auto piece = [](uint64_t k) { return Region(k * 0x10000, k * 0x10000 + 0xffff); };
  forget_firmware_refusals();
  // One more than there is room for. Each gets its own status, so a lookup that returned the wrong
  // piece would show.
  for (uint64_t k = 0; k < 17; ++k)
    note_firmware_refusal(piece(k), EFI_NOT_FOUND + k);
  for (uint64_t k = 0; k < 16; ++k) {
    Firmware_refusal const* r =
        firmware_refusal(Region(k * 0x10000 + 0x8000, k * 0x10000 + 0x8000));
    ASSERT_NE(r, nullptr) << k;
    EXPECT_EQ(r->piece.begin(), piece(k).begin());
    EXPECT_EQ(r->status, EFI_NOT_FOUND + k);
  }
  // The seventeenth is the one dropped; the sixteen before it are not overwritten.
  EXPECT_EQ(firmware_refusal(piece(16)), nullptr);
  forget_firmware_refusals();
  note_firmware_refusal(piece(5), EFI_OUT_OF_RESOURCES);
  // The table is not full now, so this shows that forgetting really removes the old pieces and
  // that a new one is found after it.
  EXPECT_EQ(firmware_refusal(piece(0)), nullptr);
  EXPECT_EQ(firmware_refusal(piece(1)), nullptr);
  ASSERT_NE(firmware_refusal(piece(5)), nullptr);
  EXPECT_EQ(firmware_refusal(piece(5))->status, EFI_OUT_OF_RESOURCES);
  forget_firmware_refusals();
}

TEST_F(Firmware_memory, WithoutAClaimTheMapAloneSaysWhatIsFree)
{
  load_map(cases[4]);
  // Called without a claim before it, the reservation has to read the map itself. Free memory
  // stays without a region although the loader never asked for it.
  reserve_firmware_memory();
  EXPECT_TRUE(fw.page_claims.empty());
  EXPECT_EQ(firmware_regions(), (std::vector<Range>{{0x7c42d000, Bank_last}}));
}

TEST_F(Firmware_memory, AfterAResetTheMapIsReadAgain)
{
  load_map(cases[0]);
  claim_free_memory();
  // Drops what the claim learned from the first map. If it were kept, the reservation below would
  // go by the firmware memory at 0x48000000 and miss the middle of the bank.
  reset_loader_state();
  // Gives the loader its lists, image and system table back for the second boot.
  SetUp();
  // A boot that follows, under a firmware that took the middle of the bank.
  fw.memory_map = Firmware_layout::Memory_map();
  fw.memory_map.set(Bank_first, Bank_last, EfiConventionalMemory);
  fw.memory_map.set(Reserved_middle.first, Reserved_middle.last, Reserved_middle.type);
  reserve_firmware_memory();
  EXPECT_EQ(firmware_regions(), (std::vector<Range>{{0x50000000, 0x50ffffff}}));
}

TEST_F(Firmware_memory, MapsUpToTheLimitsAreTakenBeyondThemTheBootStops)
{
  // Every other page free: up to 128 free pieces, used pieces while the region list keeps 32
  // slots for what the boot adds later, and up to 512 descriptors of 48 bytes (further
  // entries, alternating in type, lie beyond RAM).
  struct Case {
    // With n free pages at least, RAM has n + 1 used pieces: one after each free page, and the
    // last of these is split in two by the image. With none, the image splits the whole bank into
    // 2. So 100 free pieces need 101 used ones, and 101 + 32 spare slots fit a list of 133 but not
    // of 132.
    unsigned free_pieces, region_slots, entries_beyond_ram;
    // Without a message: the boot goes on with this many ".firmware" regions.
    unsigned used_pieces;
    char const* message;
  } const cases[] = {
      {128, 300, 0, 129, nullptr},
      {129, 300, 0, 0, "The firmware's memory map splits RAM into more than 128 free pieces"},
      {200, 300, 0, 0, "The firmware's memory map splits RAM into more than 128 free pieces"},
      {100, 133, 0, 101, nullptr},
      {100, 132, 0, 0,
       "The firmware's memory map splits RAM into more used pieces than the region list holds "
       "(132 slots)"},
      {100, 120, 0, 0,
       "The firmware's memory map splits RAM into more used pieces than the region list holds "
       "(120 slots)"},
      {0, 300, 511, 2, nullptr},
      {0, 300, 512, 0,
       "The firmware's memory map needs 24624 bytes, the loader has room for 24576"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::Message() << c.free_pieces << " free pieces, " << c.region_slots
                                    << " slots, " << c.entries_beyond_ram << " more entries");
    SetUp();
    fw.page_claims.clear();
    // Replaces the list from SetUp with one that may be shorter, over the same array.
    regions_list.init(used_slots, c.region_slots, "regions");
    fw.memory_map = Firmware_layout::Memory_map();
    fw.memory_map.set(Bank_first, Bank_last, EfiBootServicesData);
    // Page 0 is free, page 1 used, page 2 free and so on. The used page in between keeps the free
    // ones from forming one piece.
    for (uint64_t page = 0; page < c.free_pieces; ++page)
      fw.memory_map.set(Bank_first + 2 * page * 4096, Bank_first + (2 * page + 1) * 4096 - 1,
                        EfiConventionalMemory);
    // The alternating types keep touching entries apart. With the one entry for the bank, 511 of
    // them make 512 descriptors or 24576 bytes; one more makes 24624.
    for (uint64_t page = 0; page < c.entries_beyond_ram; ++page)
      fw.memory_map.set(0x90000000 + page * 4096, 0x90000fff + page * 4096,
                        page % 2 ? EfiBootServicesCode : EfiBootServicesData);
    Console_capture console;
    // Leaves out the loader's own regions that the fixture's boot adds, as they would take slots
    // and shift the limits under test.
    auto boot = [] {
      claim_free_memory();
      reserve_firmware_memory();
    };
    if (!c.message) {
      boot();
      EXPECT_EQ(console.text(), "");
      // One claim for each free piece, even at the limit.
      EXPECT_EQ(granted_claims().size(), c.free_pieces);
      EXPECT_EQ(firmware_regions().size(), c.used_pieces);
      continue;
    }
    // The boot is handed over as a function, because in these cases it stops at the reboot prompt
    // instead of returning.
    EXPECT_TRUE(console.ends_in_reboot_prompt(boot));
    EXPECT_NE(console.text().find(c.message), std::string::npos) << console.text();
  }
}

} // namespace
