#pragma once
#include "drivers/uart_port.h"

// Renesas SCIF, polled. Baud rate, frame format and FIFO thresholds stay as the firmware
// programmed them; the driver only switches transmitter and receiver on and moves bytes.
class Scif_port : public Uart_port
{
public:
  bool attach(Register_block const* regs) override;
  void detach() override;
  bool configure(Transfer_mode const&) override { return true; }
  int read_char(bool blocking) override;
  int char_ready() override;
  int write(char const* bytes, uint64_t count, bool blocking) override;
  void clear_rx_error() override;
  bool set_rx_interrupt(bool on) override;
  void drain() override;

  enum : uint64_t { Scscr = 0x08, Scftdr = 0x0c, Scfsr = 0x10, Scfrdr = 0x14, Sclsr = 0x24 };

  enum : uint16_t {
    Scscr_cke = 3u << 0,
    Scscr_re = 1u << 4,
    Scscr_te = 1u << 5,
    Scscr_rie = 1u << 6,

    Scfsr_dr = 1u << 0,
    Scfsr_rdf = 1u << 1,
    Scfsr_brk = 1u << 4,
    Scfsr_tdfe = 1u << 5,
    Scfsr_tend = 1u << 6,
    Scfsr_er = 1u << 7,

    Sclsr_orer = 1u << 0,
  };

private:
  void clear_status(uint16_t flags);
  void wait_for_status(uint16_t flag);
};
