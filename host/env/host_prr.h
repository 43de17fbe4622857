#pragma once
#include <stdint.h>

#include "env/host_mmio.h"

// The R-Car product register: a read-only 32-bit value naming the product and its
// revision.
class Host_prr : public Host_device
{
public:
  static constexpr uint64_t Address = 0xfff00044;

  explicit Host_prr(uint32_t value);
  ~Host_prr() override;
  Host_prr(Host_prr const&) = delete;
  Host_prr& operator=(Host_prr const&) = delete;

  uint64_t read(uint64_t offset, unsigned width) override;
  void write(uint64_t offset, unsigned width, uint64_t value) override;

  uint32_t value;
  unsigned reads = 0;
};
