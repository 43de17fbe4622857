/*
 * Builds a small PE file in memory for tests and finds its bytes by load address. fake_loader
 * fills the header page first and then writes the headers over it, front to back, each placed by
 * the size of what precedes it. The info and identity records go into the data pages, so
 * data_pages must be at least 1. placed_byte reads the layout back from the headers to map an
 * address to a file byte.
 */
#include "support/fake_loader.h"

#include <string.h>

#include <stdexcept>

#include "env/pe_image.h"
#include "modules/image_format.h"

namespace
{

template <typename T> void put(std::vector<uint8_t>& file, size_t offset, T const& value)
{
  memcpy(file.data() + offset, &value, sizeof(T));
}

Pe::Section_header section(char const* name, uint32_t address, uint32_t size, uint32_t flags)
{
  Pe::Section_header s{};
  strncpy(s.name, name, sizeof(s.name));
  s.virtual_address = s.pointer_to_raw_data = address;
  s.virtual_size = s.size_of_raw_data = size;
  s.characteristics = flags;
  return s;
}

} // namespace

std::vector<uint8_t> fake_loader(unsigned data_pages)
{
  constexpr uint32_t Lfanew = 0x40, Directories = 6;
  // With two data pages the file is 0x4000 bytes and the image 0x5000: the last page is .bss,
  // which exists only in memory.
  uint32_t file_size = 0x2000 + 0x1000 * data_pages, image_size = file_size + 0x1000;
  std::vector<uint8_t> file(file_size, 0);
  for (size_t i = 0; i < 0x1000; i += 4)
    put<uint32_t>(file, i, 0xd503201f);
  put<uint16_t>(file, 0, Pe::Dos_magic);
  put<uint32_t>(file, Pe::Dos_lfanew_offset, Lfanew);
  put<uint32_t>(file, Lfanew, Pe::Signature);

  Pe::Coff_header coff{};
  coff.machine = Pe::Machine_arm64;
  coff.number_of_sections = 3;
  coff.size_of_optional_header = sizeof(Pe::Optional_header) + Directories * 8;
  coff.characteristics = 0x206;
  put(file, Lfanew + 4, coff);

  Pe::Optional_header opt{};
  opt.magic = Pe::Magic_pe32plus;
  opt.size_of_code = 0x1000;
  opt.size_of_initialized_data = 0x1000 * data_pages;
  opt.size_of_uninitialized_data = 0x1000;
  opt.address_of_entry_point = 0x1000;
  opt.base_of_code = 0x1000;
  opt.section_alignment = 0x1000;
  opt.file_alignment = 0x200;
  opt.size_of_image = image_size;
  opt.size_of_headers = 0x1000;
  opt.subsystem = 10;
  opt.number_of_rva_and_sizes = Directories;
  size_t opt_at = Lfanew + 4 + sizeof(coff);
  put(file, opt_at, opt);
  // The no-op fill still lies here; left in place it would read as directory entries.
  for (size_t i = 0; i < Directories * 8; ++i)
    file[opt_at + sizeof(opt) + i] = 0;

  size_t table = opt_at + coff.size_of_optional_header;
  put(file, table, section(".text", 0x1000, 0x1000, 0x60000020));
  put(file, table + 40, section(".data", 0x2000, 0x1000 * data_pages, 0xc0000040));
  Pe::Section_header bss = section(".bss", file_size, 0x1000, 0xc0000080);
  // section() gives a section file bytes at its own address, which this one has not.
  bss.pointer_to_raw_data = bss.size_of_raw_data = 0;
  put(file, table + 80, bss);

  for (size_t i = 0x1000; i < 0x2000; ++i)
    file[i] = static_cast<uint8_t>(i * 7);
  Image_info info{};
  memcpy(info.magic, IMAGE_INFO_MAGIC, sizeof(info.magic));
  put(file, Fake_loader_info_offset, info);
  Loader_identity id{};
  memcpy(id.magic, LOADER_IDENTITY_MAGIC, sizeof(LOADER_IDENTITY_MAGIC));
  id.version = 1;
  id.size = Loader_identity_v1_size;
  // For two data pages 0x5000 - 0x240 = 0x4dc0, inside .bss.
  id.data_end = image_size - Fake_loader_data_slack;
  put(file, Fake_loader_identity_offset, id);
  return file;
}

uint8_t* placed_byte(std::vector<uint8_t>& file, uint64_t address)
{
  Pe::Layout l = Pe::read_layout(file);
  // Only the part of a section that has bytes in the file matches; an address in the rest falls
  // through to the header test below.
  for (Pe::Section_header const& s : l.sections)
    if (address >= s.virtual_address && address - s.virtual_address < Pe::file_bytes_of(s))
      return file.data() + s.pointer_to_raw_data + (address - s.virtual_address);
  if (address < l.optional.size_of_headers && address < file.size())
    return file.data() + address;
  throw std::out_of_range("no file byte is placed at " + std::to_string(address));
}
