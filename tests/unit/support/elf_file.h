#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "elf/elf.h"
#include "modules/image_format.h"

// A program image read from a file, to be patched and placed as a boot module.
struct Elf_file {
  std::vector<uint8_t> bytes;

  static Elf_file read(std::string const& path);
  Elf64_header& header() { return *reinterpret_cast<Elf64_header*>(bytes.data()); }
  Elf64_program_header& ph(unsigned i);
  // Index of the n-th program header of `type`; throws when there is none.
  unsigned find(uint32_t type, unsigned n = 0);
};

// Copies `bytes` to `address` and returns the descriptor of a module there.
Module_desc place_module(std::vector<uint8_t> const& bytes, uint64_t address, char const* name,
                         uint8_t const* attrs = nullptr);
