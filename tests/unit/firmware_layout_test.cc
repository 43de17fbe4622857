// The host's model of the product firmware: its layouts, where it loads an image, and its
// memory map answering page claims as the real firmware does.
#include "env/firmware_layout.h"

#include <gtest/gtest.h>
#include <string.h>

#include <stdexcept>
#include <utility>

namespace
{

using namespace Firmware_layout;

// The bank holds 0x38000000 bytes, the very size one case below asks for, so that image cannot fit
// beside the firmware.
constexpr Host_ram::Range Bank = {0x48000000, 0x7fffffff};

TEST(Firmware_layout, ImageGoesToTheHighestPlaceBelowTheFirmware)
{
  struct Case {
    char const* platform;
    char const* layout;
    // An expected address of 0 means that no place fits. The first two cases show the rounding:
    // 0x7dbf0000 + 0x100000 ends exactly at 0x7dcf0000, and one byte more moves the image a whole
    // page down to 0x7dbef000. With an alignment of 0x10000, a one-page image drops from
    // 0x7dcef000 to 0x7dce0000.
    uint64_t size, alignment, expected;
  } const cases[] = {
      {"rcar3", "u-boot", 0x100000, 0x1000, 0x7dbf0000},
      {"rcar3", "u-boot", 0x100001, 0x1000, 0x7dbef000},
      {"rcar3", "u-boot", 0x1000, 0x10000, 0x7dce0000},
      {"rcar3", "outside", 0x1000, 0x1000, 0x7ffff000},
      // A hole between two ranges too small for the image is passed over.
      {"rcar3", "0x70000000-0x70ffffff,0x71100000-0x7fffffff", 0x200000, 0x1000, 0x6fe00000},
      {"rcar3", "0x70000000-0x70ffffff,0x71100000-0x7fffffff", 0x100000, 0x1000, 0x71000000},
      {"rcar3", "u-boot", 0x38000000, 0x1000, 0},
      {"rcar3", "0x48000000-0x7fffffff", 0x1000, 0x1000, 0},
  };
  for (Case const& c : cases)
    EXPECT_EQ(load_address(parse(c.platform, c.layout), Bank, c.size, c.alignment), c.expected)
        << c.layout << " size " << std::hex << c.size;
}

TEST(Firmware_layout, RangesAndNames)
{
  // The ranges are written highest first but come out sorted by address, so the range at
  // 0x7ff00000 holds the Code role although it is not the first piece.
  Layout ranges = parse("rcar3", "0x7ff00000-0x7fffffff,0x48000000-0x48000fff");
  ASSERT_EQ(ranges.pieces.size(), 2u);
  EXPECT_EQ(ranges.pieces[0].first, 0x48000000u);
  ASSERT_NE(ranges.piece(Role::Code), nullptr);
  EXPECT_EQ(ranges.piece(Role::Code)->first, 0x7ff00000u);
  EXPECT_EQ(parse("qemu-virt", "edk2-1g").ram_last, 0x7fffffffu);
  EXPECT_EQ(parse("qemu-virt", "edk2").ram_last, 0u);
  EXPECT_EQ(default_name("rcar3"), "u-boot");
  EXPECT_EQ(default_name("qemu-virt"), "edk2");
  // In turn: a name of the other platform, a range without an end, a trailing comma, a start off a
  // page boundary, an end that is not the last byte of a page, an end before its start, two
  // overlapping ranges, and a start that is no number.
  for (char const* bad : {"edk2", "0x1000", "0x1000-0x1fff,", "0x1001-0x1fff", "0x1000-0x1ffe",
                          "0x2000-0x1fff", "0x1000-0x2fff,0x2000-0x3fff", "x-0x1fff"})
    EXPECT_THROW(parse("rcar3", bad), std::invalid_argument) << bad;
}

TEST(Firmware_layout, MemoryMapAnswersClaimsAsTheFirmwareDoes)
{
  // One map serves all the cases, so their order matters: the first claim takes 0x48000000 to
  // 0x4800ffff, which is why the second finds 0x4800f000 in use.
  Memory_map map({Bank}, parse("rcar3", "u-boot"), {0x70000000, 0x700fffff});
  struct Case {
    char const* what;
    uint64_t address, pages;
    // The refusal tells where the claim failed: EFI_NOT_FOUND when its first page is not free,
    // EFI_OUT_OF_RESOURCES when a later one is not.
    EFI_STATUS status;
  } const cases[] = {
      {"free pages", 0x48000000, 16, EFI_SUCCESS},
      {"first page taken by the claim before", 0x4800f000, 2, EFI_NOT_FOUND},
      {"a later page is the image", 0x6ffff000, 2, EFI_OUT_OF_RESOURCES},
      {"the firmware's own", 0x7ff00000, 1, EFI_NOT_FOUND},
      {"off a page boundary", 0x50000800, 1, EFI_INVALID_PARAMETER},
      {"free up to the image", 0x6ffff000, 1, EFI_SUCCESS},
  };
  for (Case const& c : cases) {
    uint64_t key = map.key();
    EXPECT_EQ(map.allocate_address(c.address, c.pages, EfiLoaderCode), c.status) << c.what;
    // The key changes exactly when a claim is granted; a refused claim must leave an earlier key
    // valid.
    EXPECT_EQ(map.key() != key, c.status == EFI_SUCCESS) << c.what;
  }
  // A refused straddling claim leaves its free part free.
  EXPECT_TRUE(map.is_free(0x6fffe000, 0x6fffefff));
  EXPECT_FALSE(map.is_free(0x48000000, 0x48000fff));
  std::vector<uint8_t> bytes = map.descriptors(Descriptor_size);
  ASSERT_EQ(bytes.size(), map.entries().size() * Descriptor_size);
  EFI_MEMORY_DESCRIPTOR second;
  // Descriptors are Descriptor_size bytes apart, which is more than the record's own size, so the
  // second one is found by that stride and copied out of the byte buffer.
  memcpy(&second, bytes.data() + Descriptor_size, sizeof(second));
  EXPECT_EQ(second.PhysicalStart, map.entries()[1].first);
  EXPECT_EQ(second.NumberOfPages, (map.entries()[1].last - map.entries()[1].first + 1) / 4096);
}

TEST(Firmware_layout, FreeMemoryWithoutWriteBackIsListedSoAndKeepsItWhenClaimed)
{
  Memory_map map({Bank}, parse("rcar3", "u-boot-uncached"), {0x70000000, 0x700fffff});
  using Listed = std::pair<uint32_t, uint64_t>; // type and attributes
  // Each call takes the descriptors anew, so it sees the claims made since the last one.
  auto attribute_at = [&map](uint64_t address) {
    std::vector<uint8_t> bytes = map.descriptors(Descriptor_size);
    for (size_t at = 0; at < bytes.size(); at += Descriptor_size) {
      EFI_MEMORY_DESCRIPTOR d;
      memcpy(&d, bytes.data() + at, sizeof(d));
      // Comparing the offset into the entry avoids computing an end address, which could overflow.
      if (d.PhysicalStart <= address && address - d.PhysicalStart < d.NumberOfPages * 4096)
        return Listed(d.Type, d.Attribute);
    }
    // No entry has this type, so an address the map does not list fails the comparison.
    return Listed(EfiMaxMemoryType, 0);
  };
  // These four addresses pin both edges of the uncached piece, 0x60000000 to 0x60ffffff.
  EXPECT_EQ(attribute_at(0x60000000), Listed(EfiConventionalMemory, EFI_MEMORY_UC));
  EXPECT_EQ(attribute_at(0x60ffffff), Listed(EfiConventionalMemory, EFI_MEMORY_UC));
  EXPECT_EQ(attribute_at(0x5fffffff), Listed(EfiConventionalMemory, EFI_MEMORY_WB));
  EXPECT_EQ(attribute_at(0x61000000), Listed(EfiConventionalMemory, EFI_MEMORY_WB));
  // A claim across the piece's start: each part keeps what the firmware can map it as.
  EXPECT_EQ(map.allocate_address(0x5ffff000, 2, EfiLoaderCode), EFI_SUCCESS);
  EXPECT_EQ(attribute_at(0x5ffff000), Listed(EfiLoaderCode, EFI_MEMORY_WB));
  EXPECT_EQ(attribute_at(0x60000000), Listed(EfiLoaderCode, EFI_MEMORY_UC));
  EXPECT_EQ(attribute_at(0x60001000), Listed(EfiConventionalMemory, EFI_MEMORY_UC));
  // The image goes where it goes under U-Boot alone.
  EXPECT_EQ(load_address(parse("rcar3", "u-boot-uncached"), Bank, 0x100000, 0x1000), 0x7dbf0000u);
}

} // namespace
