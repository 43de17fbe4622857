/*
 * Checks that a module is an ELF image of the supported kind and feeds its program headers to a
 * callback. walk_elf_segments runs elf_header_error first, then translates each header's type and
 * permissions into the loader's own flags word. A non-zero callback result ends the walk early.
 */
#include "elf/elf.h"

#include <stddef.h>
#include <string.h>

namespace
{

uint8_t const Elf_magic[4] = {0x7f, 'E', 'L', 'F'};
constexpr uint64_t Elf_class_at = 4;
constexpr uint64_t Elf_data_at = 5;
constexpr uint8_t Elf_class_64 = 2;
constexpr uint8_t Elf_data_little_endian = 1;

Elf64_header const* elf_header(Module_desc const& module)
{
  return reinterpret_cast<Elf64_header const*>(module.start);
}

uint32_t class_value(uint32_t type)
{
  switch (type) {
  case Elf_pt_load:
    return Segment_load;
  case Elf_pt_dynamic:
    return Segment_class_dynamic << Segment_class_shift;
  case Elf_pt_kip:
    return Segment_class_kip << Segment_class_shift;
  case Elf_pt_kernel_options:
    return Segment_class_kernel_options << Segment_class_shift;
  default:
    return 0;
  }
}

// ELF orders the permission bits the other way round from the loader, so they are moved one by
// one. A load segment with ELF flags 5 (read and execute) gives 0x300 | 0x1 | 0x4 = 0x305.
uint32_t flags_word(Elf64_program_header const& ph)
{
  uint32_t flags = class_value(ph.type);
  if (ph.flags & 4)
    flags |= Segment_readable;
  if (ph.flags & 2)
    flags |= Segment_writable;
  if (ph.flags & 1)
    flags |= Segment_executable;
  return flags;
}

} // namespace

char const* elf_header_error(Module_desc const& module)
{
  // Each field is judged as soon as the module holds it, so a short file of another class,
  // byte order or machine is named for what it is; reading beyond the module would read
  // whatever follows it.
  uint64_t size = module.end < module.start ? 0 : module.end - module.start;
  Elf64_header const* eh = elf_header(module);
  if (size < sizeof(Elf_magic) || memcmp(eh->ident, Elf_magic, sizeof(Elf_magic)) != 0)
    return "no ELF executable";
  if (size > Elf_class_at && eh->ident[Elf_class_at] != Elf_class_64)
    return "wrong ELF architecture";
  if (size > Elf_data_at && eh->ident[Elf_data_at] != Elf_data_little_endian)
    return "wrong ELF architecture";
  // This field ends at byte 20, so even a file cut off right there is judged by its machine.
  if (size >= offsetof(Elf64_header, machine) + sizeof(eh->machine) &&
      eh->machine != Elf_machine_aarch64)
    return "wrong ELF architecture";
  if (size < sizeof(Elf64_header))
    return "no ELF executable";
  return nullptr;
}

int walk_elf_segments(Elf_segment_callback callback, Elf_walk_state* state, char const** message,
                      uint64_t* entry)
{
  // A copy, so the table's base stays fixed even if the callback changes the state.
  Module_desc const module = state->module;
  if (char const* error = elf_header_error(module)) {
    *message = error;
    return -1;
  }
  *message = "";
  Elf64_header const* eh = elf_header(module);
  if (entry)
    *entry = eh->entry;
  for (unsigned i = 0; i < eh->phnum; ++i) {
    // The stride comes from the file: with phoff 64 and phentsize 56, entry 2 lies at offset 176.
    Elf64_program_header const* ph = reinterpret_cast<Elf64_program_header const*>(
        module.start + eh->phoff + static_cast<uint64_t>(i) * eh->phentsize);
    if (ph->type == Elf_pt_null)
      continue;
    int r = callback(state, ph->offset, ph->filesz, ph->paddr, ph->vaddr, ph->memsz, ph->align,
                     flags_word(*ph));
    if (r)
      return r;
  }
  return 0;
}
