/*
 * Maps a four-byte register for the object's lifetime; a full 32-bit read at offset 0 is counted
 * and returns `value`, and other accesses throw std::logic_error.
 */
#include "env/host_prr.h"

#include <stdexcept>

Host_prr::Host_prr(uint32_t v) : value(v)
{
  Host_mmio::map(Address, 4, this);
}

Host_prr::~Host_prr()
{
  Host_mmio::unmap(this);
}

uint64_t Host_prr::read(uint64_t offset, unsigned width)
{
  if (offset != 0 || width != 4)
    throw std::logic_error("product register: only 32-bit reads exist");
  ++reads;
  return value;
}

void Host_prr::write(uint64_t, unsigned, uint64_t)
{
  throw std::logic_error("product register: written, but it is read-only");
}
