#pragma once
#include <functional>
#include <string>

#include "support/capture_port.h"

// Makes a Capture_port the console for as long as it lives, and gives back what the loader
// printed with the console's "\r\n" turned into "\n" again.
class Console_capture
{
public:
  Console_capture();
  ~Console_capture();
  Console_capture(Console_capture const&) = delete;
  Console_capture& operator=(Console_capture const&) = delete;

  std::string text() const;
  // Text printed so far, which is then forgotten.
  std::string take();
  // Runs `f` with a key queued for the reboot prompt; true when it ended in the prompt and,
  // with no platform selected, in the processor's halt.
  bool ends_in_reboot_prompt(std::function<void()> const& f);

  Capture_port port;

private:
  Uart_port* _previous;
};
