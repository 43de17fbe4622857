/*
 * Swaps the console for a recording port and puts the former one back on destruction, so nested
 * captures must end in reverse order.
 */
#include "support/console_capture.h"

#include "drivers/console.h"
#include "env/host_stop.h"

Console_capture::Console_capture() : _previous(get_console())
{
  set_console(&port);
}

Console_capture::~Console_capture()
{
  set_console(_previous);
}

std::string Console_capture::text() const
{
  std::string out;
  // Only a carriage return directly before a line feed is dropped; a lone one stays.
  for (size_t i = 0; i < port.written.size(); ++i)
    if (port.written.compare(i, 2, "\r\n") != 0)
      out += port.written[i];
  return out;
}

std::string Console_capture::take()
{
  std::string out = text();
  port.written.clear();
  return out;
}

bool Console_capture::ends_in_reboot_prompt(std::function<void()> const& f)
{
  port.queue_keys("x");
  try {
    f();
  } catch (Host_stop const& stop) {
    // A key still queued means the halt came without the prompt reading it.
    return stop.reason == Host_stop::Halt && port.keys.empty();
  }
  return false;
}
