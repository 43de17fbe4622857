// The host's C library layer: formatted output goes through the console's write
// primitive, exactly as on the board, so tests see the bytes the serial port would send.
#include <errno.h>
#include <stdio.h>

#include <vector>

#include "drivers/console.h"
#include "libc/libc.h"

namespace Libc
{

// Most lines fit the buffer on the stack and are formatted once; a longer text is
// formatted again into one of its size.
int vprintf(char const* format, va_list args)
{
  char line[256];
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(line, sizeof line, format, copy);
  va_end(copy);
  if (n <= 0)
    return n;
  if (static_cast<size_t>(n) < sizeof line) {
    Console::write(1, line, static_cast<uint64_t>(n));
    return n;
  }
  std::vector<char> text(static_cast<size_t>(n) + 1);
  vsnprintf(text.data(), text.size(), format, args);
  Console::write(1, text.data(), static_cast<uint64_t>(n));
  return n;
}

int printf(char const* format, ...)
{
  va_list args;
  va_start(args, format);
  int n = vprintf(format, args);
  va_end(args);
  return n;
}

void set_error_number(int value)
{
  errno = value;
}

} // namespace Libc
