// reset_loader_state is what lets one process boot many times: each global the boot
// writes must be back at its start value afterwards, without a list of them to keep.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "boards/rcar3/platform_rcar3.h"
#include "boot/entry.h"
#include "boot/startup.h"
#include "bootimage.h"
#include "drivers/console.h"
#include "efi/efi_console.h"
#include "efi/efi_env.h"
#include "env/host_efi.h"
#include "env/host_load.h"
#include "env/host_prr.h"
#include "env/host_ram.h"
#include "env/host_reset.h"
#include "env/host_scif.h"
#include "env/pe_image.h"
#include "fixture_paths.h"
#include "handover/kernel_options.h"
#include "kernel_options_page.h"
#include "memory/region.h"
#include "modules/image_info.h"
#include "support/test_platform.h"

namespace
{

constexpr uint64_t Ram_first = 0x48000000;
constexpr uint64_t Ram_last = 0x4bffffff;
constexpr uint64_t Load_address = 0x4a000000;

// The R-Car board with one bank below AddressSanitizer's shadow memory.
class One_bank_rcar3 : public Platform_rcar3
{
  void setup_memory_map() override
  {
    ram_list.add(Region(Ram_first, Ram_last, ".ram", Region::Ram));
  }
};

std::vector<uint8_t> packed_fixture_set(std::string const& loader_cmdline)
{
  auto module = [](Bootimage::Role role, unsigned type, char const* name, char const* path) {
    Bootimage::Module_input m;
    m.role = role;
    m.type = type;
    m.name = m.cmdline = name;
    m.data = Bootimage::read_file(path);
    return m;
  };
  Bootimage::Pack_input input;
  input.loader = Bootimage::read_file(RCAR3_LOADER);
  input.loader_cmdline = loader_cmdline;
  input.modules = {module(Bootimage::Role::Kernel, 1, "kernel", FIXTURE_KERNEL),
                   module(Bootimage::Role::Pager0, 2, "pager0", FIXTURE_PAGER0),
                   module(Bootimage::Role::Roottask, 3, "roottask", FIXTURE_ROOTTASK)};
  return Bootimage::pack(input);
}

} // namespace

TEST(Loader_state, ABootLeavesGlobalsDirtyAndResetPutsThemBack)
{
  if (!std::filesystem::exists(RCAR3_LOADER))
    GTEST_SKIP() << "no EFI loader image at " << RCAR3_LOADER;
  Host_ram_mapping ram{Host_ram::Range{Ram_first, Ram_last}};
  ASSERT_TRUE(ram.ok());
  std::vector<uint8_t> file = packed_fixture_set("-noserial -modaddr 0x1000000");
  uint64_t size = Pe::read_layout(file).optional.size_of_image;
  host_load_image(file, Load_address);
  Host_firmware fw;
  fw.memory_map = Firmware_layout::Memory_map({{Ram_first, Ram_last}}, {},
                                              {Load_address, Load_address + size - 1});
  Host_scif scif;
  scif.on_transmit = [](char) {};
  Host_prr prr(0x00004f10);
  One_bank_rcar3 board;
  platform_list[0] = &board;

  Host_stop stop =
      run_until_stop([&] { efi_main(reinterpret_cast<EFI_HANDLE>(0x1000), fw.system_table()); });
  ASSERT_EQ(stop.reason, Host_stop::Kernel_call);

  // What the boot wrote, in each of the places it keeps state.
  EXPECT_EQ(plat, &board);
  EXPECT_NE(efi_env.system_table, nullptr);
  EXPECT_NE(mod_header, nullptr);
  EXPECT_NE(modinfo_end, 0u);
  EXPECT_NE(ram_list.begin(), ram_list.end());
  EXPECT_NE(regions_list.begin(), regions_list.end());
  EXPECT_NE(regions_slots[0].end(), Region().end());
  EXPECT_EQ(kernel_option_flags, Kernel_option_noserial);
  EXPECT_EQ(module_target_address, 0x49000000u);
  EXPECT_NE(kernel_cmdline, nullptr);
  // What this boot leaves alone: the image's own board object, which the test's board
  // stands in for, a key the EFI console kept, the platform's extra modules and the
  // console, which "-noserial" detached.
  set_console(&efi_console);
  platform_rcar3.kernel_type = EL_Support::Hyp;
  efi_console.pending = 0xd800;
  internal_modules.count = 1;

  reset_loader_state();

  EXPECT_EQ(plat, nullptr);
  EXPECT_EQ(platform_list[0], nullptr);
  EXPECT_EQ(current_console, nullptr);
  EXPECT_EQ(efi_console.pending, 0u);
  EXPECT_EQ(efi_env.system_table, nullptr);
  EXPECT_EQ(efi_env.rsdp, 0u);
  EXPECT_EQ(mod_header, nullptr);
  EXPECT_EQ(modinfo_end, 0u);
  EXPECT_EQ(ram_list.begin(), ram_list.end());
  EXPECT_EQ(regions_list.begin(), regions_list.end());
  EXPECT_EQ(regions_slots[0].begin(), Region().begin());
  EXPECT_EQ(regions_slots[0].end(), Region().end());
  EXPECT_EQ(kernel_option_flags, 0u);
  EXPECT_EQ(module_target_address, Default_module_target_address);
  EXPECT_EQ(internal_modules.first, nullptr);
  EXPECT_EQ(internal_modules.count, 0u);
  EXPECT_EQ(kernel_cmdline, nullptr);
  EXPECT_EQ(platform_rcar3.kernel_type, EL_Support::Unknown);
}
