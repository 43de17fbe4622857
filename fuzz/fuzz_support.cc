#include "fuzz_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <vector>

#include "env/host_image.h"
#include "env/host_ram.h"
#include "env/host_reset.h"
#include "memory/region.h"

namespace Fuzz
{

Board board;

void Board::setup_memory_map()
{
  ram_list.add(Region(Ram_first, Ram_last, ".ram", Region::Ram));
}

namespace
{

void map_ram_once()
{
  static bool mapped = false;
  if (mapped)
    return;
  if (!Host_ram::map({Ram_first, Ram_last})) {
    fprintf(stderr, "fuzz: cannot map RAM\n");
    abort();
  }
  mapped = true;
}

constexpr uint64_t Page_size = 0x1000;
constexpr uint64_t Ram_size = Ram_last - Ram_first + 1;
static_assert(Ram_size % (8 * Page_size) == 0, "RAM in whole words of the residency map");
// Scanning resident pages for writes costs every later run, so once a run leaves more
// than this many resident, all of RAM is dropped instead.
constexpr size_t Resident_limit = 1024;

uint8_t const zero_page[Page_size] = {};

std::vector<unsigned char>& resident_pages()
{
  static std::vector<unsigned char> resident(Ram_size / Page_size);
  return resident;
}

// Dropped pages read as zero again, as fresh RAM.
void drop_ram()
{
  madvise(reinterpret_cast<void*>(Ram_first), Ram_size, MADV_DONTNEED);
}

} // namespace

// Left out of the coverage the fuzzer steers by: the scan is the harness's, not the
// loader's, and its comparisons on every page would cost more than the scan itself.
__attribute__((no_sanitize("coverage"))) void fresh_ram()
{
  map_ram_once();
  std::vector<unsigned char>& resident = resident_pages();
  if (mincore(reinterpret_cast<void*>(Ram_first), Ram_size, resident.data()) != 0) {
    perror("fuzz: mincore");
    abort();
  }
  // Eight pages' bytes at a time: most of RAM is never touched, and only the low bit of
  // each byte is defined.
  constexpr uint64_t Low_bits = 0x0101010101010101;
  size_t words = resident.size() / 8, count = 0;
  auto word = [&](size_t i) {
    uint64_t w;
    memcpy(&w, resident.data() + i * 8, 8);
    return w & Low_bits;
  };
  for (size_t i = 0; i < words; ++i)
    count += size_t(__builtin_popcountll(word(i)));
  if (count > Resident_limit) {
    drop_ram();
    return;
  }
  // A page the run only read maps the kernel's zero page and stays as it is; a page it
  // wrote is zeroed in place, which costs less than the fault that would bring it back.
  for (size_t i = 0; i < words; ++i) {
    for (uint64_t w = word(i); w; w &= w - 1) {
      size_t page = i * 8 + size_t(__builtin_ctzll(w)) / 8;
      void* at = reinterpret_cast<void*>(Ram_first + page * Page_size);
      if (memcmp(at, zero_page, Page_size) != 0)
        memset(at, 0, Page_size);
    }
  }
}

void begin_run()
{
  fresh_ram();
  reset_loader_state();
  plat = &board;
  regions_list.init(regions_slots, Regions_slot_count, "regions");
  ram_list.init(ram_slots, Ram_slot_count, "RAM");
  board.setup_memory_map();
}

void use_as_loader_image(std::vector<uint8_t>& image)
{
  uint64_t load = reinterpret_cast<uint64_t>(image.data());
  set_loader_image(load, reinterpret_cast<Image_info*>(image.data()));
  set_loader_image_size(image.size());
}

} // namespace Fuzz
