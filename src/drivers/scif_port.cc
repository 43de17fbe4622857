#include "drivers/scif_port.h"

#include "drivers/register_block.h"

bool Scif_port::attach(Register_block const* regs)
{
  _regs = regs;
  // The firmware computed the baud-rate divider for the clock it selected (internal or the
  // external SCIF clock), so the selection stays; the interrupt enables go, the loader polls.
  uint16_t const clock = _regs->read16(Scscr) & Scscr_cke;
  _regs->write16(Scscr, clock | Scscr_te | Scscr_re);
  return true;
}

void Scif_port::detach()
{
  _regs->write16(Scscr, 0);
}

// SCFSR flags are cleared by writing 0 to them after they were read as 1; bits written
// as 1 keep their state, so the value read goes back with only `flags` cleared.
void Scif_port::clear_status(uint16_t flags)
{
  _regs->write16(Scfsr, _regs->read16(Scfsr) & ~flags);
}

int Scif_port::char_ready()
{
  return _regs->read16(Scfsr) & (Scfsr_dr | Scfsr_rdf | Scfsr_brk);
}

int Scif_port::read_char(bool blocking)
{
  int status;
  while ((status = char_ready()) == 0)
    if (!blocking)
      return -1;
  // A break delivers no data byte; the FIFO is left alone.
  int c = -1;
  if (!(status & Scfsr_brk))
    c = _regs->read8(Scfrdr);
  clear_status(Scfsr_er | Scfsr_brk | Scfsr_rdf | Scfsr_dr);
  return c;
}

void Scif_port::wait_for_status(uint16_t flag)
{
  for (unsigned reads = 0; reads < Tx_wait_reads; ++reads)
    if (_regs->read16(Scfsr) & flag)
      return;
}

int Scif_port::write(char const* bytes, uint64_t count, bool blocking)
{
  if (count == 0)
    return 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (!blocking && !(_regs->read16(Scfsr) & Scfsr_tdfe))
      return static_cast<int>(i);
    wait_for_status(Scfsr_tdfe);
    _regs->write8(Scftdr, static_cast<uint8_t>(bytes[i]));
    clear_status(Scfsr_tdfe | Scfsr_tend);
  }
  return static_cast<int>(count);
}

void Scif_port::clear_rx_error()
{
  uint16_t status = _regs->read16(Sclsr);
  if (status & Sclsr_orer)
    _regs->write16(Sclsr, status & ~Sclsr_orer);
}

bool Scif_port::set_rx_interrupt(bool on)
{
  uint16_t control = _regs->read16(Scscr);
  _regs->write16(Scscr, on ? control | Scscr_rie : control & ~Scscr_rie);
  return true;
}

// TEND sets once the FIFO is empty and the last byte's stop bit has left the shift register.
void Scif_port::drain()
{
  wait_for_status(Scfsr_tend);
}
