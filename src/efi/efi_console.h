#pragma once
#include <stdint.h>

#include "drivers/uart_port.h"

// The firmware's text console as a console device, until the platform's serial port
// takes over.
class Efi_console : public Uart_port
{
public:
  bool attach(Register_block const*) override { return true; }
  void detach() override {}
  bool configure(Transfer_mode const&) override { return true; }
  int read_char(bool blocking) override;
  int char_ready() override;
  int write(char const* bytes, uint64_t count, bool blocking) override;
  void clear_rx_error() override {}
  bool set_rx_interrupt(bool) override { return false; }
  // The firmware owns the device behind its console and finishes its own output.
  void drain() override {}

  uint16_t pending = 0;
};

extern Efi_console efi_console;
