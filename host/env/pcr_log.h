#pragma once
// A TPM's PCRs as the host models them: every bank starts at zero and an extend replaces a
// PCR by the hash of its value followed by the hash of the data, in each active bank; and
// the event log the firmware keeps beside them.
#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

struct Pcr_bank {
  uint32_t bit; // in the firmware's bitmaps of hash algorithms and active banks
  char const* name;
  unsigned digest_size;
};

// sha1, sha256, sha384, sha512, in the order of their bits.
std::vector<Pcr_bank> const& pcr_banks();
// The bank of that name, or null.
Pcr_bank const* pcr_bank(std::string const& name);
// The bits of the banks a name selects: one bank, or "all" for the four.
uint32_t pcr_bank_bits(std::string const& name);

std::vector<uint8_t> pcr_digest(Pcr_bank const& bank, uint8_t const* data, uint64_t size);
std::string hex_bytes(std::vector<uint8_t> const& bytes);

class Pcr_log
{
public:
  static constexpr uint32_t Pcr_count = 24;

  struct Event {
    uint32_t pcr;
    uint32_t type;
    std::string text;
    uint64_t size;                                       // of the measured data
    std::map<std::string, std::vector<uint8_t>> digests; // per active bank
  };

  explicit Pcr_log(uint32_t banks = 0);

  uint32_t banks() const { return _banks; }
  std::vector<Pcr_bank> active() const;
  std::vector<Event> const& events() const { return _events; }
  std::vector<uint8_t> const& pcr(std::string const& bank, uint32_t index) const;

  void extend(uint32_t pcr, uint32_t type, std::string const& text, uint8_t const* data,
              uint64_t size);
  // Hands a consumer every piece of the measured data in order, so that data larger than
  // the memory at hand can be measured.
  using Pieces = std::function<void(std::function<void(uint8_t const*, size_t)> const&)>;
  void extend(uint32_t pcr, uint32_t type, std::string const& text, uint64_t size,
              Pieces const& pieces);

private:
  uint32_t _banks;
  std::vector<Event> _events;
  std::map<std::string, std::vector<std::vector<uint8_t>>> _pcrs;
};
