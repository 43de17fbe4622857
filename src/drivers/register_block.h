#pragma once
#include <stdint.h>

// Device registers addressed by their documented offset.
class Register_block
{
public:
  virtual uint8_t read8(uint64_t offset) const = 0;
  virtual uint16_t read16(uint64_t offset) const = 0;
  virtual uint32_t read32(uint64_t offset) const = 0;
  virtual void write8(uint64_t offset, uint8_t value) const = 0;
  virtual void write16(uint64_t offset, uint16_t value) const = 0;
  virtual void write32(uint64_t offset, uint32_t value) const = 0;
  // These two are part of the register interface; no driver of this loader calls them.
  virtual uint64_t register_address(uint64_t offset) const = 0;
  virtual void nop() const {}
  virtual ~Register_block() {}
};

// Memory-mapped registers: offset r lives at base + (r << shift). Each access is one plain
// load or store of its width. The host build links a version that routes the accesses to
// device models.
class Mmio_register_block : public Register_block
{
public:
  Mmio_register_block(uint64_t base, uint8_t shift) : _base(base), _shift(shift) {}

  uint8_t read8(uint64_t offset) const override;
  uint16_t read16(uint64_t offset) const override;
  uint32_t read32(uint64_t offset) const override;
  void write8(uint64_t offset, uint8_t value) const override;
  void write16(uint64_t offset, uint16_t value) const override;
  void write32(uint64_t offset, uint32_t value) const override;
  uint64_t register_address(uint64_t offset) const override { return _base + (offset << _shift); }

  uint64_t _base;
  uint8_t _shift;
};
