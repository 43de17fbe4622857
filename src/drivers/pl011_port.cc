#include "drivers/pl011_port.h"

#include "drivers/register_block.h"

bool Pl011_port::attach(Register_block const* regs)
{
  _regs = regs;
  return true;
}

int Pl011_port::char_ready()
{
  return !(_regs->read32(Flags) & Rx_fifo_empty);
}

int Pl011_port::read_char(bool blocking)
{
  while (!char_ready())
    if (!blocking)
      return -1;
  return _regs->read32(Data) & 0xff;
}

int Pl011_port::write(char const* bytes, uint64_t count, bool blocking)
{
  for (uint64_t i = 0; i < count; ++i) {
    // Without blocking, a full FIFO ends the write early and the result tells how many bytes went
    // out.
    while (_regs->read32(Flags) & Tx_fifo_full)
      if (!blocking)
        return static_cast<int>(i);
    _regs->write32(Data, static_cast<unsigned char>(bytes[i]));
  }
  return static_cast<int>(count);
}

// BUSY stays set until the last byte's stop bits have left the shift register; the
// transmit-FIFO-empty flag would already be set while that byte is still being sent.
void Pl011_port::drain()
{
  for (unsigned reads = 0; reads < Tx_wait_reads; ++reads)
    if (!(_regs->read32(Flags) & Busy))
      return;
}
