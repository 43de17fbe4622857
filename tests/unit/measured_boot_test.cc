// The measurements the loader hands the firmware's TCG2 protocol: nothing at all without
// the protocol or without a TPM; with one, PCR 8 the loader's and then each module's
// command line, PCR 9 each module's bytes, in the module information block's order and
// with the texts a verifier replays; a refused extend is one warning and the rest goes on.
// And the host's model of the PCRs, which both engines and the image tool's prediction use.
#include "efi/measured_boot.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "efi/efi_env.h"
#include "efi/tcg2.h"
#include "env/host_efi.h"
#include "env/pcr_log.h"
#include "support/module_fixture.h"

namespace
{

constexpr uint64_t Load = 0x48000000;
constexpr uint64_t Mbi = 0x48100000;

struct Mbi_module {
  uint64_t flags;
  std::string cmdline;
  std::vector<uint8_t> bytes;
};

class Measured_boot_test : public Module_fixture
{
protected:
  void SetUp() override
  {
    Module_fixture::SetUp();
    efi_env.system_table = fw.system_table();
    Test_boot_set set;
    set.load_address = Load;
    set.loader_cmdline = "-presetmem=0 -wait";
    for (size_t i = 0; i < modules.size(); ++i) {
      Test_module m;
      m.name = modules[i].cmdline.substr(0, modules[i].cmdline.find(' '));
      m.cmdline = modules[i].cmdline;
      m.flags = modules[i].flags;
      m.address = Load + 0x10000 + 0x2000 * i;
      m.bytes = modules[i].bytes;
      set.modules.push_back(m);
    }
    load(set);
    write_mbi();
  }

  // The block as construct_mbi leaves it: the module table's modules at their final
  // places, then an internal module of the platform, which is not measured.
  void write_mbi()
  {
    auto* info = reinterpret_cast<vqutil_vqmod_info*>(Mbi);
    memset(info, 0, sizeof(*info));
    info->mods = Mbi + 48;
    info->mods_count = static_cast<uint32_t>(modules.size() + 1);
    auto* entries = reinterpret_cast<vqutil_vqmod_entry*>(Mbi + 48);
    uint64_t place = 0x48200000, strings = Mbi + 0x1000;
    std::vector<Mbi_module> all = modules;
    all.push_back({0, "internal", {1, 2, 3}});
    for (size_t i = 0; i < all.size(); ++i) {
      memcpy(reinterpret_cast<void*>(place), all[i].bytes.data(), all[i].bytes.size());
      strcpy(reinterpret_cast<char*>(strings), all[i].cmdline.c_str());
      entries[i] = {all[i].flags, place, place + all[i].bytes.size(), strings};
      place += 0x2000;
      strings += 0x100;
    }
  }

  std::vector<Mbi_module> modules = {{Kernel, "boot/kernel -serial_esc", pattern_bytes(300, 1)},
                                     {Pager0, "boot/pager0", pattern_bytes(5000, 2)},
                                     {Other, "cfg/setup.cfg --verbose", pattern_bytes(7, 3)}};
  Host_firmware fw;
};

TEST_F(Measured_boot_test, NoProtocolOrNoTpmChangesNothing)
{
  measure_boot_set(reinterpret_cast<vqutil_vqmod_info*>(Mbi));
  EXPECT_EQ(console.take(), "");
  fw.offer_tpm(Tcg2_sha256, false);
  measure_boot_set(reinterpret_cast<vqutil_vqmod_info*>(Mbi));
  EXPECT_EQ(console.take(), "");
  EXPECT_EQ(fw.extend_calls, 0u);
  EXPECT_TRUE(fw.tpm.events().empty());
}

std::vector<uint8_t> bytes_of(std::string const& s)
{
  return std::vector<uint8_t>(s.begin(), s.end());
}

TEST_F(Measured_boot_test, CommandLinesIntoPcr8ModulesIntoPcr9)
{
  fw.offer_tpm(Tcg2_sha1 | Tcg2_sha256 | Tcg2_sha384 | Tcg2_sha512);
  measure_boot_set(reinterpret_cast<vqutil_vqmod_info*>(Mbi));
  EXPECT_EQ(console.take(), "  Measured the boot set into PCR 8 and PCR 9: 7 events\n");

  struct Expected {
    uint32_t pcr;
    std::string text;
    std::vector<uint8_t> data;
  };
  std::vector<Expected> const expected = {
      {8, "loader command line", bytes_of("-presetmem=0 -wait")},
      {8, "command line of module 0 boot/kernel", bytes_of("boot/kernel -serial_esc")},
      {8, "command line of module 1 boot/pager0", bytes_of("boot/pager0")},
      {8, "command line of module 2 cfg/setup.cfg", bytes_of("cfg/setup.cfg --verbose")},
      {9, "module 0 boot/kernel", modules[0].bytes},
      {9, "module 1 boot/pager0", modules[1].bytes},
      {9, "module 2 cfg/setup.cfg", modules[2].bytes},
  };
  ASSERT_EQ(fw.tpm.events().size(), expected.size());
  for (Pcr_bank const& bank : pcr_banks()) {
    std::vector<uint8_t> pcr8(bank.digest_size), pcr9(bank.digest_size);
    for (size_t i = 0; i < expected.size(); ++i) {
      Pcr_log::Event const& e = fw.tpm.events()[i];
      std::vector<uint8_t> digest =
          pcr_digest(bank, expected[i].data.data(), expected[i].data.size());
      EXPECT_EQ(e.pcr, expected[i].pcr) << i;
      EXPECT_EQ(e.type, Tcg2_ev_ipl) << i;
      EXPECT_EQ(e.text, expected[i].text) << i;
      EXPECT_EQ(e.size, expected[i].data.size()) << i;
      EXPECT_EQ(e.digests.at(bank.name), digest) << bank.name << " " << i;
      std::vector<uint8_t>& pcr = e.pcr == 8 ? pcr8 : pcr9;
      pcr.insert(pcr.end(), digest.begin(), digest.end());
      pcr = pcr_digest(bank, pcr.data(), pcr.size());
    }
    EXPECT_EQ(fw.tpm.pcr(bank.name, 8), pcr8) << bank.name;
    EXPECT_EQ(fw.tpm.pcr(bank.name, 9), pcr9) << bank.name;
  }
}

TEST_F(Measured_boot_test, RefusedExtendWarnsAndTheRestGoesOn)
{
  fw.offer_tpm(Tcg2_sha256);
  fw.extend_refusals[5] = EFI_DEVICE_ERROR;
  measure_boot_set(reinterpret_cast<vqutil_vqmod_info*>(Mbi));
  EXPECT_EQ(console.take(), "  WARNING: the TPM did not measure the module 1 boot/pager0 (status "
                            "0x8000000000000007) into PCR 9\n"
                            "  Measured the boot set into PCR 8 and PCR 9: 6 events\n");
  EXPECT_EQ(fw.extend_calls, 7u);
  EXPECT_EQ(fw.tpm.events().back().text, "module 2 cfg/setup.cfg");
}

// A set of twelve: the texts number modules 10 and 11 with both digits.
class Measured_boot_of_twelve : public Measured_boot_test
{
protected:
  Measured_boot_of_twelve()
  {
    modules.clear();
    for (unsigned i = 0; i < 12; ++i)
      modules.push_back({Other, "m" + std::to_string(i) + " -x", pattern_bytes(5, i)});
  }
};

TEST_F(Measured_boot_of_twelve, NumbersOfTwoDigits)
{
  fw.offer_tpm(Tcg2_sha256);
  measure_boot_set(reinterpret_cast<vqutil_vqmod_info*>(Mbi));
  std::vector<Pcr_log::Event> const& events = fw.tpm.events();
  ASSERT_EQ(events.size(), 25u);
  EXPECT_EQ(events[11].text, "command line of module 10 m10");
  EXPECT_EQ(events[12].text, "command line of module 11 m11");
  EXPECT_EQ(events[23].text, "module 10 m10");
  EXPECT_EQ(events[24].text, "module 11 m11");
}

// Known answers: the extend is the TPM's, H(PCR || H(data)) from zero, in each bank.
TEST(Pcr_log_test, ExtendChainsFromZero)
{
  Pcr_log log(Tcg2_sha1 | Tcg2_sha256);
  uint8_t const abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(hex_bytes(pcr_digest(*pcr_bank("sha256"), abc, 3)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  log.extend(9, Tcg2_ev_ipl, "x", abc, 3);
  // sha1 of 20 zero bytes and then sha1("abc").
  std::vector<uint8_t> chained(20, 0);
  std::vector<uint8_t> d = pcr_digest(*pcr_bank("sha1"), abc, 3);
  EXPECT_EQ(hex_bytes(d), "a9993e364706816aba3e25717850c26c9cd0d89d");
  chained.insert(chained.end(), d.begin(), d.end());
  EXPECT_EQ(log.pcr("sha1", 9), pcr_digest(*pcr_bank("sha1"), chained.data(), chained.size()));
  EXPECT_EQ(log.pcr("sha256", 8), std::vector<uint8_t>(32, 0)) << "PCR 8 untouched";
  EXPECT_EQ(pcr_bank_bits("all"), 0xfu);
  EXPECT_EQ(pcr_bank_bits("sha384"), static_cast<uint32_t>(Tcg2_sha384));
  EXPECT_EQ(pcr_bank_bits("md5"), 0u);
}

} // namespace
