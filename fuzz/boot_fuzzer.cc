// The whole boot of a packed image, as bootsim runs it: the firmware's call of the entry
// function up to the kernel call, on an R-Car Gen3 board whose RAM is one bank below
// AddressSanitizer's shadow memory. The input is the packed loader file. A reboot, a halt,
// the kernel call and key input running out are normal ends.
#include <sanitizer/asan_interface.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/options.h"
#include "boards/rcar3/platform_rcar3.h"
#include "boot/entry.h"
#include "elf/elf.h"
#include "env/host_cpu.h"
#include "env/host_efi.h"
#include "env/host_load.h"
#include "env/host_prr.h"
#include "env/host_reset.h"
#include "env/host_scif.h"
#include "env/loader_cmdline.h"
#include "env/pe_image.h"
#include "fuzz_support.h"
#include "memory/region.h"

namespace
{

constexpr uint64_t Load_address = 0x4a000000;
constexpr uint64_t Image_room = Fuzz::Ram_last + 1 - Load_address;
// Polls of a console with no key to come, after which the run ends. Nothing changes
// between them: the transmitter here sends each byte as it is written, so no wait of the
// loader but the one for a key polls more than a few times.
constexpr unsigned long Idle_polls = 64;

class Board : public Platform_rcar3
{
public:
  void setup_memory_map() override
  {
    ram_list.add(Region(Fuzz::Ram_first, Fuzz::Ram_last, ".ram", Region::Ram));
  }
  uint32_t num_nodes() override { return 2; }
};

Board board;

// The longest zero fill of a segment that a boot here makes. The ELF target runs the same
// loading code on longer fills; in a whole boot each one faulted in megabytes of RAM that
// the next run had to reset, a third of the target's time once its corpus held such inputs.
constexpr uint64_t Longest_fill = 0x10000;

// Whether an ELF header anywhere among the file's bytes asks for a longer fill. Every
// program the loader loads is an ELF file there; a header elsewhere only makes the test
// stricter.
bool has_long_zero_fill(std::vector<uint8_t> const& file)
{
  static char const magic[] = {0x7f, 'E', 'L', 'F'};
  uint8_t const* begin = file.data();
  size_t size = file.size();
  bool long_fill = false;
  for (size_t at = 0; at < size && !long_fill;) {
    void const* hit = memmem(begin + at, size - at, magic, sizeof(magic));
    if (!hit)
      break;
    size_t elf = size_t(static_cast<uint8_t const*>(hit) - begin);
    at = elf + 1;
    Fuzz::for_each_load_header(
        begin + elf, size - elf, [&](uint64_t, Elf64_program_header const& ph) {
          long_fill = long_fill || (ph.memsz > ph.filesz && ph.memsz - ph.filesz > Longest_fill);
        });
  }
  return long_fill;
}

// Whether the boot stays in the RAM this board maps: "-mem=" may tell the loader of RAM
// anywhere, and presetting fills all of it, which only slows the runs down.
bool runs_in_mapped_ram(std::string const& cmdline)
{
  // Neither option named, the loader's reader need not run here: on a damaged line tens of
  // KB long, its searches for each option took a fifth of a run.
  if (cmdline.find("-presetmem=") == std::string::npos &&
      cmdline.find("-mem=") == std::string::npos)
    return true;
  if (read_loader_options(cmdline.c_str()).preset.on)
    return false;
  for (Host_ram::Range const& r : ram_definitions(cmdline))
    if (r.first < Fuzz::Ram_first || r.last > Fuzz::Ram_last)
      return false;
  return true;
}

// The image as the firmware places it, read straight into RAM where it holds file bytes:
// the headers' and each section's range, through the layout reader, which settles what a
// later section over an earlier one leaves. Everything else of the image reads as zeros,
// which RAM holds already: writing them would fault in pages of up to SizeOfImage (32 MiB
// here) every run.
void place_image(Pe::Layout const& layout, std::vector<uint8_t> const& file)
{
  uint8_t* ram = reinterpret_cast<uint8_t*>(Load_address);
  auto place = [&](uint64_t address, uint64_t size) {
    Pe::read_placed(
        layout, file.size(), address, ram + address, size,
        [&](uint64_t offset, uint8_t* out, uint64_t n) { memcpy(out, file.data() + offset, n); });
  };
  place(0, std::min<uint64_t>(
               {layout.optional.size_of_headers, file.size(), layout.optional.size_of_image}));
  for (Pe::Section_header const& s : layout.sections)
    place(s.virtual_address, Pe::file_bytes_of(s));
}

// The firmware's load of the file, placed straight into RAM: a copy of the image on the
// heap would be new pages every run.
bool load(std::vector<uint8_t> const& file, Host_firmware& fw)
{
  try {
    Pe::Layout layout = Pe::read_layout(file);
    uint64_t size = layout.optional.size_of_image;
    if (size > Image_room)
      return false;
    Pe::check_placement(layout, file.size());
    place_image(layout, file);
    host_adopt_image(Load_address, size);
    fw.memory_map = Firmware_layout::Memory_map({{Fuzz::Ram_first, Fuzz::Ram_last}}, {},
                                                {Load_address, Load_address + size - 1});
    return runs_in_mapped_ram(loader_cmdline_of(reinterpret_cast<uint8_t*>(Load_address), size));
  } catch (Pe::Error const&) {
    return false;
  }
}

// One buffer for every run, so that its pages stay; what lies behind the file in it is
// poisoned, so a read past the file is seen as in a buffer of the file's own size.
std::vector<uint8_t> const& file_buffer(uint8_t const* data, size_t size)
{
  static std::vector<uint8_t> file;
  ASAN_UNPOISON_MEMORY_REGION(file.data(), file.capacity());
  file.assign(data, data + size);
  ASAN_POISON_MEMORY_REGION(file.data() + size, file.capacity() - size);
  return file;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  std::vector<uint8_t> const& file = file_buffer(data, size);
  if (has_long_zero_fill(file))
    return 0;
  Fuzz::fresh_ram();
  reset_loader_state();
  // The run checks no cache maintenance, and its record hashes every byte cleaned.
  Host_cpu::state().record_cache_ops = false;
  Host_firmware fw;
  if (!load(file, fw))
    return 0;

  fw.stop_when_idle = Idle_polls;
  Host_scif scif;
  scif.stop_when_idle(Idle_polls);
  Host_prr prr(0x00004f10);
  platform_list[0] = &board;
  Fuzz::run([&] { efi_main(reinterpret_cast<EFI_HANDLE>(0x1000), fw.system_table()); });
  return 0;
}
