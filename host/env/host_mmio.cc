/*
 * Routes register accesses either to a device model or to plain memory. Each Mmio_register_block
 * method turns its offset into an address and calls read or write, which look for a mapped range
 * containing it. Devices are borrowed pointers, so a model must be unmapped before it is
 * destroyed.
 */
#include "env/host_mmio.h"

#include <string.h>

#include <stdexcept>
#include <vector>

#include "drivers/register_block.h"

namespace
{

struct Mapping {
  uint64_t base;
  uint64_t size;
  Host_device* device;
};

// Built on first use, so a device created during static initialisation can register without
// depending on the order of source files.
std::vector<Mapping>& mappings()
{
  static std::vector<Mapping> m;
  return m;
}

Mapping const* find(uint64_t address)
{
  for (Mapping const& m : mappings())
    if (address >= m.base && address - m.base < m.size)
      return &m;
  return nullptr;
}

uint64_t read(uint64_t address, unsigned width)
{
  if (Mapping const* m = find(address))
    return m->device->read(address - m->base, width);
  // Narrow reads fill the low bytes on a little-endian host; the zero start keeps the upper ones
  // clear.
  uint64_t value = 0;
  memcpy(&value, reinterpret_cast<void const*>(address), width);
  return value;
}

void write(uint64_t address, unsigned width, uint64_t value)
{
  if (Mapping const* m = find(address))
    return m->device->write(address - m->base, width, value);
  memcpy(reinterpret_cast<void*>(address), &value, width);
}

} // namespace

namespace Host_mmio
{

void map(uint64_t base, uint64_t size, Host_device* device)
{
  // Two models at one address would leave the second one silently unused.
  for (Mapping const& m : mappings())
    if (base < m.base + m.size && m.base < base + size)
      throw std::logic_error("device models overlap");
  mappings().push_back({base, size, device});
}

void unmap(Host_device* device)
{
  auto& m = mappings();
  // erase returns the next element, so the iterator must not be advanced again. Every range of the
  // device goes, and an unknown device changes nothing.
  for (auto it = m.begin(); it != m.end();)
    it = it->device == device ? m.erase(it) : it + 1;
}

} // namespace Host_mmio

uint8_t Mmio_register_block::read8(uint64_t offset) const
{
  return static_cast<uint8_t>(read(register_address(offset), 1));
}

uint16_t Mmio_register_block::read16(uint64_t offset) const
{
  return static_cast<uint16_t>(read(register_address(offset), 2));
}

uint32_t Mmio_register_block::read32(uint64_t offset) const
{
  return static_cast<uint32_t>(read(register_address(offset), 4));
}

void Mmio_register_block::write8(uint64_t offset, uint8_t value) const
{
  write(register_address(offset), 1, value);
}

void Mmio_register_block::write16(uint64_t offset, uint16_t value) const
{
  write(register_address(offset), 2, value);
}

void Mmio_register_block::write32(uint64_t offset, uint32_t value) const
{
  write(register_address(offset), 4, value);
}
