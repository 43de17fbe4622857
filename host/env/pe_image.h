#pragma once
// The PE32+ layout of a UEFI application, as the firmware reads it when it loads the
// file and as the image tool rewrites it. Host code only.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Pe
{

constexpr uint16_t Dos_magic = 0x5a4d; // "MZ"
constexpr uint32_t Dos_lfanew_offset = 0x3c;
constexpr uint32_t Signature = 0x00004550; // "PE\0\0"
constexpr uint16_t Machine_arm64 = 0xaa64;
constexpr uint16_t Magic_pe32plus = 0x20b;
constexpr unsigned Certificate_directory = 4;

constexpr uint32_t Scn_initialized_data = 0x00000040;
constexpr uint32_t Scn_mem_execute = 0x20000000;
constexpr uint32_t Scn_mem_read = 0x40000000;
constexpr uint32_t Scn_mem_write = 0x80000000;

struct __attribute__((packed)) Coff_header {
  uint16_t machine;
  uint16_t number_of_sections;
  uint32_t time_date_stamp;
  uint32_t pointer_to_symbol_table;
  uint32_t number_of_symbols;
  uint16_t size_of_optional_header;
  uint16_t characteristics;
};

struct __attribute__((packed)) Optional_header {
  uint16_t magic;
  uint8_t major_linker_version;
  uint8_t minor_linker_version;
  uint32_t size_of_code;
  uint32_t size_of_initialized_data;
  uint32_t size_of_uninitialized_data;
  uint32_t address_of_entry_point;
  uint32_t base_of_code;
  uint64_t image_base;
  uint32_t section_alignment;
  uint32_t file_alignment;
  uint16_t os_version[2];
  uint16_t image_version[2];
  uint16_t subsystem_version[2];
  uint32_t win32_version_value;
  uint32_t size_of_image;
  uint32_t size_of_headers;
  uint32_t checksum;
  uint16_t subsystem;
  uint16_t dll_characteristics;
  uint64_t stack_reserve;
  uint64_t stack_commit;
  uint64_t heap_reserve;
  uint64_t heap_commit;
  uint32_t loader_flags;
  uint32_t number_of_rva_and_sizes;
};

struct __attribute__((packed)) Data_directory {
  uint32_t virtual_address;
  uint32_t size;
};

struct __attribute__((packed)) Section_header {
  char name[8];
  uint32_t virtual_size;
  uint32_t virtual_address;
  uint32_t size_of_raw_data;
  uint32_t pointer_to_raw_data;
  uint32_t pointer_to_relocations;
  uint32_t pointer_to_linenumbers;
  uint16_t number_of_relocations;
  uint16_t number_of_linenumbers;
  uint32_t characteristics;
};

static_assert(sizeof(Coff_header) == 20, "COFF header");
static_assert(sizeof(Optional_header) == 112, "PE32+ optional header without directories");
static_assert(offsetof(Optional_header, size_of_image) == 56, "SizeOfImage");
static_assert(offsetof(Optional_header, checksum) == 64, "CheckSum");
static_assert(sizeof(Section_header) == 40, "section header");

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Where the headers of a PE32+ AArch64 file lie; every offset is checked against the file.
struct Layout {
  size_t coff_offset;
  size_t optional_offset;
  size_t section_table_offset;
  Coff_header coff;
  Optional_header optional;
  std::vector<Section_header> sections;

  size_t directory_offset(unsigned index) const
  {
    return optional_offset + sizeof(Optional_header) + index * sizeof(Data_directory);
  }
};

template <typename T> T read_at(std::vector<uint8_t> const& file, size_t offset)
{
  if (offset > file.size() || file.size() - offset < sizeof(T))
    throw Error("not a PE32+ AArch64 image: truncated headers");
  T value;
  memcpy(&value, file.data() + offset, sizeof(T));
  return value;
}

inline Layout read_layout(std::vector<uint8_t> const& file)
{
  if (read_at<uint16_t>(file, 0) != Dos_magic)
    throw Error("not a PE32+ AArch64 image: no MZ header");
  Layout l;
  l.coff_offset = read_at<uint32_t>(file, Dos_lfanew_offset) + size_t(4);
  if (read_at<uint32_t>(file, l.coff_offset - 4) != Signature)
    throw Error("not a PE32+ AArch64 image: no PE signature");
  l.coff = read_at<Coff_header>(file, l.coff_offset);
  if (l.coff.machine != Machine_arm64)
    throw Error("not a PE32+ AArch64 image: machine is not AArch64");
  l.optional_offset = l.coff_offset + sizeof(Coff_header);
  l.optional = read_at<Optional_header>(file, l.optional_offset);
  if (l.optional.magic != Magic_pe32plus ||
      l.coff.size_of_optional_header < sizeof(Optional_header))
    throw Error("not a PE32+ AArch64 image: no PE32+ optional header");
  l.section_table_offset = l.optional_offset + l.coff.size_of_optional_header;
  // The data directories are read from the optional header: each counted must lie in it,
  // and it in the file.
  uint64_t room =
      (l.coff.size_of_optional_header - sizeof(Optional_header)) / sizeof(Data_directory);
  if (l.optional.number_of_rva_and_sizes > room)
    throw Error("not a PE32+ AArch64 image: the optional header counts " +
                std::to_string(l.optional.number_of_rva_and_sizes) +
                " data directories and has room for " + std::to_string(room));
  if (l.section_table_offset > file.size())
    throw Error("not a PE32+ AArch64 image: truncated headers");
  for (unsigned i = 0; i < l.coff.number_of_sections; ++i)
    l.sections.push_back(
        read_at<Section_header>(file, l.section_table_offset + i * sizeof(Section_header)));
  return l;
}

inline Data_directory directory(std::vector<uint8_t> const& file, Layout const& l, unsigned index)
{
  if (index >= l.optional.number_of_rva_and_sizes)
    return {0, 0};
  return read_at<Data_directory>(file, l.directory_offset(index));
}

// Refuses a layout whose sections the firmware could not place: each section's file
// bytes must lie in the file, and its memory inside SizeOfImage.
// The bytes of a section that come from the file; the rest of its extent is zeros.
inline uint64_t file_bytes_of(Section_header const& s)
{
  return std::min(s.size_of_raw_data, s.virtual_size ? s.virtual_size : s.size_of_raw_data);
}

// Where the file bytes of the headers and the sections end.
inline uint64_t file_data_end(Layout const& l)
{
  uint64_t end = l.optional.size_of_headers;
  for (Section_header const& s : l.sections)
    if (s.size_of_raw_data)
      end = std::max<uint64_t>(end, uint64_t(s.pointer_to_raw_data) + s.size_of_raw_data);
  return end;
}

inline void check_placement(Layout const& l, uint64_t file_size)
{
  if (l.optional.size_of_image == 0 || l.optional.size_of_image < l.optional.size_of_headers)
    throw Error("not a PE32+ AArch64 image: SizeOfImage does not cover the headers");
  for (Section_header const& s : l.sections) {
    uint64_t raw = file_bytes_of(s);
    if (uint64_t(s.pointer_to_raw_data) + raw > file_size ||
        uint64_t(s.virtual_address) + std::max<uint64_t>(raw, s.virtual_size) >
            l.optional.size_of_image)
      throw Error("section '" + std::string(s.name, strnlen(s.name, sizeof(s.name))) +
                  "' lies outside the " +
                  (uint64_t(s.pointer_to_raw_data) + raw > file_size ? "file" : "image"));
  }
}

// The file offset of the `size` bytes at `address` (size > 0) of the placed image where
// they all come from one section's file bytes, with no later section over them; most reads
// lie so. None for any other range, which read_placed assembles.
inline std::optional<uint64_t> placed_file_offset(Layout const& l, uint64_t address, uint64_t size)
{
  for (auto s = l.sections.rbegin(); s != l.sections.rend(); ++s) {
    uint64_t va = s->virtual_address, raw = file_bytes_of(*s);
    uint64_t extent = std::max<uint64_t>(raw, s->virtual_size);
    if (address + size <= va || address >= va + extent)
      continue;
    if (address >= va && address + size <= va + raw)
      return s->pointer_to_raw_data + (address - va);
    break;
  }
  return std::nullopt;
}

// The `size` bytes at `address` of the image as the firmware places it in memory: the
// headers and each section's file bytes at the section's virtual address (a later section
// over an earlier one), zeros up to SizeOfImage. `copy(file_offset, out, n)` supplies the
// file's bytes; the layout has passed check_placement.
template <typename Copy>
void read_placed(Layout const& l, uint64_t file_size, uint64_t address, uint8_t* out, uint64_t size,
                 Copy const& copy)
{
  // An empty read may come with no buffer at all.
  if (size == 0)
    return;
  if (std::optional<uint64_t> offset = placed_file_offset(l, address, size))
    return copy(*offset, out, size);
  auto raw = file_bytes_of;
  memset(out, 0, size);
  auto place = [&](uint64_t va, uint64_t file_offset, uint64_t length) {
    uint64_t begin = std::max(va, address), end = std::min(va + length, address + size);
    if (begin < end)
      copy(file_offset + (begin - va), out + (begin - address), end - begin);
  };
  place(0, 0,
        std::min<uint64_t>({l.optional.size_of_headers, file_size, l.optional.size_of_image}));
  for (Section_header const& s : l.sections)
    place(s.virtual_address, s.pointer_to_raw_data, raw(s));
}

// The whole image as the firmware places it in memory.
inline std::vector<uint8_t> memory_image(std::vector<uint8_t> const& file)
{
  Layout l = read_layout(file);
  check_placement(l, file.size());
  std::vector<uint8_t> image(l.optional.size_of_image);
  read_placed(
      l, file.size(), 0, image.data(), image.size(),
      [&](uint64_t offset, uint8_t* out, uint64_t n) { memcpy(out, file.data() + offset, n); });
  return image;
}

} // namespace Pe
