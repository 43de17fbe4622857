/*
 * Models a serial port behind mapped registers: reads and writes arrive by offset, input is
 * drained from a queue, and sent bytes pass through the shared transmitter, which reports them
 * through its callback. Time advances only when the flag register is read, so a polling driver
 * moves its own output forward.
 */
#include "env/host_pl011.h"

#include <stdexcept>
#include <string>

#include "env/host_stop.h"

Host_pl011::Host_pl011(uint64_t base)
{
  Host_mmio::map(base, 0x1000, this);
  _tx.on_sent = [this](char c) {
    if (on_transmit)
      on_transmit(c);
  };
}

Host_pl011::~Host_pl011()
{
  Host_mmio::unmap(this);
}

uint32_t Host_pl011::flags() const
{
  uint32_t f = 0;
  if (_input.empty())
    f |= Rxfe;
  if (_tx_room == 0 || _tx.fifo_full())
    f |= Txff;
  if (_tx_room == 0 || !_tx.idle())
    f |= Busy;
  return f;
}

void Host_pl011::count_idle_poll()
{
  if (!_input.empty()) {
    _idle_polls = 0;
    return;
  }
  // With a limit of 3, the third idle read in a row throws, so that read returns no value.
  if (_idle_limit && ++_idle_polls >= _idle_limit)
    throw Host_stop{Host_stop::Keys_exhausted, _idle_polls};
}

uint64_t Host_pl011::read(uint64_t offset, unsigned width)
{
  if (width != 4)
    throw std::logic_error("PL011: " + std::to_string(width) + "-byte access");
  if (offset == Flags) {
    ++flag_reads;
    _tx.tick();
    uint32_t f = flags();
    count_idle_poll();
    return f;
  }
  if (offset != Data)
    throw std::logic_error("PL011: no register at offset " + std::to_string(offset));
  if (_input.empty())
    return 0;
  unsigned char c = static_cast<unsigned char>(_input.front());
  _input.pop_front();
  _idle_polls = 0;
  return c;
}

void Host_pl011::write(uint64_t offset, unsigned width, uint64_t value)
{
  if (width != 4 || offset != Data)
    throw std::logic_error("PL011: write to offset " + std::to_string(offset));
  char c = static_cast<char>(value & 0xff);
  transmitted.push_back(c);
  _tx.take(c);
  // Stops at 0, because a step to -1 would mean unlimited room.
  if (_tx_room > 0)
    --_tx_room;
  _idle_polls = 0;
}
