#pragma once
#include "drivers/uart_port.h"

// ARM PL011 UART, polled; the line settings stay as the firmware left them.
class Pl011_port : public Uart_port
{
public:
  bool attach(Register_block const* regs) override;
  void detach() override {}
  bool configure(Transfer_mode const&) override { return true; }
  int read_char(bool blocking) override;
  int char_ready() override;
  int write(char const* bytes, uint64_t count, bool blocking) override;
  void clear_rx_error() override {}
  bool set_rx_interrupt(bool) override { return false; }
  void drain() override;

  enum : uint64_t { Data = 0x000, Flags = 0x018 };
  enum : uint32_t { Busy = 1u << 3, Rx_fifo_empty = 1u << 4, Tx_fifo_full = 1u << 5 };
};
