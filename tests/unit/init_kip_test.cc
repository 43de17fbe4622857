/*
 * Runs init_kip on a page held by the fixture and examines the bytes it leaves there and the text
 * it prints. The fixture gives the page an acceptable version and a descriptor offset, and points
 * the global console and platform at its own objects. Tests fill the RAM and used-region lists,
 * call run(), and read the descriptors back as raw words. Where init_kip must refuse, the run ends
 * in a reboot that panic_output() catches.
 */
#include <string.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "boards/qemu_virt/platform_qemu_virt.h"
#include "boards/rcar3/platform_rcar3.h"
#include "drivers/console.h"
#include "handover/init_kip.h"
#include "memory/region.h"
#include "support/capture_port.h"
#include "support/test_platform.h"

using ::testing::HasSubstr;

namespace
{

// The two words of a memory descriptor: the start address with type bits in its low part, then the
// inclusive last address.
typedef std::pair<uint64_t, uint64_t> Descriptor;

// Supplies a platform name of any length. It keeps the pointer, so the string has to outlive the
// object.
class Named_platform : public Test_platform
{
public:
  explicit Named_platform(char const* name) : _name(name) {}
  char const* platform_name() const override { return _name; }

private:
  char const* _name;
};

class Kip_init : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // A pattern instead of zeros makes bytes that init_kip did not write recognisable.
    memset(page, 0xab, sizeof(page));
    kip()->version = 0x87004444;
    kip()->mem_descs = 768;
    kip()->node = 0;
    ram_list.init(ram_slots, 32, "RAM");
    regions_list.init(used_slots, 300, "regions");
    set_console(&console);
    plat = &platform;
  }
  void TearDown() override
  {
    // Both globals point into the fixture, which is destroyed after the test.
    set_console(nullptr);
    plat = nullptr;
  }

  vq_kernel_info_t* kip() { return reinterpret_cast<vq_kernel_info_t*>(page); }
  void run() { init_kip(kip(), &boot, mbi(), &ram_list, &regions_list); }
  // The fixture puts nothing at this address. It serves as a value that has to turn up in
  // user_ptr.
  vqutil_vqmod_info* mbi() { return reinterpret_cast<vqutil_vqmod_info*>(0x49000000); }

  // The caller gives the count, as the page stores none. Asking for more than were written is
  // allowed and yields the old bytes of the page.
  std::vector<Descriptor> descriptors(unsigned n)
  {
    std::vector<Descriptor> d;
    for (unsigned i = 0; i < n; ++i) {
      uint64_t words[2];
      memcpy(words, page + kip()->mem_descs + 16 * i, sizeof(words));
      d.emplace_back(words[0], words[1]);
    }
    return d;
  }

  // The key is queued first, because the body does not come back once it stops. The result is
  // everything written since the last clear, so callers that ran something before clear the
  // console themselves.
  std::string panic_output(std::function<void()> const& body)
  {
    console.queue_keys("x");
    Host_stop stop = run_until_stop(body);
    EXPECT_EQ(stop.reason, Host_stop::Reboot);
    return console.written;
  }

  alignas(4096) uint8_t page[4096];
  boot_info_t boot{0x48200000, 0, 0};
  Region ram_slots[32];
  Region used_slots[300];
  Capture_port console;
  Test_platform platform;
};

// 0x87ab4444 and 0x87004444 differ in bits 16 to 23 alone. The refused values each differ in one
// bit outside that range.
TEST_F(Kip_init, VersionWordIgnoresBits16To23)
{
  struct Case {
    vq_uint32_t version;
    bool accepted;
  } const cases[] = {
      {0x87004444, true}, {0x87ab4444, true}, {0x86004444, false}, {0x87004445, false}};
  for (Case const& c : cases) {
    kip()->version = c.version;
    console.written.clear();
    if (c.accepted) {
      run();
      EXPECT_STREQ(kip()->platform_name, "test");
    } else {
      EXPECT_THAT(panic_output([&] { run(); }),
                  HasSubstr(crlf("cannot load kernels other than Morvik\n")))
          << std::hex << c.version;
    }
  }
}

// The fixed part takes 760 bytes, so offset 760 is the first allowed and 759 fails by one byte.
TEST_F(Kip_init, DescriptorArrayMustStartBehindTheFixedPart)
{
  kip()->mem_descs = 760;
  run();
  kip()->mem_descs = 759;
  console.written.clear();
  EXPECT_THAT(
      panic_output([&] { run(); }),
      HasSubstr(crlf("pkg/bootstrap/server/src/init_kip:40: void init_kip(vq_kernel_info_t*, "
                     "boot_info_t*, vqutil_vqmod_info*, Region_list*, Region_list*): "
                     "Assertion `(unsigned long)md - (unsigned long)vqi >= sizeof(*vqi)' "
                     "failed.\nAssertion\n")));
}

// Descriptors work in KiB. RAM must not be promised beyond what exists, so 0x48000100 rounds up to
// 0x48000400. Used memory must be covered completely, so the last address 0x48123456 becomes
// 0x481237ff.
TEST_F(Kip_init, RamShrinksInwardsAndUsedRegionsWidenOutwards)
{
  ram_list.add(Region(0x48000100, 0x480fffff, ".ram", Region::Ram));
  ram_list.add(Region(0x48200000, 0x7fffffff, ".ram", Region::Ram));
  // Two bytes short of a KiB boundary: the partial KiB is left out.
  ram_list.add(Region(0x90000000, 0x900007fe, ".ram", Region::Ram));
  struct Used {
    Region region;
    bool described;
  } const used[] = {
      {Region(0x40000000, 0x40000fff, ".bootstrap", Region::Boot), false},
      {Region(0x48000000, 0x48123456, "kernel", Region::Kern, 5), true},
      {Region(0x48200000, 0x48200400, "pager", Region::Pager0, 0, true), true},
      {Region(0x48300000, 0x48300fff, ".gap", Region::Gap), false},
      {Region(0x49000000, 0x4900ffff, "roottask", Region::Root, 7, true), true},
      {Region(0x4a000000, 0x4a0003ff, ".info", Region::Info, 3), true},
      {Region(0x4b000000, 0x4b000fff, ".arch", Region::Arch, 0x12), true},
      {Region(0x4c000000, 0x4c000fff, ".ramcopy", Region::Ram), false},
  };
  for (Used const& u : used)
    regions_list.add(u.region);
  run();
  std::vector<Descriptor> expected = {
      {0x48000401, 0x480fffff}, {0x48200001, 0x7fffffff}, {0x90000001, 0x900003ff},
      {0x48000002, 0x481237ff}, {0x48200103, 0x482007ff}, {0x4900017e, 0x4900ffff},
      {0x4a00003d, 0x4a0003ff}, {0x4b00002f, 0x4b000fff},
  };
  // Three RAM regions come first, then the five used ones that are not of type Boot, Gap or Ram.
  // The low bits of the start word combine type, sub-type and flag: for the roottask 0xe, 7
  // shifted by four and 0x100 make 0x17e. Of the .arch sub-type 0x12 only the low four bits
  // remain, giving 0x2f, and the kernel's sub-type 5 does not appear.
  EXPECT_EQ(descriptors(8), expected);
  // No count and no end mark: what follows keeps the page's old bytes.
  EXPECT_EQ(descriptors(9)[8], Descriptor(0xababababababababull, 0xababababababababull));
}

TEST_F(Kip_init, OnlyUndescribedUsedRegionsLeaveTheRamDescriptors)
{
  ram_list.add(Region(0x48000000, 0x7fffffff, ".ram", Region::Ram));
  regions_list.add(Region(0x48000000, 0x48000fff, ".bootstrap", Region::Boot));
  regions_list.add(Region(0x48100000, 0x48100fff, ".gap", Region::Gap));
  run();
  EXPECT_EQ(descriptors(2)[0], Descriptor(0x48000001, 0x7fffffff));
  EXPECT_EQ(descriptors(2)[1], Descriptor(0xababababababababull, 0xababababababababull));
}

TEST_F(Kip_init, DescriptorsThatWouldPassThePageEndStopTheBoot)
{
  ram_list.add(Region(0x48000000, 0x7fffffff, ".ram", Region::Ram));
  regions_list.add(Region(0x48200000, 0x48200fff, "kernel", Region::Kern));
  // Leaves 32 bytes, exactly two descriptors of 16 bytes: one for the RAM and one for the kernel.
  kip()->mem_descs = 4096 - 32;
  run();
  EXPECT_EQ(descriptors(2)[1], Descriptor(0x48200002, 0x48200fff));

  regions_list.add(Region(0x48300000, 0x48300fff, "pager", Region::Pager0));
  uint8_t before[4096];
  memcpy(before, page, sizeof(page));
  console.written.clear();
  EXPECT_THAT(panic_output([&] { run(); }),
              HasSubstr(crlf("Too many memory descriptors for the kernel info page: 3 needed, "
                             "room for 2\n")));
  // An unchanged page shows that the room is checked before the first descriptor is written.
  EXPECT_EQ(memcmp(before, page, sizeof(page)), 0);

  // An array starting at the page end or beyond it has room for none.
  for (vq_uint32_t offset : {4096u, 0xffffffffu}) {
    kip()->mem_descs = offset;
    // The snapshot has to be taken again, since the new offset is itself part of the page.
    memcpy(before, page, sizeof(page));
    console.written.clear();
    EXPECT_THAT(panic_output([&] { run(); }),
                HasSubstr(crlf("Too many memory descriptors for the kernel info page: 3 needed, "
                               "room for 0\n")))
        << offset;
    EXPECT_EQ(memcmp(before, page, sizeof(page)), 0) << offset;
  }
}

TEST_F(Kip_init, EntriesBlockAddressAndConfigurationLines)
{
  kip()->node = 3;
  boot.pager0_entry = 0x48800000;
  run();
  EXPECT_EQ(kip()->sigma0_ip, 0x48800000u);
  EXPECT_EQ(kip()->root_ip, 0u);
  EXPECT_EQ(kip()->user_ptr, 0x49000000u);
  EXPECT_EQ(console.written, crlf("  Pager0 config    node: 3   ip:48800000\n"
                                  "  Roottask config  node: 3   ip:00000000\n"));
}

// The field has 16 bytes, so at most 15 characters of a name fit before the final zero. Filling it
// with 0xff first reveals padding that was not written.
TEST_F(Kip_init, PlatformNameIsNulPaddedWithByteFifteenZero)
{
  Named_platform long_name("a-platform-name-of-twenty");
  struct Case {
    Platform_arm* platform;
    char const* expected;
  } const cases[] = {
      {&platform_rcar3, "rcar3"},
      {&platform_qemu_virt, "qemu-virt"},
      {&long_name, "a-platform-name"},
  };
  for (Case const& c : cases) {
    plat = c.platform;
    memset(kip()->platform_name, 0xff, 16);
    run();
    char expected[16] = {};
    memcpy(expected, c.expected, strlen(c.expected));
    EXPECT_EQ(memcmp(kip()->platform_name, expected, 16), 0) << c.expected;
  }
  // long_name ends with this function, so the global must not keep pointing to it until TearDown.
  plat = &platform;
}

} // namespace
