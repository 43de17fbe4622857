// The board's C library layer on top of picolibc: standard output ends in the console's
// write primitive, the error number is a plain global (picolibc keeps errno in
// thread-local storage, and the firmware owns TPIDR_EL0), and the C++ runtime hooks that
// freestanding code still needs.
#include <stddef.h>
#include <stdio.h>

#include "drivers/console.h"
#include "libc/libc.h"

namespace
{

int put(char c, FILE*)
{
  Console::write(1, &c, 1);
  return static_cast<unsigned char>(c);
}

FILE console_stream = {0, __SWR, put, nullptr, nullptr};

int loader_error_number;

// Exit-time registrations are kept but never run: the loader leaves only by rebooting.
struct Exit_registration {
  void (*function)(void*);
  void* argument;
};
Exit_registration exit_registrations[32];
unsigned exit_registration_count;

} // namespace

// picolibc declares the standard streams outside its extern "C" block; global variables
// carry unmangled names either way.
FILE* const stdin = &console_stream;
FILE* const stdout = &console_stream;
FILE* const stderr = &console_stream;

extern "C" {
void* __dso_handle = &__dso_handle;

int __cxa_atexit(void (*function)(void*), void* argument, void*)
{
  if (exit_registration_count < sizeof(exit_registrations) / sizeof(exit_registrations[0]))
    exit_registrations[exit_registration_count++] = {function, argument};
  return 0;
}

int atexit(void (*)(void))
{
  return 0;
}

void __cxa_pure_virtual()
{
  for (;;)
    ;
}
}

// Destructors of objects that are never deleted still reference these.
void operator delete(void*) noexcept {}
void operator delete(void*, size_t) noexcept {}

namespace Libc
{

int vprintf(char const* format, va_list args)
{
  return ::vfprintf(stdout, format, args);
}

int printf(char const* format, ...)
{
  va_list args;
  va_start(args, format);
  int n = ::vfprintf(stdout, format, args);
  va_end(args);
  return n;
}

void set_error_number(int value)
{
  loader_error_number = value;
}

} // namespace Libc
