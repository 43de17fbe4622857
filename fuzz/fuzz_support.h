#pragma once
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "elf/elf.h"
#include "env/host_stop.h"
#include "modules/boot_modules.h"
#include "platform/platform_arm.h"

// What the fuzz targets share. Every run starts from the state the board starts in: the
// loader's globals reset, host RAM zero. RAM lies below AddressSanitizer's shadow memory.
namespace Fuzz
{

constexpr uint64_t Ram_first = 0x48000000;
constexpr uint64_t Ram_last = 0x4bffffff;

// A board with one RAM bank and the boot-module provider; reset and halt end the run.
class Board : public Platform_arm, public Boot_modules_image_mode
{
public:
  void init() override {}
  void setup_memory_map() override;
  Boot_modules_image_mode* modules() override { return this; }
  bool probe() override { return true; }
  char const* platform_name() const override { return "fuzz"; }
  uint32_t num_nodes() override { return 2; }
};

extern Board board;

// Zeroes RAM, mapping it at the first call. Only the pages the last run touched cost
// anything: the written ones are zeroed in place, the ones it only read are left.
void fresh_ram();

// Resets the loader, zeroes RAM, selects `board` and sets up both region lists with RAM.
void begin_run();

// Runs `body` to its end; a reboot, halt or kernel call (Host_stop) is a normal end.
template <typename F> void run(F const& body)
{
  try {
    body();
  } catch (Host_stop const&) {
  }
}

// Calls body(offset, header) for each program header of a loadable segment with memory in
// the ELF file of `size` bytes at `elf`, as far as the table lies in those bytes; the
// offset is the header's from the file's start.
template <typename F> void for_each_load_header(uint8_t const* elf, size_t size, F const& body)
{
  if (size < sizeof(Elf64_header))
    return;
  Elf64_header eh;
  memcpy(&eh, elf, sizeof(eh));
  for (unsigned i = 0; i < eh.phnum; ++i) {
    uint64_t at = eh.phoff + uint64_t(i) * eh.phentsize;
    if (at > size || size - at < sizeof(Elf64_program_header))
      return;
    Elf64_program_header ph;
    memcpy(&ph, elf + at, sizeof(ph));
    if (ph.type == Elf_pt_load && ph.memsz)
      body(at, ph);
  }
}

// Makes `image` the loader's own image, as the firmware loaded it.
void use_as_loader_image(std::vector<uint8_t>& image);

} // namespace Fuzz
