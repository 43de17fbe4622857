// The stub firmware on the emulated processor: a few instructions call firmware
// functions through the system table the way gnu-efi does, and the answers and the
// harness errors are checked.
#include <stddef.h>

#include <gtest/gtest.h>

#include "efi/efi.h"
#include "emulated_machine.h"
#include "stub_firmware.h"

namespace
{

constexpr uint64_t Program = 0x48000000;
constexpr uint64_t Key_buffer = 0x48001000;

uint32_t ldr(unsigned rt, unsigned rn, size_t offset)
{
  return 0xf9400000 | static_cast<uint32_t>(offset / 8) << 10 | rn << 5 | rt;
}
constexpr uint32_t Blr_x3 = 0xd63f0060;
constexpr uint32_t Mov_x1_x20 = 0xaa1403e1;

// RAM for the program, mapped before the firmware takes its own memory.
struct Machine_with_ram {
  Machine_with_ram() { machine.map_ram({{Program, Program + 0xffff}}); }
  Emulated_machine machine;
};

class Stub_firmware_test : public ::testing::Test, protected Machine_with_ram
{
protected:
  Stub_firmware_test() : firmware(machine, setup)
  {
    uc_hook hook;
    uc_hook_add(machine.engine(), &hook, UC_HOOK_INTR, reinterpret_cast<void*>(serve), this, 1, 0);
  }

  // The firmware's functions are breakpoints; any other exception ends the run.
  static void serve(uc_engine*, uint32_t, void* user)
  {
    auto* t = static_cast<Stub_firmware_test*>(user);
    uint64_t pc = t->machine.reg(UC_ARM64_REG_PC);
    if (!t->firmware.serve(pc))
      t->machine.stop(Emulated_machine::Stop::Crash, pc, "not a firmware function");
  }

  // Runs the words from Program at EL1 until the instruction behind them.
  Emulated_machine::Stop run(std::vector<uint32_t> const& words)
  {
    machine.write(Program, words.data(), 4 * words.size());
    machine.prepare_start(firmware.page_table(), firmware.start_code(), 1, Program,
                          firmware.stack_top(), firmware.image_handle(), firmware.system_table());
    machine.set_reg(UC_ARM64_REG_X20, Key_buffer);
    return machine.run({Program + 4 * words.size()}, 10);
  }

  Stub_firmware::Setup setup{Program,
                             0x10000,
                             "2",
                             Firmware_layout::parse("rcar3", "outside"),
                             {{Program, Program + 0xffff}}};
  Stub_firmware firmware;
};

TEST_F(Stub_firmware_test, unserved_function_answers_unsupported_and_counts_as_harness_error)
{
  Emulated_machine::Stop stop = run({ldr(2, 1, offsetof(EFI_SYSTEM_TABLE, BootServices)),
                                     ldr(3, 2, offsetof(EFI_BOOT_SERVICES, Stall)), Blr_x3});

  ASSERT_EQ(stop.kind, Emulated_machine::Stop::Exit_reached) << stop.message;
  EXPECT_EQ(machine.reg(UC_ARM64_REG_X0), EFI_UNSUPPORTED);
  EXPECT_EQ(firmware.harness_errors, 1u);
}

TEST_F(Stub_firmware_test, read_key_stroke_hands_out_queued_keys_then_reports_not_ready)
{
  firmware.queue_keys("k");
  std::vector<uint32_t> read_key = {ldr(0, 1, offsetof(EFI_SYSTEM_TABLE, ConIn)),
                                    ldr(3, 0, offsetof(SIMPLE_INPUT_INTERFACE, ReadKeyStroke)),
                                    Mov_x1_x20, Blr_x3};

  ASSERT_EQ(run(read_key).kind, Emulated_machine::Stop::Exit_reached);
  EXPECT_EQ(machine.reg(UC_ARM64_REG_X0), EFI_SUCCESS);
  std::vector<uint8_t> key = machine.read(Key_buffer, sizeof(EFI_INPUT_KEY));
  EXPECT_EQ(key[offsetof(EFI_INPUT_KEY, UnicodeChar)], 'k');

  machine.set_reg(UC_ARM64_REG_PC, Program);
  machine.set_reg(UC_ARM64_REG_X1, firmware.system_table());
  ASSERT_EQ(machine.run({Program + 4 * read_key.size()}, 10).kind,
            Emulated_machine::Stop::Exit_reached);
  EXPECT_EQ(machine.reg(UC_ARM64_REG_X0), EFI_NOT_READY);
  EXPECT_EQ(firmware.harness_errors, 0u);
}

} // namespace
