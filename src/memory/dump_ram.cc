/*
 * Prints the RAM list with sizes in whole KiB, and sums plain bytes so that the MiB total is
 * rounded down just once.
 */
#include "libc/libc.h"
#include "memory/region.h"

void dump_ram(bool with_total)
{
  unsigned long long total = 0;
  for (Region const* r = ram_list.begin(); r != ram_list.end(); ++r) {
    Libc::printf("  RAM: %016llx - %016llx: %lldkB\n", r->begin(), r->end(),
                 static_cast<long long>(r->size() >> 10));
    total += r->size();
  }
  if (with_total)
    Libc::printf("  Total RAM: %lldMB\n", static_cast<long long>(total >> 20));
}
