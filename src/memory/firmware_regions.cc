/*
 * Remembers the first 16 refusals in a fixed table and drops further ones. Forgetting resets just
 * the count, so a pointer returned earlier refers to a slot that later notes overwrite.
 */
#include "memory/region.h"

char const firmware_region_name[] = ".firmware";

namespace
{

constexpr unsigned Refusal_slots = 16;

Firmware_refusal refusals[Refusal_slots];
unsigned refusal_count;

} // namespace

void forget_firmware_refusals()
{
  refusal_count = 0;
}

void note_firmware_refusal(Region const& piece, uint64_t status)
{
  if (refusal_count < Refusal_slots)
    refusals[refusal_count++] = {piece, status};
}

Firmware_refusal const* firmware_refusal(Region const& range)
{
  for (unsigned i = 0; i < refusal_count; ++i)
    if (refusals[i].piece.overlaps(range))
      return &refusals[i];
  return nullptr;
}
