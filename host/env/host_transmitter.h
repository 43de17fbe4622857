#pragma once
#include <stddef.h>

#include <deque>
#include <functional>
#include <string>

// The transmit side of a UART model: a FIFO in front of the shift register. The model's
// clock is the driver's status reads: a byte leaves the line `reads_per_byte` reads after
// it reached the shift register, and with no time set it leaves as it is taken. Bytes that
// have not left when the run stops (a reset, the kernel call) never reach the other end.
class Host_transmitter
{
public:
  explicit Host_transmitter(size_t fifo_bytes) : _fifo_bytes(fifo_bytes) {}

  void time(unsigned reads_per_byte) { _reads_per_byte = reads_per_byte; }
  void take(char c);
  // One status read of the device.
  void tick();

  bool fifo_full() const { return _pending.size() > _fifo_bytes; }
  bool idle() const { return _pending.empty(); }
  size_t unsent() const { return _pending.size(); }

  // Every byte that left, in order.
  std::string line;
  std::function<void(char)> on_sent;

private:
  void send_first();
  void send(char c);

  size_t _fifo_bytes;
  unsigned _reads_per_byte = 0;
  unsigned _reads_left = 0;
  // The first byte is the one in the shift register.
  std::deque<char> _pending;
};
