// The firmware's memory map as the loader reads it: the free pieces of RAM it claims, one
// request per piece, and the firmware memory it reserves as ".firmware" regions, for maps
// with firmware at the start, the end and the middle of a bank, entries that straddle a
// bank's end or leave RAM unlisted, a refused piece, a map that changes between reads and
// a firmware that gives no map.
#include "efi/firmware_memory.h"

#include <algorithm>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boards/qemu_virt/platform_qemu_virt.h"
#include "boards/rcar3/platform_rcar3.h"
#include "drivers/console.h"
#include "efi/efi_env.h"
#include "env/host_efi.h"
#include "env/host_image.h"
#include "memory/region.h"
#include "support/console_capture.h"

namespace
{

constexpr uint64_t Bank_first = 0x48000000;
constexpr uint64_t Bank_last = 0x7fffffff;
constexpr uint64_t Image = 0x70000000;
constexpr uint64_t Image_size = 0x100000;
// A region the loader reserved before the map is read, inside firmware memory.
constexpr uint64_t Reserved_first = 0x48001000;
constexpr uint64_t Reserved_last = 0x48001fff;

using Entry = Firmware_layout::Memory_map::Entry;

struct Range {
  uint64_t first, last;
  bool operator==(Range const& o) const { return first == o.first && last == o.last; }
};

std::ostream& operator<<(std::ostream& out, Range const& r)
{
  return out << std::hex << "[" << r.first << ", " << r.last << "]" << std::dec;
}

struct Map_case {
  char const* name;
  // Set in order over a bank of conventional memory and the image as loader code.
  std::vector<Entry> entries;
  std::vector<Range> firmware;
  std::vector<Range> claimed;
  std::string log;
  std::map<EFI_PHYSICAL_ADDRESS, EFI_STATUS> refusals = {};
  // The firmware's own allocation, done at its first AllocatePages call.
  std::vector<Entry> allocated_meanwhile = {};
  EFI_STATUS map_status = EFI_SUCCESS;
  std::vector<Range> unlisted = {};
};

// Free pieces of the bank around the image when nothing else is in the way.
Range const Below_image{Bank_first, Image - 1};
Range const Above_image{Image + Image_size, Bank_last};

Map_case const cases[] = {
    {"firmware at the start of the bank, around a reserved region",
     {{0x48000000, 0x48002fff, EfiACPIReclaimMemory}},
     {{0x48000000, Reserved_first - 1}, {Reserved_last + 1, 0x48002fff}},
     {{0x48003000, Image - 1}, Above_image},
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
     "  WARNING: firmware gives no memory map (status 0x8000000000000003); RAM is taken as "
     "free\n",
     {},
     {},
     EFI_UNSUPPORTED},
};

class Firmware_memory : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ram_list.init(ram_slots, 32, "RAM");
    regions_list.init(used_slots, 300, "regions");
    ram_list.add(Region(Bank_first, Bank_last, ".ram", Region::Ram));
    set_loader_image(Image, nullptr);
    set_loader_image_size(Image_size);
    efi_env.system_table = fw.system_table();
  }
  void TearDown() override { efi_env = Efi_environment{}; }

  void load_map(Map_case const& c)
  {
    fw.memory_map.set(Bank_first, 0x8fffffff, EfiConventionalMemory);
    fw.memory_map.set(Image, Image + Image_size - 1, EfiLoaderCode);
    for (Entry const& e : c.entries)
      fw.memory_map.set(e.first, e.last, e.type);
    fw.memory_map_status = c.map_status;
    fw.refusals = c.refusals;
    // The first call is the first read of the map, the second the first claim.
    unsigned calls = 0;
    fw.on_service = [&c, calls](Firmware_layout::Memory_map& map) mutable {
      if (++calls != 2)
        return;
      for (Entry const& e : c.allocated_meanwhile)
        map.set(e.first, e.last, e.type);
    };
    for (Range const& r : c.unlisted)
      fw.memory_map.drop(r.first, r.last);
  }

  // The boot's order: the claim, the loader's own regions, then the reservation.
  void boot()
  {
    claim_free_memory();
    regions_list.add(Region(Image, Image + 0x3ffff, ".bootstrap", Region::Boot));
    regions_list.add(Region(Reserved_first, Reserved_last, ".reserved", Region::Boot));
    reserve_firmware_memory();
  }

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

  std::vector<Range> granted_claims() const
  {
    std::vector<Range> out;
    for (Host_firmware::Page_claim const& c : fw.page_claims) {
      EXPECT_EQ(c.type, AllocateAddress);
      EXPECT_EQ(c.memory_type, EfiLoaderCode);
      if (c.status == EFI_SUCCESS)
        out.push_back({c.address, c.address + c.pages * 4096 - 1});
    }
    return out;
  }

  Region ram_slots[32];
  Region used_slots[300];
  Host_firmware fw;
};

TEST_F(Firmware_memory, ClaimsTheFreePiecesAndReservesTheRest)
{
  for (Map_case const& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fw.page_claims.clear();
    fw.memory_map = Firmware_layout::Memory_map();
    load_map(c);
    Console_capture console;
    boot();
    EXPECT_EQ(console.text(), c.log);
    EXPECT_EQ(firmware_regions(), c.firmware);
    std::vector<Range> claimed = granted_claims();
    std::sort(claimed.begin(), claimed.end(),
              [](Range const& a, Range const& b) { return a.first < b.first; });
    EXPECT_EQ(claimed, c.claimed);
    // No request straddles a page in use: every refusal is one the case arranged, or the
    // claim of a piece the firmware took a part of meanwhile.
    unsigned refused = 0;
    for (Host_firmware::Page_claim const& p : fw.page_claims)
      refused += p.status != EFI_SUCCESS && !c.refusals.count(p.address);
    EXPECT_EQ(refused, c.allocated_meanwhile.size());
  }
}

TEST_F(Firmware_memory, RefusalsAreRememberedForTheirRange)
{
  Map_case const& refused = cases[5];
  load_map(refused);
  Console_capture console;
  boot();
  Firmware_refusal const* r = firmware_refusal(Region(0x7ff00000, 0x7ff00fff));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->piece.begin(), Image + Image_size);
  EXPECT_EQ(r->piece.end(), Bank_last);
  EXPECT_EQ(r->status, EFI_NOT_FOUND);
  EXPECT_EQ(firmware_refusal(Region(Bank_first, Bank_first)), nullptr);
}

TEST_F(Firmware_memory, WithoutAClaimTheMapAloneSaysWhatIsFree)
{
  load_map(cases[1]);
  reserve_firmware_memory();
  EXPECT_TRUE(fw.page_claims.empty());
  EXPECT_EQ(firmware_regions(), (std::vector<Range>{{0x7c42d000, Bank_last}}));
}

TEST_F(Firmware_memory, BothPlatformsClaimTheFreePiecesOnceTheRamListIsComplete)
{
  // Both boards' firmware may map free RAM execute-never; the kernel runs from claimed pages.
  for (Platform_arm* platform : {static_cast<Platform_arm*>(&platform_qemu_virt),
                                 static_cast<Platform_arm*>(&platform_rcar3)}) {
    SCOPED_TRACE(platform->platform_name());
    SetUp();
    fw.page_claims.clear();
    fw.memory_map = Firmware_layout::Memory_map();
    load_map(cases[1]);
    platform->post_memory_hook();
    EXPECT_EQ(granted_claims(),
              (std::vector<Range>{Below_image, {Image + Image_size, 0x7c42cfff}}));
  }
}

TEST_F(Firmware_memory, TooManyPiecesEndInAClearMessage)
{
  // Every other page free: more free pieces than the loader keeps, or more used pieces than
  // the region list holds beside what the boot adds later.
  struct Case {
    unsigned free_pieces, region_slots;
    char const* message;
  } const cases[] = {
      {200, 300, "The firmware's memory map splits RAM into more than 128 free pieces"},
      {100, 120,
       "The firmware's memory map splits RAM into more used pieces than the region list holds "
       "(120 slots)"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.message);
    SetUp();
    regions_list.init(used_slots, c.region_slots, "regions");
    fw.memory_map = Firmware_layout::Memory_map();
    fw.memory_map.set(Bank_first, Bank_last, EfiBootServicesData);
    for (uint64_t page = 0; page < c.free_pieces; ++page)
      fw.memory_map.set(Bank_first + 2 * page * 4096, Bank_first + (2 * page + 1) * 4096 - 1,
                        EfiConventionalMemory);
    Console_capture console;
    EXPECT_TRUE(console.ends_in_reboot_prompt([] {
      claim_free_memory();
      reserve_firmware_memory();
    }));
    EXPECT_NE(console.text().find(c.message), std::string::npos) << console.text();
  }
}

} // namespace
