#pragma once
#include <stdint.h>

class Register_block;

// A console device: the firmware's text console or a serial port.
class Uart_port
{
public:
  struct Transfer_mode {
    uint32_t baud;
  };

  virtual bool attach(Register_block const* regs) = 0;
  virtual ~Uart_port() {}
  // Part of the console device interface; the loader never calls detach or configure.
  virtual void detach() = 0;
  virtual bool configure(Transfer_mode const& mode) = 0;
  // The next received character (0 or more), or -1 when none is available.
  virtual int read_char(bool blocking) = 0;
  virtual int char_ready() = 0;
  virtual int write(char const* bytes, uint64_t count, bool blocking) = 0;
  // Clears a receive error that stops the device from receiving. The console's key wait
  // calls it while nothing arrives, so that a receiver stopped before the wait (keys typed
  // ahead) receives the next key.
  virtual void clear_rx_error() = 0;
  // Part of the console device interface; the loader never calls it.
  virtual bool set_rx_interrupt(bool on) = 0;
  // Returns once every byte taken has left the line, or after a bounded wait. Bytes still in
  // a transmit FIFO when the board resets, or when the kernel takes the port over, are lost.
  virtual void drain() = 0;

  // Status reads a wait for the transmitter spends before it goes on regardless, so that a
  // wedged transmitter cannot stop the boot.
  static constexpr unsigned Tx_wait_reads = 3000001;

protected:
  Register_block const* _regs = nullptr;
};
