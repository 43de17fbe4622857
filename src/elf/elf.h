#pragma once
#include <stdint.h>

#include "modules/image_format.h"

// The 64-bit ELF records as far as the loader reads them. Packed, because the headers lie
// wherever the image tool put the module.
struct __attribute__((packed)) Elf64_header {
  uint8_t ident[16];
  uint16_t type;
  uint16_t machine;
  uint32_t version;
  uint64_t entry;
  uint64_t phoff;
  uint64_t shoff;
  uint32_t flags;
  uint16_t ehsize;
  uint16_t phentsize;
  uint16_t phnum;
  uint16_t shentsize;
  uint16_t shnum;
  uint16_t shstrndx;
};

struct __attribute__((packed)) Elf64_program_header {
  uint32_t type;
  uint32_t flags;
  uint64_t offset;
  uint64_t vaddr;
  uint64_t paddr;
  uint64_t filesz;
  uint64_t memsz;
  uint64_t align;
};

static_assert(sizeof(Elf64_header) == 64, "ELF header");
static_assert(sizeof(Elf64_program_header) == 56, "program header");

enum : uint32_t {
  Elf_pt_null = 0,
  Elf_pt_load = 1,
  Elf_pt_dynamic = 2,
  Elf_pt_kip = 16,
  Elf_pt_kernel_options = 17,
  Elf_machine_aarch64 = 183,
};

// The segment flags word a walk hands to its callback.
enum : uint32_t {
  Segment_readable = 0x1,
  Segment_writable = 0x2,
  Segment_executable = 0x4,
  Segment_loadable = 0x100,
  Segment_load = 0x300,
  Segment_class_shift = 16,
  Segment_class_mask = 0xff0000,
  Segment_class_dynamic = 0x1,
  Segment_class_kip = 0x10,
  Segment_class_kernel_options = 0x11,
};

inline uint32_t segment_class(uint32_t flags)
{
  return (flags & Segment_class_mask) >> Segment_class_shift;
}

// Every walk state begins with the descriptor of the module being walked.
struct Elf_walk_state {
  Module_desc module;
};

typedef int (*Elf_segment_callback)(Elf_walk_state* state, uint64_t offset, uint64_t filesz,
                                    uint64_t paddr, uint64_t vaddr, uint64_t memsz, uint64_t align,
                                    uint32_t flags);

// Null when the module holds a 64-bit little-endian AArch64 ELF header, else the reason.
char const* elf_header_error(Module_desc const& module);

// Calls `callback` for every program header but PT_NULL ones, in table order. Returns 0
// after the last one, the first non-zero callback result, or -1 with `*message` naming
// why the module is no suitable ELF image.
int walk_elf_segments(Elf_segment_callback callback, Elf_walk_state* state, char const** message,
                      uint64_t* entry);
