#pragma once
// Where everything went: what the memory map of a run draws, gathered from the loader's
// lists and from what the kernel receives (or, after a failure, from the lists as the
// loader left them and the request it could not meet).
#include <stdint.h>

#include <string>
#include <vector>

struct Boot_picture {
  struct Region {
    uint64_t first, last; // inclusive, as in the loader's lists
    unsigned type;        // a Region::Type value
    unsigned sub_type;
    std::string label; // the region's own name (".mbi_rt", a module's name)
  };
  struct Module {
    uint64_t first, size;
    unsigned type;
    std::string name;
    bool digest_ok;
    bool bytes_left_out = false; // not loaded (--skip-module-bytes): no digest verdict
  };
  // One address the map marks: an entry, a kernel page, the module target.
  struct Mark {
    uint64_t address, size; // size 0: a point
    std::string label;
  };
  // A request for memory that the loader could not meet.
  struct Request {
    uint64_t size = 0;  // 0: unknown
    uint64_t above = 0; // lowest acceptable address
    uint64_t first = 0; // a fixed place instead, when `fixed`
    bool fixed = false;
    std::string text; // the loader's words
  };

  std::string title;
  std::string run; // the board and the placement, under the title
  std::vector<Region> ram, regions;
  uint64_t loader_first = 0, loader_size = 0; // where the firmware put the image
  bool has_module_target = false;
  uint64_t module_target = 0;
  std::vector<Module> modules;
  std::vector<Mark> marks;
  bool failed = false;
  std::vector<std::string> failure_message;
  std::vector<Request> requests;
};

// Type names as the loader prints them, without the padding.
std::string region_type_name(unsigned type);

// The picture as SVG, and its text twin: an address-sorted table with the gaps.
std::string map_svg(Boot_picture const& picture);
std::string map_text(Boot_picture const& picture);

// Reads the loader's failure from its serial log: the lines after its last progress line
// and, where it names one, the request that failed. `waiting`: the run ended because the
// loader waits for a key that the key input does not give.
void read_failure(std::string const& log, Boot_picture& picture, bool waiting = false);

// Writes the picture to `path` ("-" for the text twin on standard output); false when the
// file cannot be written.
bool write_map(Boot_picture const& picture, std::string const& path);
