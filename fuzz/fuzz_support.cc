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
  // Both bounds are inclusive: 0x48000000 to 0x4bffffff is 64 MiB.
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
static_assert(Ram_size % (64 * Page_size) == 0, "RAM in whole blocks of the residency map");
// Scanning resident pages for writes costs every later run, so once a run leaves more
// than this many resident, all of RAM is dropped instead.
constexpr size_t Resident_limit = 1024;

// Whether the page at `at` holds only zeros, 64 bytes a step; the harness's own scan of
// RAM it mapped, which the memcmp interceptor's checks of both ranges made cost twice as
// much as the comparison.
__attribute__((no_sanitize("address", "coverage"))) bool page_is_zero(void const* at)
{
  typedef uint64_t Block __attribute__((vector_size(64)));
  Block const* blocks = static_cast<Block const*>(at);
  Block any = {};
  for (size_t i = 0; i < Page_size / sizeof(Block); ++i)
    any |= blocks[i];
  for (size_t i = 0; i < 8; ++i)
    if (any[i])
      return false;
  return true;
}

std::vector<unsigned char>& resident_pages()
{
  static std::vector<unsigned char> resident(Ram_size / Page_size);
  return resident;
}

// The resident pages' numbers, in storage for all of RAM that stays from run to run.
std::vector<size_t>& resident_list()
{
  static std::vector<size_t> pages = [] {
    std::vector<size_t> v;
    v.reserve(Ram_size / Page_size);
    return v;
  }();
  return pages;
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
  // Sixty-four pages' bytes at a time, then eight: most of RAM is never touched, and only
  // the low bit of each byte is defined.
  constexpr uint64_t Low_bits = 0x0101010101010101;
  std::vector<size_t>& pages = resident_list();
  pages.clear();
  for (size_t block = 0; block < resident.size() / 64; ++block) {
    uint64_t words[8];
    memcpy(words, resident.data() + block * 64, sizeof words);
    if (!((words[0] | words[1] | words[2] | words[3] | words[4] | words[5] | words[6] | words[7]) &
          Low_bits))
      continue;
    for (size_t i = 0; i < 8; ++i)
      for (uint64_t w = words[i] & Low_bits; w; w &= w - 1)
        pages.push_back(block * 64 + i * 8 + size_t(__builtin_ctzll(w)) / 8);
  }
  if (pages.size() > Resident_limit) {
    drop_ram();
    return;
  }
  // A page the run only read maps the kernel's zero page and stays as it is; a page it
  // wrote is zeroed in place, which costs less than the fault that would bring it back.
  for (size_t page : pages) {
    void* at = reinterpret_cast<void*>(Ram_first + page * Page_size);
    if (!page_is_zero(at))
      memset(at, 0, Page_size);
  }
}

void begin_run()
{
  fresh_ram();
  reset_loader_state();
  plat = &board;
  regions_list.init(regions_slots, Regions_slot_count, "regions");
  ram_list.init(ram_slots, Ram_slot_count, "RAM");
  // Adds to ram_list, so it must follow the init that gives the list its slots.
  board.setup_memory_map();
}

// The loader gets addresses inside the vector's buffer, so the caller must not resize or destroy
// it before the run ends.
void use_as_loader_image(std::vector<uint8_t>& image)
{
  uint64_t load = reinterpret_cast<uint64_t>(image.data());
  set_loader_image(load, reinterpret_cast<Image_info*>(image.data()));
  set_loader_image_size(image.size());
}

} // namespace Fuzz
