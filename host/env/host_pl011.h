#pragma once
#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <string>

#include "env/host_mmio.h"
#include "env/host_transmitter.h"

// The PL011 of QEMU's virt board as the loader uses it: the data register and the flag
// register's BUSY, RXFE and TXFF. Received bytes come from a queue; the transmitter sends
// at once unless a test times it (TXFF while its 16-byte FIFO is full, BUSY until
// everything left) or limits how many bytes it takes.
class Host_pl011 : public Host_device
{
public:
  enum : uint64_t { Data = 0x000, Flags = 0x018 };
  enum : uint32_t { Busy = 1u << 3, Rxfe = 1u << 4, Txff = 1u << 5 };
  static constexpr uint64_t Default_base = 0x09000000;

  explicit Host_pl011(uint64_t base = Default_base);
  ~Host_pl011() override;
  Host_pl011(Host_pl011 const&) = delete;
  Host_pl011& operator=(Host_pl011 const&) = delete;

  uint64_t read(uint64_t offset, unsigned width) override;
  void write(uint64_t offset, unsigned width, uint64_t value) override;

  void queue_input(std::string const& bytes)
  {
    _input.insert(_input.end(), bytes.begin(), bytes.end());
  }
  // The transmit FIFO takes `bytes` more bytes, then TXFF stays set; negative means
  // unlimited.
  void limit_transmit(long bytes) { _tx_room = bytes; }
  // Each byte takes this many flag reads to leave the line; 0 sends at once.
  void time_transmit(unsigned reads_per_byte) { _tx.time(reads_per_byte); }
  // What reached the line, and what is still on its way.
  std::string const& line() const { return _tx.line; }
  size_t unsent() const { return _tx.unsent(); }
  // With the input queue empty, this many flag reads without a byte sent in between end
  // the run with Host_stop{Keys_exhausted}; 0 polls forever.
  void stop_when_idle(unsigned long polls) { _idle_limit = polls; }

  // Every byte written to the data register.
  std::string transmitted;
  unsigned long flag_reads = 0;
  // Called for each byte as it reaches the line.
  std::function<void(char)> on_transmit;

private:
  uint32_t flags() const;
  void count_idle_poll();

  long _tx_room = -1;
  Host_transmitter _tx{16};
  std::deque<char> _input;
  unsigned long _idle_limit = 0;
  unsigned long _idle_polls = 0;
};
