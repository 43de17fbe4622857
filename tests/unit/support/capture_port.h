#pragma once
#include <deque>
#include <string>

#include "drivers/uart_port.h"

// A console device for tests: keeps every byte written to it and hands out queued keys.
// Polling it with no key left ends the test's run of the loader with
// Host_stop{Keys_exhausted} instead of spinning forever.
class Capture_port : public Uart_port
{
public:
  bool attach(Register_block const* regs) override;
  void detach() override {}
  bool configure(Transfer_mode const&) override { return true; }
  int read_char(bool blocking) override;
  int char_ready() override { return !keys.empty(); }
  int write(char const* bytes, uint64_t count, bool blocking) override;
  void clear_rx_error() override {}
  bool set_rx_interrupt(bool) override { return false; }
  // Everything written is kept at once: nothing to wait for.
  void drain() override {}

  void queue_keys(std::string const& text) { keys.insert(keys.end(), text.begin(), text.end()); }

  std::string written;
  // Calls of write, so a test can tell per-byte hand-over from a bulk one.
  unsigned write_calls = 0;
  unsigned nonblocking_writes = 0;
  std::deque<char> keys;
  unsigned polls_when_empty = 0;
  static constexpr unsigned Poll_limit = 1000;
};

// Text as the console sends it: a carriage return before every line feed.
std::string crlf(std::string text);
