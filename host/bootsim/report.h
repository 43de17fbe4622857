#pragma once
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

struct Boot_picture;
class Pcr_log;

// What the kernel receives at the kernel call, read from memory as the kernel would see it
// and written as JSON. The reader gives the bytes at a physical address, so the same code
// serves the host engine (direct memory) and an emulated one.
struct Report_input {
  std::function<std::vector<uint8_t>(uint64_t address, uint64_t size)> read;
  uint64_t kernel_entry;
  uint32_t first_node;
  uint32_t num_nodes;
  // The kernel's module file as packed, to find the kernel's pages, and the table's
  // records, to check each module's digest.
  std::vector<uint8_t> kernel_file;
  struct Region_entry {
    uint64_t begin, end; // inclusive
    unsigned type;       // a Region::Type value
    std::string name;    // the region's label
    unsigned sub_type;
  };
  std::vector<Region_entry> ram, regions;
  struct Table_module {
    uint64_t start, end;
    std::string md5, name;
    unsigned type;
  };
  std::vector<Table_module> table;
  uint64_t module_target = 0;                 // the loader's "-modaddr" target
  uint64_t loader_first = 0, loader_size = 0; // the image where the firmware put it
  std::string run;                            // how bootsim ran the image, for the map
  // What the firmware's TPM measured, where bootsim offered one.
  Pcr_log const* measurements = nullptr;
  // --skip-module-bytes: the bytes of every module that is no program were not loaded, so
  // their digests tell nothing.
  bool module_bytes_left_out = false;
};

// The report as JSON; with `picture`, also fills in what the memory map draws.
std::string make_report(Report_input const& in, Boot_picture* picture = nullptr);

// Every module whose bytes at the kernel call do not match the table's digest, as a line
// that names it. Modules that --skip-module-bytes left out and modules the loader gave back
// as free RAM (a program's file once the program is loaded, which "-presetmem=" fills) are
// not compared: the kernel does not receive their bytes.
std::vector<std::string> digest_mismatches(Report_input const& in);

// The region entries of a failed run, for the map of the failure.
void picture_lists(Report_input const& in, Boot_picture& picture);
// The modules of a failed run where the module table says they lie, each with whether its
// bytes there match its digest.
void picture_table_modules(Report_input const& in, Boot_picture& picture);
