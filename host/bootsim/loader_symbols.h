#pragma once
#include <stdint.h>

#include "modules/image_format.h"

class Elf_symbols;

// Where the emulated engine stops the loader, answers for it and reads its state: link
// addresses, from the image's own identity record or from the loader's linked ELF file.
struct Loader_symbols {
  uint64_t kernel_call;
  uint64_t halt;
  uint64_t num_nodes, first_node, current_node;
  uint64_t ram_list, regions_list;
  uint64_t mod_header;
  uint64_t module_target_address;
};

Loader_symbols symbols_of(Loader_identity const& record);
// Throws Pe::Error naming the first symbol the file lacks.
Loader_symbols symbols_of(Elf_symbols const& elf);
