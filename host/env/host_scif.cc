/*
 * Models a serial port whose register offsets are scaled by a shift, and checks the width of each
 * access. A status read drives the model: it advances the transmitter, moves a waiting key into
 * the receive FIFO, and then composes the flags from that state. Data reads take from the FIFO
 * only, so a driver has to poll the status before a queued key becomes readable. Accesses can be
 * logged for tests, and long idle polling can end the run by an exception.
 */
#include "env/host_scif.h"

#include <stdexcept>

#include "env/host_stop.h"

namespace
{

unsigned register_width(uint64_t reg)
{
  switch (reg) {
  case Host_scif::Scscr:
  case Host_scif::Scfsr:
  case Host_scif::Sclsr:
    return 2;
  case Host_scif::Scftdr:
  case Host_scif::Scfrdr:
    return 1;
  default:
    return 0;
  }
}

} // namespace

Host_scif::Host_scif(uint64_t base, unsigned shift) : _base(base), _shift(shift)
{
  Host_mmio::map(base, (Sclsr + 4) << shift, this);
  _tx.on_sent = [this](char c) {
    if (on_transmit)
      on_transmit(c);
  };
}

Host_scif::~Host_scif()
{
  Host_mmio::unmap(this);
}

uint64_t Host_scif::decode(uint64_t offset, unsigned width) const
{
  // With a shift of 1, byte offset 0x20 is register 0x10; offset 0x21 also shifts down to 0x10 but
  // does not shift back to 0x21, so it is refused.
  uint64_t reg = offset >> _shift;
  unsigned reg_width = register_width(reg);
  if ((reg << _shift) != offset || reg_width == 0)
    throw std::logic_error("SCIF: no register at byte offset " + std::to_string(offset));
  if (reg_width != width)
    throw std::logic_error("SCIF: register " + std::to_string(reg) + " accessed with " +
                           std::to_string(width) + " bytes");
  return reg;
}

uint16_t Host_scif::status() const
{
  // Starts from the stored flags and adds those that follow from the FIFOs. Clearing a stored flag
  // therefore does not hide Dr while a byte still waits.
  uint16_t s = _scfsr;
  if (_tx_room != 0 && !_tx.fifo_full())
    s |= Tdfe;
  if (_tx_room != 0 && _tx.idle())
    s |= Tend;
  if (!_rx_fifo.empty())
    s |= _rx_fifo.front() == Line_break ? Brk : Dr;
  return s;
}

void Host_scif::receive()
{
  if (_rx_fifo.empty() && !_keys.empty() && receiving()) {
    _rx_fifo.push_back(_keys.front());
    _keys.pop_front();
  }
}

void Host_scif::record(bool write, uint64_t reg, uint64_t offset, unsigned width, uint64_t value)
{
  Access a{write, reg, offset, width, value, 1};
  // Only the newest entry is compared, so a write or a different value between two equal reads
  // keeps them apart.
  if (!write && !_accesses.empty() && _accesses.back().same_as(a)) {
    ++_accesses.back().count;
    return;
  }
  _accesses.push_back(a);
}

void Host_scif::count_idle_poll()
{
  // Keys held back by an overrun do not count as input, so a driver that never clears Orer still
  // reaches the idle limit.
  if (!_rx_fifo.empty() || (!_keys.empty() && receiving())) {
    _idle_polls = 0;
    return;
  }
  if (_idle_limit && ++_idle_polls >= _idle_limit)
    throw Host_stop{Host_stop::Keys_exhausted, _idle_polls};
}

uint64_t Host_scif::read(uint64_t offset, unsigned width)
{
  uint64_t reg = decode(offset, width);
  uint64_t value = 0;
  switch (reg) {
  case Scscr:
    value = _scscr;
    break;
  case Scfsr:
    _tx.tick();
    receive();
    value = status();
    break;
  case Sclsr:
    value = _sclsr;
    break;
  case Scfrdr:
    // A line break carries no byte: it stays at the front, and this read gives 0, until a status
    // write with Brk as 0 removes it.
    if (!_rx_fifo.empty() && _rx_fifo.front() != Line_break) {
      value = static_cast<uint64_t>(_rx_fifo.front());
      _rx_fifo.pop_front();
      _idle_polls = 0;
    }
    break;
  default:
    break;
  }
  if (_recording)
    record(false, reg, offset, width, value);
  // Runs after the record is made, so the read that ends the run is still in it.
  if (reg == Scfsr)
    count_idle_poll();
  return value;
}

void Host_scif::write(uint64_t offset, unsigned width, uint64_t value)
{
  uint64_t reg = decode(offset, width);
  if (_recording)
    record(true, reg, offset, width, value);
  switch (reg) {
  case Scscr:
    _scscr = static_cast<uint16_t>(value);
    break;
  case Scftdr:
    transmitted.push_back(static_cast<char>(value));
    // If the firmware left a clock selection of 2 and the driver now has 0, the line gets '?',
    // while `transmitted` keeps the byte as written.
    _tx.take((_scscr & Cke) == _line_clock ? static_cast<char>(value) : '?');
    if (_tx_room > 0)
      --_tx_room;
    _idle_polls = 0;
    break;
  case Scfsr:
    // The AND can only clear bits: stored 0x90 and a written 0xffef leave 0x80.
    _scfsr &= static_cast<uint16_t>(value);
    // The line break is over once the driver has acknowledged it.
    if (!(value & Brk) && !_rx_fifo.empty() && _rx_fifo.front() == Line_break)
      _rx_fifo.pop_front();
    break;
  case Sclsr:
    _sclsr &= static_cast<uint16_t>(value);
    break;
  default:
    break;
  }
}

void Host_scif::queue_input(std::string const& bytes)
{
  // The unsigned type keeps byte 0xff as 255; as a negative char it could equal Line_break.
  for (unsigned char c : bytes)
    _keys.push_back(c);
}

void Host_scif::queue_break()
{
  _keys.push_back(Line_break);
}

// The FIFO keeps what it holds; the byte that finds it full is lost, and so is everything
// after it while ORER stands.
void Host_scif::type_ahead(std::string const& bytes)
{
  for (unsigned char c : bytes) {
    if (receiving() && _rx_fifo.size() < Fifo_bytes)
      _rx_fifo.push_back(c);
    else
      _sclsr |= Orer;
  }
}

void Host_scif::require_record() const
{
  if (!_recording)
    throw std::logic_error("SCIF: no access record kept");
}

std::vector<Host_scif::Access> const& Host_scif::accesses() const
{
  require_record();
  return _accesses;
}

void Host_scif::clear_accesses()
{
  require_record();
  _accesses.clear();
}

uint64_t Host_scif::reads_of(uint64_t reg) const
{
  uint64_t n = 0;
  // Adds the counts, since one entry may stand for many folded reads.
  for (Access const& a : accesses())
    if (!a.write && a.reg == reg)
      n += a.count;
  return n;
}

std::vector<uint64_t> Host_scif::writes_to(uint64_t reg) const
{
  std::vector<uint64_t> values;
  for (Access const& a : accesses())
    if (a.write && a.reg == reg)
      values.push_back(a.value);
  return values;
}
