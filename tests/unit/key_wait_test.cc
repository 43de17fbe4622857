/*
 * Queues keys on a captured port, runs wait_for_key and checks both the printed text and the keys
 * left over, so taking one key too many fails as surely as taking none.
 */
#include <gtest/gtest.h>

#include <string>

#include "boot/startup.h"
#include "drivers/console.h"
#include "support/capture_port.h"

namespace
{

constexpr char const* Waiting = "\nVq Bootstrapper is waiting for key input to continue...\n";

struct Wait_case {
  char const* what;
  bool attached;
  std::string keys;
  std::string printed;
  std::string left;
};

TEST(Key_wait, TakesOneKeyOfAnyValueAndGoesOn)
{
  std::string const going_on = crlf(std::string(Waiting) + "    ...going on.\n");
  // Without a console the wait ends at once and what it prints is dropped.
  for (Wait_case const& c : {
           // Two keys are queued and only k may be consumed; x must stay behind.
           Wait_case{"a key", true, "kx", going_on, "x"},
           Wait_case{"a NUL key", true, std::string(1, '\0'), going_on, ""},
           Wait_case{"the byte 0xff", true, "\xff", going_on, ""},
           Wait_case{"no console", false, "k", "", "k"},
       }) {
    SCOPED_TRACE(c.what);
    Capture_port port;
    port.queue_keys(c.keys);
    set_console(c.attached ? &port : nullptr);
    wait_for_key();
    // The port ends with this pass of the loop, so the console must let go of it first.
    set_console(nullptr);
    EXPECT_EQ(port.written, c.printed);
    EXPECT_EQ(std::string(port.keys.begin(), port.keys.end()), c.left);
  }
}

} // namespace
