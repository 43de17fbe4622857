/*
 * Reads a whole ELF file into memory and keeps two tables from it: symbol values by name and
 * section bytes by name. The constructor does all the parsing in one pass over the section
 * headers, so the two lookups only search the maps and need no file. A file too short for what its
 * headers describe ends in a Pe::Error.
 */
#include "elf_symbols.h"

#include <elf.h>
#include <string.h>

#include <fstream>
#include <iterator>

#include "env/pe_image.h"

namespace
{

template <typename T> T read_at(std::vector<uint8_t> const& file, uint64_t offset)
{
  // Comparing what remains after `offset` avoids the wrap-around that offset + sizeof(T) could
  // have.
  if (offset > file.size() || file.size() - offset < sizeof(T))
    throw Pe::Error("the loader's ELF file is truncated");
  T value;
  // The offset need not be aligned for T, so the bytes are copied rather than read through a cast
  // pointer.
  memcpy(&value, file.data() + offset, sizeof(T));
  return value;
}

std::string string_at(std::vector<uint8_t> const& file, Elf64_Shdr const& table, uint64_t offset)
{
  std::string s;
  // An offset past the end of the file gives an empty string, and an unterminated one stops at the
  // end.
  for (uint64_t at = table.sh_offset + offset; at < file.size() && file[at]; ++at)
    s += static_cast<char>(file[at]);
  return s;
}

} // namespace

Elf_symbols::Elf_symbols(std::string const& path)
{
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw Pe::Error("cannot read " + path);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
  auto header = read_at<Elf64_Ehdr>(file, 0);
  if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
    throw Pe::Error(path + " is not a 64-bit ELF file");

  std::vector<Elf64_Shdr> sections;
  for (unsigned i = 0; i < header.e_shnum; ++i)
    sections.push_back(
        read_at<Elf64_Shdr>(file, header.e_shoff + uint64_t(i) * sizeof(Elf64_Shdr)));
  if (header.e_shstrndx >= sections.size())
    throw Pe::Error(path + " has no section names");
  Elf64_Shdr const& names = sections[header.e_shstrndx];

  for (Elf64_Shdr const& s : sections) {
    // Sections without bytes in the file, such as .bss, are not kept, so section() throws for
    // them.
    if (s.sh_type == SHT_PROGBITS) {
      if (s.sh_offset > file.size() || file.size() - s.sh_offset < s.sh_size)
        throw Pe::Error("the loader's ELF file is truncated");
      auto first = file.begin() + static_cast<long>(s.sh_offset);
      _sections[string_at(file, names, s.sh_name)] = {
          s.sh_addr, std::vector<uint8_t>(first, first + static_cast<long>(s.sh_size))};
    }
    if (s.sh_type != SHT_SYMTAB || s.sh_link >= sections.size())
      continue;
    for (uint64_t at = 0; at + sizeof(Elf64_Sym) <= s.sh_size; at += sizeof(Elf64_Sym)) {
      auto sym = read_at<Elf64_Sym>(file, s.sh_offset + at);
      // Of several symbols with one name, the last in the table wins.
      if (sym.st_shndx != SHN_UNDEF && sym.st_name)
        _symbols[string_at(file, sections[s.sh_link], sym.st_name)] = sym.st_value;
    }
  }
}

uint64_t Elf_symbols::address(std::string const& name) const
{
  auto it = _symbols.find(name);
  if (it == _symbols.end())
    throw Pe::Error("the loader's ELF file has no symbol " + name);
  return it->second;
}

Elf_symbols::Section const& Elf_symbols::section(std::string const& name) const
{
  auto it = _sections.find(name);
  if (it == _sections.end())
    throw Pe::Error("the loader's ELF file has no section " + name);
  return it->second;
}
