#pragma once
// The C library facilities that differ between the board and the host build: formatted
// output that ends in the console's write primitive, number conversion that never touches
// thread-local storage, and the error number.
#include <stdarg.h>

namespace Libc
{

int printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int vprintf(const char* format, va_list args);

// Same semantics as the C standard's strtoul and strtol, written here because the
// firmware's TPIDR_EL0 makes the C library's thread-local errno unusable.
unsigned long strtoul(const char* text, char** end, int base);
long strtol(const char* text, char** end, int base);

// The C locale's white space, as isspace sees it.
inline bool is_white_space(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void set_error_number(int value);

} // namespace Libc
