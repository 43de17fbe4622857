// reset_loader_state is what lets one process boot many times: each global the boot
// writes must be back at its start value afterwards.
#include <gtest/gtest.h>

#include "boot/startup.h"
#include "drivers/console.h"
#include "efi/efi_console.h"
#include "efi/efi_env.h"
#include "env/host_reset.h"
#include "handover/kernel_options.h"
#include "memory/region.h"
#include "modules/image_info.h"
#include "modules/internal_modules.h"
#include "platform/platform_arm.h"
#include "support/capture_port.h"
#include "support/test_platform.h"

namespace
{

// Exists so that internal_modules has something to point at; the test never has its entry filled.
class Named_module : public Internal_module
{
  void fill_entry(vqutil_vqmod_entry*) override {}
};

} // namespace

TEST(Loader_state, ResetPutsEveryGlobalTheBootWritesBackToItsStartValue)
{
  Test_platform platform;
  Capture_port port;
  Region ram[2];
  Named_module node;
  plat = &platform;
  set_console(&port);
  // Each value set from here on differs from its start value, since a global that the reset forgot
  // would otherwise pass unnoticed.
  efi_console.pending = 0xd800;
  efi_env.rsdp = 0x1234;
  mod_header = reinterpret_cast<Modinfo_header*>(0x1000);
  modinfo_end = 0x2000;
  ram_list.init(ram, 2, "RAM");
  ram_list.add(Region(0x48000000, 0x4fffffff, ".ram", Region::Ram), false);
  // This list uses the global slots, unlike ram_list with its local array, so the reset has to
  // clear the slots as well as the list.
  regions_list.init(regions_slots, Regions_slot_count, "regions", ~0ull, ~0ull);
  regions_list.add(Region(0x48000000, 0x48000fff, ".test", Region::Kern), false);
  kernel_option_flags = 0x700004;
  module_target_address = 0x60000000;
  internal_modules = Internal_module_list{&node, 1};
  kernel_cmdline = "kernel -wait";

  reset_loader_state();

  EXPECT_EQ(plat, nullptr);
  EXPECT_EQ(current_console, nullptr);
  EXPECT_EQ(efi_console.pending, 0u);
  EXPECT_EQ(efi_env.rsdp, 0u);
  EXPECT_EQ(mod_header, nullptr);
  EXPECT_EQ(modinfo_end, 0u);
  EXPECT_EQ(ram_list.begin(), ram_list.end());
  EXPECT_EQ(regions_list.begin(), regions_list.end());
  // An empty list alone would not show that slot 0, which held the .test region, is back to a
  // default Region.
  EXPECT_EQ(regions_slots[0].begin(), Region().begin());
  EXPECT_EQ(regions_slots[0].end(), Region().end());
  EXPECT_EQ(kernel_option_flags, 0u);
  // The start value here is not zero, so clearing the variable would not be enough.
  EXPECT_EQ(module_target_address, 0x49100000u);
  EXPECT_EQ(internal_modules.first, nullptr);
  EXPECT_EQ(internal_modules.count, 0u);
  EXPECT_EQ(kernel_cmdline, nullptr);
}
