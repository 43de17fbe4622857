#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "env/host_ram.h"
#include "memory/region.h"
#include "modules/boot_modules.h"
#include "modules/image_info.h"
#include "support/boot_set.h"
#include "support/console_capture.h"
#include "support/test_platform.h"

// RAM at [Ram_first, Ram_last], empty region lists with that RAM, a platform, a console
// that records the log, and the provider.
class Module_fixture : public ::testing::Test
{
protected:
  static constexpr uint64_t Ram_first = 0x48000000;
  static constexpr uint64_t Ram_last = 0x4bffffff;

  void SetUp() override
  {
    ASSERT_TRUE(ram.ok());
    plat = &platform;
    regions_list.init(regions_slots, Regions_slot_count, "regions");
    ram_list.init(ram_slots, Ram_slot_count, "RAM");
    ram_list.add(Region(Ram_first, Ram_last, nullptr, Region::Ram));
    reset_module_sorter();
  }

  void TearDown() override { plat = nullptr; }

  // Writes the set, runs init_modules_infos and forgets its log.
  void load(Test_boot_set const& set)
  {
    write_boot_set(set);
    init_modules_infos();
    console.take();
  }

  // Runs `body` to the reboot prompt with a key queued; returns the whole log.
  std::string fatal_log(std::function<void()> const& body)
  {
    console.port.queue_keys("x");
    Host_stop stop = run_until_stop(body);
    EXPECT_EQ(stop.reason, Host_stop::Reboot);
    return console.take();
  }

  Host_ram_mapping ram{Host_ram::Range{Ram_first, Ram_last}};
  Console_capture console;
  Test_platform platform;
  Boot_modules_image_mode provider;
};

constexpr char const Reboot_prompt[] = "\n\x1b[1mKey press reboots...\x1b[m\nRebooting.\n\n";
