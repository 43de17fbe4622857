#pragma once
#include <stdint.h>

class Uart_port;

extern Uart_port* current_console;

void set_console(Uart_port* port);
// Part of the console interface; nothing in this loader asks for the device.
Uart_port* get_console();

// Polls the console until a character arrives; -1 at once when there is no console.
int console_getchar();

// Waits, bounded, until the console has sent everything it took; nothing without a console.
void console_drain();

namespace Console
{
// The output primitive under the C library's standard streams. Kept out of the global
// namespace so that it never meets the POSIX write of a host C library.
long write(int fd, void const* bytes, uint64_t count);
} // namespace Console
