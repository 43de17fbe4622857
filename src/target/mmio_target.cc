/*
 * Performs 8, 16 and 32 bit device accesses: register_address() turns an offset into an address
 * and reg() makes it a pointer of the access width.
 */
#include "drivers/register_block.h"

namespace
{

// volatile keeps the compiler from dropping or merging accesses; it does not order them against
// normal memory.
template <typename T> volatile T* reg(uint64_t address)
{
  return reinterpret_cast<volatile T*>(address);
}

} // namespace

uint8_t Mmio_register_block::read8(uint64_t offset) const
{
  return *reg<uint8_t>(register_address(offset));
}

uint16_t Mmio_register_block::read16(uint64_t offset) const
{
  return *reg<uint16_t>(register_address(offset));
}

uint32_t Mmio_register_block::read32(uint64_t offset) const
{
  return *reg<uint32_t>(register_address(offset));
}

void Mmio_register_block::write8(uint64_t offset, uint8_t value) const
{
  *reg<uint8_t>(register_address(offset)) = value;
}

void Mmio_register_block::write16(uint64_t offset, uint16_t value) const
{
  *reg<uint16_t>(register_address(offset)) = value;
}

void Mmio_register_block::write32(uint64_t offset, uint32_t value) const
{
  *reg<uint32_t>(register_address(offset)) = value;
}
