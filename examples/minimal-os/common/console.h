// Text output on QEMU virt's PL011, the port the loader describes in the kernel options
// record. The firmware has set the line up; writing the data register is all it takes.
#pragma once

#include <stddef.h>
#include <stdint.h>

class Console
{
public:
  explicit Console(uint64_t base) : _regs(reinterpret_cast<uint32_t volatile*>(base)) {}

  Console& operator<<(char const* text);
  Console& operator<<(uint64_t value); // in hexadecimal, with 0x
  void put(char c);
  void text(char const* text, size_t length);
  void decimal(uint64_t value);

private:
  uint32_t volatile* _regs;
};
