#pragma once
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

// The symbols and sections of the loader's linked ELF file, which the PE file made from it
// no longer carries. Addresses are link addresses: the image's offsets from its load
// address.
class Elf_symbols
{
public:
  // Throws Pe::Error when the file cannot be read or is not a 64-bit ELF file.
  explicit Elf_symbols(std::string const& path);

  // The link address of a symbol; throws Pe::Error naming it when the file has none.
  uint64_t address(std::string const& name) const;

  struct Section {
    uint64_t address;
    std::vector<uint8_t> bytes;
  };
  // The file's bytes of a section that has them; throws Pe::Error when there is none.
  Section const& section(std::string const& name) const;

private:
  std::map<std::string, uint64_t> _symbols;
  std::map<std::string, Section> _sections;
};
