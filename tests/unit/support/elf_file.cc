/*
 * Loads a program image into a byte vector and gives typed views into it, so headers can be
 * patched before place_module copies the bytes out. Resizing the vector invalidates those views.
 */
#include "support/elf_file.h"

#include <string.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

Elf_file Elf_file::read(std::string const& path)
{
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + path);
  Elf_file f;
  f.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return f;
}

Elf64_program_header& Elf_file::ph(unsigned i)
{
  return *reinterpret_cast<Elf64_program_header*>(bytes.data() + header().phoff +
                                                  i * header().phentsize);
}

unsigned Elf_file::find(uint32_t type, unsigned n)
{
  // n drops only on a matching type, so n = 1 skips the first match and returns the second.
  for (unsigned i = 0; i < header().phnum; ++i)
    if (ph(i).type == type && n-- == 0)
      return i;
  throw std::runtime_error("no such program header");
}

Module_desc place_module(std::vector<uint8_t> const& bytes, uint64_t address, char const* name,
                         uint8_t const* attrs)
{
  memcpy(reinterpret_cast<void*>(address), bytes.data(), bytes.size());
  // Name and attributes are stored as addresses, so both must outlive the descriptor.
  return Module_desc{address, address + bytes.size(), reinterpret_cast<uint64_t>(name),
                     reinterpret_cast<uint64_t>(attrs)};
}
