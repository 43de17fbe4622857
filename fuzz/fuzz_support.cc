/*
 * Gives fuzz runs a fresh start: RAM is mapped once per process and emptied for each run, then the
 * loader's globals and region lists are set up anew.
 */
#include "fuzz_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>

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

} // namespace

void fresh_ram()
{
  map_ram_once();
  // Dropping the pages makes them read as zero again, as fresh RAM; only touched pages
  // cost anything.
  madvise(reinterpret_cast<void*>(Ram_first), Ram_last - Ram_first + 1, MADV_DONTNEED);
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
