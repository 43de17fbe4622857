#pragma once
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

// A module table written straight into host RAM in the image tool's layout (attribute
// blocks behind the records, then the strings), so that the core reads it through
// init_modules_infos as it reads a packed image.
struct Test_module {
  std::string name;
  std::string cmdline;
  uint64_t flags = 0;
  uint64_t address = 0; // where the module's bytes lie
  std::vector<uint8_t> bytes;
  uint32_t size_override = 0; // a size without bytes, for modules never read
  std::vector<uint8_t> attrs; // the stored attribute block; empty: attr_offset 0
  std::string md5 = std::string(32, '0');
};

struct Test_boot_set {
  uint64_t load_address = 0; // the image info record lies here
  uint64_t header_offset = 0x1000;
  std::string loader_cmdline;
  std::vector<Test_module> modules;
};

// Writes the image info record as the tool leaves it (base 0), the table and the module
// bytes, and makes the record the loader's own. Returns the end of the table's strings.
uint64_t write_boot_set(Test_boot_set const& set);

// "ATTR", records with one-byte length fields, and the terminating zero byte.
std::vector<uint8_t> attr_block(std::vector<std::pair<std::string, std::string>> const& attrs);

std::vector<uint8_t> pattern_bytes(size_t size, unsigned seed);
// Pattern bytes behind the header fields the loader judges a program by: a 64-bit
// little-endian AArch64 ELF file as far as packing goes. `size` is at least 64.
std::vector<uint8_t> program_bytes(size_t size, unsigned seed);
