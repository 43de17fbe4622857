#pragma once
// The loader's own command line, read from its image before the boot, and the RAM its
// "-mem=" definitions name: the host must provide that RAM before the loader looks for it.
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "env/host_ram.h"

// At most `size` of the image's bytes from `at` (from the load address) on: fewer where the
// image ends, none from beyond it.
using Image_bytes = std::function<std::vector<uint8_t>(uint64_t at, uint64_t size)>;

// The command line as the image tool stored it. `known` holds the image's first
// `known_size` bytes, the image info record among them; `read` reaches all of the image.
// Empty when the table does not lead to one (the loader itself then refuses the image).
std::string loader_cmdline_through(uint8_t* known, uint64_t known_size, Image_bytes const& read);
// The same for an image that lies whole in memory.
std::string loader_cmdline_of(uint8_t* image, uint64_t size);

// The RAM that the command line's "-mem=" definitions add, in their order; a definition
// the loader ignores adds nothing.
std::vector<Host_ram::Range> ram_definitions(std::string const& cmdline);
