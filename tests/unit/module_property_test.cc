// Random boot sets through the whole module path: reservation, the module information
// block, the relocation and the settling of the module regions.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <random>

#include "md5/md5.h"
#include "module_info_block.h"
#include "modules/internal_modules.h"
#include "support/module_fixture.h"

namespace
{

constexpr uint64_t Page = 4096;

uint64_t round_page(uint64_t v)
{
  return (v + Page - 1) & ~(Page - 1);
}

std::string md5_of(uint8_t const* data, size_t size)
{
  unsigned char digest[16];
  char hex[33];
  md5_digest(data, size, digest);
  md5_hex(digest, hex);
  return hex;
}

class Module_property : public Module_fixture, public ::testing::WithParamInterface<unsigned>
{
protected:
  uint64_t pick(uint64_t lo, uint64_t hi)
  {
    return std::uniform_int_distribution<uint64_t>(lo, hi)(rng);
  }

  // One to three RAM regions inside the mapped window, with gaps between them; the last
  // one is large enough for every module.
  void random_ram()
  {
    ram_list.init(ram_slots, Ram_slot_count, "RAM");
    uint64_t first = Ram_first + Page * pick(0, 16);
    unsigned count = unsigned(pick(1, 3));
    uint64_t at = first;
    for (unsigned i = 1; i < count; ++i) {
      uint64_t end = at + Page * pick(64, 2048);
      ram_list.add(Region(at, end - 1, nullptr, Region::Ram));
      at = end + Page * pick(0, 64);
    }
    ram_list.add(Region(at, Ram_last, nullptr, Region::Ram));
    last_ram_begin = at;
  }

  std::mt19937 rng{GetParam()};
  uint64_t last_ram_begin = 0;
};

TEST_P(Module_property, ModulesEndUpBackToBackWithTheirDigests)
{
  random_ram();
  unsigned n = GetParam() % 5 == 0 ? 256 : unsigned(pick(1, 256));
  Test_boot_set set;
  // The image lies below the module target address, so every module moves up; or above
  // it, so they move down; or around it, so some move up and some down, partly into
  // their own old places.
  enum Where { Below, Above, Around } where = Where(GetParam() % 3);
  bool image_high = where != Below;
  set.load_address = (image_high ? last_ram_begin + 0x1000000 : Ram_first) + Page * pick(0, 8);
  set.header_offset = Page;

  // Modules in a random order in the image, each on a page boundary, random gaps between.
  std::vector<unsigned> layout(n);
  for (unsigned i = 0; i < n; ++i)
    layout[i] = i;
  std::shuffle(layout.begin(), layout.end(), rng);
  set.modules.resize(n);
  uint64_t place = set.load_address + 16 * Page;
  for (unsigned i : layout) {
    Test_module& m = set.modules[i];
    m.name = "mod" + std::to_string(i);
    m.cmdline = m.name + std::string(pick(0, 20), 'a');
    m.flags = pick(0, 7);
    m.address = place;
    m.bytes = pattern_bytes(pick(0, 3) == 0 ? Page * pick(1, 3) : pick(1, 12000), GetParam() + i);
    m.md5 = md5_of(m.bytes.data(), m.bytes.size());
    place = round_page(place + m.bytes.size()) + Page * pick(0, 2);
  }
  ASSERT_LT(place, Ram_last - 0x800000);
  write_boot_set(set);
  init_modules_infos();
  regions_list.add(
      Region(set.load_address, set.load_address + Page - 1, ".bootstrap", Region::Boot));
  provider.reserve();

  // Program segments already registered above the image.
  uint64_t target = round_page(std::max(place, last_ram_begin)) + Page * pick(0, 256);
  if (where == Above)
    target = last_ram_begin + Page * pick(0, 64);
  if (where == Around)
    target = round_page((set.load_address + place) / 2);
  for (unsigned i = 0, count = unsigned(pick(0, 3)); i < count; ++i) {
    uint64_t at = target + Page * pick(0, 2048);
    if (!regions_list.find(Region(at, at + Page * 4 - 1)))
      regions_list.add(Region(at, at + Page * 4 - 1, ".segment", Region::Kern));
  }

  vqutil_vqmod_info* mbi = provider.construct_mbi(target, {nullptr, 0});

  std::vector<unsigned> by_old_place = layout;
  uint64_t expected = 0;
  for (unsigned i : by_old_place) {
    Module_desc d = provider.module(i, true);
    Test_module const& m = set.modules[i];
    if (!expected) {
      expected = d.start;
      EXPECT_GE(expected, target);
    }
    ASSERT_EQ(d.start, expected) << "module " << i;
    ASSERT_EQ(d.end - d.start, m.bytes.size());
    uint8_t const* bytes = reinterpret_cast<uint8_t const*>(d.start);
    EXPECT_EQ(md5_of(bytes, m.bytes.size()), m.md5) << "module " << i;
    for (uint64_t a = d.end; a < round_page(d.end); ++a)
      ASSERT_EQ(*reinterpret_cast<uint8_t const*>(a), 0) << "module " << i;
    expected = round_page(d.end);
  }

  for (Region const* r = regions_list.begin(); r + 1 < regions_list.end(); ++r)
    ASSERT_LT(r->end(), r[1].begin()) << std::hex << r->begin() << " and " << r[1].begin();

  ASSERT_EQ(mbi->mods_count, n);
  vqutil_vqmod_entry const* e = reinterpret_cast<vqutil_vqmod_entry const*>(mbi->mods);
  unsigned next = 0;
  for (bool roots : {true, false})
    for (unsigned i = 0; i < n; ++i) {
      uint64_t type = set.modules[i].flags;
      if ((type >= 1 && type <= 3) != roots)
        continue;
      Module_desc d = provider.module(i, true);
      EXPECT_EQ(e[next].mod_start, d.start);
      EXPECT_EQ(e[next].mod_end, d.end);
      EXPECT_EQ(e[next].flags, type);
      EXPECT_STREQ(reinterpret_cast<char const*>(e[next].cmdline), set.modules[i].cmdline.c_str());
      ++next;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, Module_property, ::testing::Range(1u, 31u));

} // namespace
