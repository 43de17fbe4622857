#pragma once
#include <stdint.h>

#include <string>
#include <vector>

class Emulated_machine;
class Mapped_image;
struct Loader_symbols;
class Pcr_log;

// What the kernel receives, read from the emulated machine's memory at the kernel call:
// the loader's lists and module table are found at the addresses its identity record (or
// its linked ELF file) gives.
struct Emulated_report_source {
  Emulated_machine& machine;
  Loader_symbols const& symbols;
  uint64_t load_address;
  Mapped_image const& image; // the image the firmware loaded
  uint32_t first_node;
  uint32_t num_nodes;
  Pcr_log const* measurements; // where the stub firmware offered a TPM
  bool module_bytes_left_out;  // --skip-module-bytes
};

// Where the report and the memory map go (an empty path leaves one out), and how the run
// is described on the map.
struct Emulated_outputs {
  std::string report, map, run;
};

// Writes the report and the map; false, said on standard error, when a file cannot be
// written. Throws
// std::runtime_error when the loader's memory does not hold what the report needs.
bool write_emulated_report(Emulated_report_source const& source, uint64_t kernel_entry,
                           Emulated_outputs const& outputs);

// The modules whose bytes at the kernel call do not match their digests (digest_mismatches).
std::vector<std::string> emulated_digest_mismatches(Emulated_report_source const& source);

// The map of a boot that ended before the kernel, with the failure its serial log shows;
// false, said on standard error, when it cannot be written.
bool write_emulated_failure_map(Emulated_report_source const& source, std::string const& log,
                                Emulated_outputs const& outputs, bool waiting);
