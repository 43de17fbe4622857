#pragma once
#include <stdint.h>

// Device models behind memory-mapped registers on the host. An Mmio_register_block
// access that falls into a mapped device reaches its model; any other address is plain
// host memory.
class Host_device
{
public:
  virtual ~Host_device() {}
  virtual uint64_t read(uint64_t offset, unsigned width) = 0;
  virtual void write(uint64_t offset, unsigned width, uint64_t value) = 0;
};

namespace Host_mmio
{
void map(uint64_t base, uint64_t size, Host_device* device);
void unmap(Host_device* device);
} // namespace Host_mmio
