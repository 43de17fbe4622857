/*
 * Runs init_efi against a simulated firmware and checks the environment it records, the console it
 * installs and the text it emits. Text takes two routes: early messages land in the firmware's
 * printed string, while anything sent through the installed console lands in output. Both the
 * environment and the console are global, so each test ends by resetting them.
 */
#include "efi/efi_env.h"

#include <gtest/gtest.h>

#include <string>

#include "drivers/console.h"
#include "efi/efi_console.h"
#include "env/host_efi.h"
#include "libc/libc.h"

namespace
{

std::u16string const Start = u"EFI Vq::Bootstrap\n\r";
std::u16string const No_rsdp = u"No RSDP found in EFI system table\n\r";

class Init_efi : public ::testing::Test
{
protected:
  void TearDown() override
  {
    // Clears the globals while the firmware member still exists, so no later test sees pointers
    // into a destroyed one.
    efi_env = Efi_environment{};
    set_console(nullptr);
  }

  Host_firmware firmware;
  EFI_HANDLE const handle = reinterpret_cast<EFI_HANDLE>(0x1234);
  char acpi1 = 0, acpi2 = 0, other = 0;
};

TEST_F(Init_efi, FindsTheAcpiRootPointerPreferringVersion2)
{
  EFI_GUID const acpi20 = ACPI_20_TABLE_GUID;
  EFI_GUID const acpi10 = ACPI_TABLE_GUID;
  EFI_GUID const smbios = SMBIOS_TABLE_GUID;
  struct Case {
    char const* name;
    bool with_10, with_20;
    void* expected;
  };
  // With both tables present, 1.0 is added first, so a search stopping at the first ACPI entry
  // would yield &acpi1 and fail.
  for (Case c : {Case{"both, 1.0 listed first", true, true, &acpi2},
                 Case{"1.0 only", true, false, &acpi1}, Case{"2.0 only", false, true, &acpi2}}) {
    SCOPED_TRACE(c.name);
    Host_firmware fw;
    fw.add_configuration_table(smbios, &other);
    if (c.with_10)
      fw.add_configuration_table(acpi10, &acpi1);
    if (c.with_20)
      fw.add_configuration_table(acpi20, &acpi2);
    init_efi(handle, fw.system_table());
    EXPECT_EQ(efi_env.rsdp, reinterpret_cast<uint64_t>(c.expected));
    EXPECT_EQ(fw.printed, Start);
  }
}

TEST_F(Init_efi, WithoutAcpiTableTheMessageIsPrintedOnceAndTheBootGoesOn)
{
  // A stale value shows that a failed search overwrites the field with 0.
  efi_env.rsdp = 0xdead;
  init_efi(handle, firmware.system_table());
  EXPECT_EQ(efi_env.rsdp, 0u);
  EXPECT_EQ(firmware.printed, Start + No_rsdp);
  EXPECT_EQ(firmware.output, u"");
  EXPECT_EQ(get_console(), &efi_console);
}

TEST_F(Init_efi, StartMessageGoesThroughPrintThenTheAdapterBecomesTheConsole)
{
  init_efi(handle, firmware.system_table());
  EXPECT_EQ(firmware.initialize_lib_calls, 1u);
  EXPECT_EQ(efi_env.image_handle, handle);
  EXPECT_EQ(efi_env.system_table, firmware.system_table());
  EXPECT_EQ(firmware.printed.substr(0, Start.size()), Start);
  EXPECT_EQ(firmware.output, u"");
  EXPECT_EQ(get_console(), &efi_console);

  Libc::printf("later\n");
  EXPECT_EQ(firmware.output, u"later\r\n");
}

TEST_F(Init_efi, SwitchesTheWatchdogOffOnceAndWarnsOnTheConsoleWhenRefused)
{
  struct Case {
    EFI_STATUS status;
    UINTN seconds_after;
    std::u16string output;
  };
  // A refused call leaves the 300 seconds in place. The status shown is EFI_UNSUPPORTED, code 3
  // with the top error bit set. The warning is expected in output, so it must be issued after the
  // console is installed, unlike the RSDP message.
  for (Case c : {Case{EFI_SUCCESS, 0, u""},
                 Case{EFI_UNSUPPORTED, 300,
                      u"  WARNING: the firmware did not switch off its watchdog (status "
                      u"0x8000000000000003); it may reset the board while the kernel runs\r\n"}}) {
    SCOPED_TRACE(c.status);
    Host_firmware fw;
    fw.watchdog_status = c.status;
    init_efi(handle, fw.system_table());
    EXPECT_EQ(fw.watchdog_calls, 1u);
    EXPECT_EQ(fw.watchdog_seconds, c.seconds_after);
    EXPECT_EQ(fw.output, c.output);
    EXPECT_EQ(fw.printed, Start + No_rsdp);
  }
}

} // namespace
