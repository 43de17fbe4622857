/*
 * Holds the one current console and routes the loader's key input and text output through it. With
 * no console set, output is discarded but reported as written, and input returns -1.
 */
#include "drivers/console.h"

#include "drivers/uart_port.h"
#include "libc/libc.h"
#include "libc/loader_state.h"

Uart_port* current_console;
LOADER_STATE(current_console);

void set_console(Uart_port* port)
{
  current_console = port;
}

Uart_port* get_console()
{
  return current_console;
}

int console_getchar()
{
  if (!current_console)
    return -1;
  int c;
  // A receiver stopped by an overrun (keys typed ahead of the wait) would never deliver
  // the next key.
  while ((c = current_console->read_char(false)) == -1)
    current_console->clear_rx_error();
  return c;
}

void console_drain()
{
  if (current_console)
    current_console->drain();
}

namespace Console
{

long write(int fd, void const* bytes, uint64_t count)
{
  Uart_port* port = current_console;
  if (!port)
    return static_cast<long>(count);
  // Checked after the console: without one, even a bad descriptor reports success.
  if (fd != 1 && fd != 2) {
    Libc::set_error_number(9);
    return -1;
  }
  char const* p = static_cast<char const*>(bytes);
  for (uint64_t i = 0; i < count; ++i) {
    // Serial terminals need a carriage return too. It is not counted: "a\n" sends three bytes and
    // returns 2.
    if (p[i] == '\n')
      port->write("\r", 1, true);
    port->write(p + i, 1, true);
  }
  return static_cast<long>(count);
}

} // namespace Console
