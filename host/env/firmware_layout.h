#pragma once
// Where a product's UEFI firmware keeps itself while the loader runs, and where it puts
// the loaded image: the one place both bootsim engines, their fake firmwares and the
// image tool's check take the firmware's memory from.
#include <stdint.h>

#include <string>
#include <vector>

#include "efi/efi.h"
#include "env/host_ram.h"

namespace Firmware_layout
{

// What a piece of firmware memory holds. A stub firmware that really runs code puts its
// code and tables in the Code piece and its stack at the top of the Stack piece. An
// Uncached piece is free memory the firmware cannot map write-back (a buffer it shares
// with a device that does not snoop the caches): listed as conventional memory without
// EFI_MEMORY_WB.
enum class Role { Code, Stack, Heap, Runtime, Tables, Uncached };

struct Piece {
  uint64_t first;
  uint64_t last; // inclusive
  EFI_MEMORY_TYPE type;
  Role role;
  // The memory attributes the map lists for the piece.
  uint64_t attribute = EFI_MEMORY_WB;
};

struct Layout {
  std::string name;
  std::vector<Piece> pieces;
  // The last byte of RAM of the board the layout was measured on; 0: the board's own.
  uint64_t ram_last = 0;

  Piece const* piece(Role role) const;
};

// The layouts by name: "u-boot" for rcar3 (U-Boot relocated below 0x80000000, the first
// bank's top), "u-boot-uncached" for rcar3 (the same with 16 MiB of free memory listed
// without the write-back attribute at 0x60000000), "edk2" and "u-boot" for qemu-virt (as measured
// on QEMU's virt board with 2 GiB of RAM), "edk2-1g" and "u-boot-1g" for qemu-virt with 1 GiB (the
// RAM then ends at 0x7fffffff, the loader's RAM window shared with the firmware), and "outside" on
// both (above every RAM bank, the firmware out of reach).
std::vector<std::string> names(std::string const& platform);
std::string default_name(std::string const& platform);

// A layout by name, or from a list of inclusive ranges "FIRST-LAST[,FIRST-LAST...]"; the
// highest range holds the firmware's code and stack. Throws std::invalid_argument with
// the reason for anything else.
Layout parse(std::string const& platform, std::string const& text);
// The layouts of a platform in words: "u-boot and outside".
std::string names_text(std::string const& platform);
// For a command line that names no platform: whether `text` is the layout of some
// platform, or ranges; throws std::invalid_argument naming every platform's layouts if not.
void check_any(std::string const& text);

// Where the firmware loads an image of `size` bytes whose sections are aligned to
// `alignment`: as a top-down page allocation does, at the highest aligned address where
// the image lies inside `bank` (the board's first RAM bank) and clear of the firmware.
// 0 when there is no such place.
uint64_t load_address(Layout const& layout, Host_ram::Range bank, uint64_t size,
                      uint64_t alignment);

// The memory map a firmware reports and keeps up to date as pages are allocated: the
// board's RAM as conventional memory except the firmware's pieces and the loaded image.
class Memory_map
{
public:
  struct Entry {
    uint64_t first;
    uint64_t last; // inclusive
    EFI_MEMORY_TYPE type;
    uint64_t attribute = EFI_MEMORY_WB;
  };

  Memory_map() = default;
  Memory_map(std::vector<Host_ram::Range> const& ram, Layout const& layout, Host_ram::Range image);

  std::vector<Entry> const& entries() const { return _entries; }
  // Gives [address, address + pages * 4 KiB) the memory type, as AllocateAddress does:
  // EFI_NOT_FOUND when the first page is not free, EFI_OUT_OF_RESOURCES when a later one
  // is not, EFI_INVALID_PARAMETER for an address off a page boundary. The pages keep
  // their attributes.
  EFI_STATUS allocate_address(uint64_t address, uint64_t pages, EFI_MEMORY_TYPE type);
  // Marks a range as the type with the attributes, whatever it held.
  void set(uint64_t first, uint64_t last, EFI_MEMORY_TYPE type, uint64_t attribute = EFI_MEMORY_WB);
  // Leaves a range out of the map, as firmware leaves out memory it does not know.
  void drop(uint64_t first, uint64_t last);
  bool is_free(uint64_t first, uint64_t last) const;
  // Changes with every allocation, as the map key does.
  uint64_t key() const { return _key; }

  // Descriptors as GetMemoryMap writes them, each `descriptor_size` bytes apart.
  std::vector<uint8_t> descriptors(uint64_t descriptor_size) const;
  static std::vector<uint8_t> descriptors(std::vector<Entry> const& entries,
                                          uint64_t descriptor_size);

private:
  void replace(uint64_t first, uint64_t last, Entry const* with);

  std::vector<Entry> _entries;
  uint64_t _key = 1;
};

// The descriptor size both fake firmwares report: larger than the record, as real
// firmware reports it, so that a reader stepping by the record's size goes wrong.
constexpr uint64_t Descriptor_size = 48;

} // namespace Firmware_layout
