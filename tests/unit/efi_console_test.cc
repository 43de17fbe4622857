/*
 * Drives the EFI console adapter against a simulated firmware that records output and serves
 * queued keys. The fixture points the global efi_env at that firmware before each test and resets
 * it afterwards. Reads go through the console's pending slot, which holds a key that char_ready
 * has fetched but read_char has not yet handed out.
 */
#include "efi/efi_console.h"

#include <gtest/gtest.h>

#include "efi/efi_env.h"
#include "env/host_efi.h"

namespace
{

class Efi_console_adapter : public ::testing::Test
{
protected:
  void SetUp() override
  {
    efi_env.system_table = firmware.system_table();
    efi_console.pending = 0;
  }
  void TearDown() override
  {
    efi_env = Efi_environment{};
    efi_console.pending = 0;
  }

  Host_firmware firmware;
};

TEST_F(Efi_console_adapter, BytesReachTheFirmwareAsUcs2WithoutSignExtension)
{
  // Where char is signed, plain widening would turn '\xe9' into 0xffe9; the expected 0x00e9 shows
  // that bytes are zero-extended.
  char const bytes[] = {'A', '\xe9', '\x80', '\xff', '\n'};
  EXPECT_EQ(efi_console.write(bytes, sizeof(bytes), false), 5);
  EXPECT_EQ(firmware.output, (std::u16string{u'A', 0x00e9, 0x0080, 0x00ff, u'\n'}));
}

// As the loader starts: no key has been read, so none is waiting.
TEST_F(Efi_console_adapter, ANewConsoleHasNoKeyWaiting)
{
  Efi_console fresh;
  EXPECT_EQ(fresh.char_ready(), 0);
  EXPECT_EQ(fresh.read_char(false), -1);
}

TEST_F(Efi_console_adapter, KeysWithoutCharacterAreSkipped)
{
  firmware.queue_key(0, 0x01); // cursor up
  firmware.queue_key(0, 0x0b); // F1
  firmware.queue_key(u'x');
  firmware.queue_key(0x20ac);
  EXPECT_EQ(efi_console.read_char(false), 'x');
  EXPECT_EQ(efi_console.read_char(false), 0x20ac);
  EXPECT_EQ(efi_console.read_char(false), -1);
}

TEST_F(Efi_console_adapter, NoKeyLeavesNothingPending)
{
  firmware.queue_key(0, 0x17); // escape without character
  EXPECT_EQ(efi_console.char_ready(), 0);
  EXPECT_EQ(efi_console.pending, 0);
  // The first read takes the escape key, the second finds the queue empty.
  EXPECT_EQ(firmware.read_key_calls, 2u);
}

TEST_F(Efi_console_adapter, AKeySeenByCharReadyIsHandedOutOnce)
{
  firmware.queue_key(u'a');
  EXPECT_EQ(efi_console.char_ready(), 1);
  EXPECT_EQ(efi_console.char_ready(), 1);
  EXPECT_EQ(firmware.read_key_calls, 1u);
  EXPECT_EQ(efi_console.read_char(true), 'a');
  EXPECT_EQ(efi_console.char_ready(), 0);
}

} // namespace
