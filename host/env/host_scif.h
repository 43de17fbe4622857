#pragma once
#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "env/host_mmio.h"
#include "env/host_transmitter.h"

// The R-Car SCIF's registers as the loader uses them. Status flags follow the device:
// events set them, a write clears the flag bits written as 0 and leaves those written as
// 1. Keys (and line breaks) come from a queue, one into the receive FIFO whenever it is
// empty; keys typed ahead fill the 16-byte FIFO at once, and one more overruns it: SCLSR's
// ORER sets, and the receiver takes nothing until ORER is cleared. The transmitter sends at
// once unless a test times it (TDFE while its FIFO has room, TEND once everything left) or
// limits how many bytes it takes. A byte sent with another clock selection than the one the
// firmware set the line up for reaches the line as '?': the firmware's baud-rate divider is
// for its clock.
class Host_scif : public Host_device
{
public:
  enum : uint64_t { Scscr = 0x08, Scftdr = 0x0c, Scfsr = 0x10, Scfrdr = 0x14, Sclsr = 0x24 };
  enum : uint16_t {
    Dr = 1u << 0,
    Rdf = 1u << 1,
    Brk = 1u << 4,
    Tdfe = 1u << 5,
    Tend = 1u << 6,
    Er = 1u << 7,
    Orer = 1u << 0,
    Cke = 3u << 0,
  };
  static constexpr size_t Fifo_bytes = 16;
  static constexpr uint64_t Default_base = 0xe6e88000;

  // One register access; consecutive identical reads are folded into one entry.
  struct Access {
    bool write;
    uint64_t reg;         // register offset, before the shift
    uint64_t byte_offset; // distance of the address from the base
    unsigned width;
    uint64_t value;
    uint64_t count;
    bool same_as(Access const& o) const
    {
      return write == o.write && reg == o.reg && byte_offset == o.byte_offset && width == o.width &&
             value == o.value;
    }
    bool operator==(Access const& o) const { return same_as(o) && count == o.count; }
  };

  explicit Host_scif(uint64_t base = Default_base, unsigned shift = 0);
  ~Host_scif() override;
  Host_scif(Host_scif const&) = delete;
  Host_scif& operator=(Host_scif const&) = delete;

  uint64_t read(uint64_t offset, unsigned width) override;
  void write(uint64_t offset, unsigned width, uint64_t value) override;

  // Keys pressed one after another while the loader waits.
  void queue_input(std::string const& bytes);
  void queue_break();
  // Keys that arrived before the loader looked at the port.
  void type_ahead(std::string const& bytes);
  // Sets status flags as the line would (BRK, ER, RDF, DR, ...).
  void set_status(uint16_t flags) { _scfsr |= flags; }
  void set_line_status(uint16_t flags) { _sclsr |= flags; }
  // The transmit FIFO takes `bytes` more bytes, then TDFE and TEND stay clear; negative
  // means unlimited.
  void limit_transmit(long bytes) { _tx_room = bytes; }
  // Each byte takes this many SCFSR reads to leave the line; 0 sends at once.
  void time_transmit(unsigned reads_per_byte) { _tx.time(reads_per_byte); }
  // SCSCR as the firmware leaves it; its clock selection is the one the line runs on.
  void start_control(uint16_t value)
  {
    _scscr = value;
    _line_clock = value & Cke;
  }
  // Keeps `accesses` from here on. Only checks of the register protocol read the record, and
  // a boot makes some ten thousand accesses, so other users go without it.
  void keep_access_record() { _recording = true; }
  // With the input queue empty, this many SCFSR reads without a byte sent in between
  // end the run with Host_stop{Keys_exhausted}; 0 polls forever.
  void stop_when_idle(unsigned long polls) { _idle_limit = polls; }

  uint16_t scscr() const { return _scscr; }
  // What reached the line, and what is still on its way.
  std::string const& line() const { return _tx.line; }
  size_t unsent() const { return _tx.unsent(); }

  // Every byte written to SCFTDR.
  std::string transmitted;
  // Called for each byte as it reaches the line.
  std::function<void(char)> on_transmit;

  // Every register access since keep_access_record() or the last clear. These throw when
  // no record is kept, so that a check of the record cannot pass on an empty one.
  std::vector<Access> const& accesses() const;
  void clear_accesses();
  // How many reads of `reg` the record holds.
  uint64_t reads_of(uint64_t reg) const;
  std::vector<uint64_t> writes_to(uint64_t reg) const;

private:
  enum : int { Line_break = -1 };
  uint64_t decode(uint64_t offset, unsigned width) const;
  uint16_t status() const;
  void receive();
  bool receiving() const { return !(_sclsr & Orer); }
  void require_record() const;
  void record(bool write, uint64_t reg, uint64_t offset, unsigned width, uint64_t value);
  void count_idle_poll();

  uint64_t _base;
  unsigned _shift;
  uint16_t _scscr = 0;
  uint16_t _line_clock = 0;
  uint16_t _scfsr = 0;
  uint16_t _sclsr = 0;
  long _tx_room = -1;
  Host_transmitter _tx{Fifo_bytes};
  std::deque<int> _keys;
  std::deque<int> _rx_fifo;
  unsigned long _idle_limit = 0;
  unsigned long _idle_polls = 0;
  bool _recording = false;
  std::vector<Access> _accesses;
};
