/*
 * Follows the loader's last steps after a fatal error: the message, the prompt, the wait for one
 * key, the reset, and a halt where no reset takes effect. These calls do not return, so each runs
 * inside run_until_stop, which reports why it ended. Console and platform are globals that the
 * fixture points at its own members before each test.
 */
#include "base/panic.h"

#include <gtest/gtest.h>

#include <string>

#include "drivers/console.h"
#include "support/capture_port.h"
#include "support/test_platform.h"

namespace
{

std::string const Prompt = "\r\n\x1b[1mKey press reboots...\x1b[m\r\n";
std::string const Rebooting = "Rebooting.\r\n\r\n";

class Panic : public ::testing::Test
{
protected:
  void SetUp() override
  {
    plat = &platform;
    set_console(&port);
    restart();
  }
  // The globals must let go of the fixture's members, which are destroyed right after this.
  void TearDown() override
  {
    plat = nullptr;
    set_console(nullptr);
  }

  // A fresh run: nothing written yet, one key waiting, no reset so far.
  void restart()
  {
    port.written.clear();
    port.keys.assign(1, 'k');
    platform.reboots = 0;
  }

  // Runs `body` to its end and checks that the one key was taken and the board reset.
  void expect_reboot(std::function<void()> const& body)
  {
    Host_stop stop = run_until_stop(body);
    EXPECT_EQ(stop.reason, Host_stop::Reboot);
    EXPECT_EQ(platform.reboots, 1u);
    EXPECT_TRUE(port.keys.empty());
  }

  Test_platform platform;
  Capture_port port;
};

// The message's own line end becomes CR LF, and panic adds another whether or not there was one,
// hence the empty line.
TEST_F(Panic, MessageWithItsOwnLineEndIsFollowedByAnEmptyLine)
{
  expect_reboot([] { panic("Bogus '-modaddr 0x%lx' parameter\n", 0xffffffffffffffffUL); });
  EXPECT_EQ(port.written,
            "Bogus '-modaddr 0xffffffffffffffff' parameter\r\n\r\n" + Prompt + Rebooting);
}

TEST_F(Panic, MessageWithoutLineEnd)
{
  expect_reboot([] { panic("No KIP found!"); });
  EXPECT_EQ(port.written, "No KIP found!\r\n" + Prompt + Rebooting);
}

TEST_F(Panic, AssertionReportsPathLineFunctionAndExpression)
{
  struct Case {
    char const* function;
    char const* shown;
  };
  for (Case c : {Case{"void startup(const char*)", "void startup(const char*)"},
                 Case{nullptr, "?function?"}}) {
    SCOPED_TRACE(c.shown);
    // Both runs share one port and platform; without this the second would find no key waiting and
    // would add to the first one's output and reset count.
    restart();
    expect_reboot([&] {
      assertion_failed("mbi->mods_count <= 128", "pkg/bootstrap/server/src/startup", 824,
                       c.function);
    });
    EXPECT_EQ(port.written, std::string("pkg/bootstrap/server/src/startup:824: ") + c.shown +
                                ": Assertion `mbi->mods_count <= 128' failed.\r\nAssertion\r\n" +
                                Prompt + Rebooting);
  }
}

TEST_F(Panic, LoaderExitShowsThePromptAlone)
{
  expect_reboot([] { loader_exit(); });
  EXPECT_EQ(port.written, Prompt + Rebooting);
}

// With no console there is nowhere to show a prompt or take a key from, so nothing is waited for.
TEST_F(Panic, WithoutConsoleTheBoardResetsAtOnce)
{
  set_console(nullptr);
  Host_stop stop = run_until_stop([] { panic("lost"); });
  EXPECT_EQ(stop.reason, Host_stop::Reboot);
  EXPECT_EQ(platform.reboots, 1u);
  EXPECT_EQ(port.written, "");
}

// The prompt and the reboot line do not depend on a platform; only the reset does, and a halt
// takes its place.
TEST_F(Panic, WithoutPlatformThePromptWaitsForTheKeyThenHalts)
{
  plat = nullptr;
  Host_stop stop = run_until_stop([] { panic("early"); });
  EXPECT_EQ(stop.reason, Host_stop::Halt);
  EXPECT_TRUE(port.keys.empty());
  EXPECT_EQ(port.written, "early\r\n" + Prompt + Rebooting);
}

TEST_F(Panic, PlatformResetThatReturnsEndsInAHalt)
{
  Test_platform returning(true, true);
  plat = &returning;
  Host_stop stop = run_until_stop([] { reboot_now(); });
  EXPECT_EQ(stop.reason, Host_stop::Halt);
  EXPECT_EQ(returning.reboots, 1u);
}

TEST_F(Panic, PromptWaitsForTheKeyBeforeRebooting)
{
  // Removes the key that the fixture put in, so the prompt has nothing to read.
  port.keys.clear();
  // The capture console gives up after its poll limit: the loader was still waiting.
  Host_stop stop = run_until_stop([] { reboot_prompt(); });
  EXPECT_EQ(stop.reason, Host_stop::Keys_exhausted);
  EXPECT_EQ(platform.reboots, 0u);
  EXPECT_EQ(port.written, Prompt);
}

} // namespace
