/*
 * Models measured boot registers in software, with OpenSSL doing the hashing. An extend runs the
 * data once through one digest per active bank, chains each result into that bank's register and
 * then appends the event with the same digests. The bank table drives all of this: its bits select
 * the active banks, and its names serve both as OpenSSL digest names and as map keys.
 */
#include "env/pcr_log.h"

#include <openssl/evp.h>

#include <stdexcept>

std::vector<Pcr_bank> const& pcr_banks()
{
  static std::vector<Pcr_bank> const banks = {
      {1, "sha1", 20}, {2, "sha256", 32}, {4, "sha384", 48}, {8, "sha512", 64}};
  return banks;
}

Pcr_bank const* pcr_bank(std::string const& name)
{
  for (Pcr_bank const& b : pcr_banks())
    if (name == b.name)
      return &b;
  return nullptr;
}

uint32_t pcr_bank_bits(std::string const& name)
{
  // 0xf is 1 + 2 + 4 + 8, the bits of the whole table, so a bank added there needs its bit here
  // too.
  if (name == "all")
    return 0xf;
  Pcr_bank const* bank = pcr_bank(name);
  // An unknown name gives 0, which selects no bank.
  return bank ? bank->bit : 0;
}

namespace
{

EVP_MD const* digest_of(Pcr_bank const& bank)
{
  EVP_MD const* md = EVP_get_digestbyname(bank.name);
  if (!md)
    throw std::runtime_error(std::string("no hash ") + bank.name);
  return md;
}

// One running digest per bank.
class Digests
{
public:
  explicit Digests(std::vector<Pcr_bank> const& banks) : _banks(banks)
  {
    for (Pcr_bank const& b : banks) {
      _contexts.push_back(EVP_MD_CTX_new());
      if (!_contexts.back() || !EVP_DigestInit_ex(_contexts.back(), digest_of(b), nullptr))
        throw std::runtime_error(std::string("cannot hash with ") + b.name);
    }
  }
  ~Digests()
  {
    for (EVP_MD_CTX* c : _contexts)
      EVP_MD_CTX_free(c);
  }
  Digests(Digests const&) = delete;

  void update(uint8_t const* data, size_t size)
  {
    for (EVP_MD_CTX* c : _contexts)
      EVP_DigestUpdate(c, data, size);
  }

  // Finalizes the contexts, so it can be called only once and no update may follow it.
  std::map<std::string, std::vector<uint8_t>> result()
  {
    std::map<std::string, std::vector<uint8_t>> out;
    for (size_t i = 0; i < _banks.size(); ++i) {
      // Sized for the longest digest OpenSSL can write, then cut to the length it reports.
      std::vector<uint8_t> d(EVP_MAX_MD_SIZE);
      unsigned length = 0;
      EVP_DigestFinal_ex(_contexts[i], d.data(), &length);
      d.resize(length);
      out[_banks[i].name] = d;
    }
    return out;
  }

private:
  std::vector<Pcr_bank> _banks;
  std::vector<EVP_MD_CTX*> _contexts;
};

} // namespace

std::vector<uint8_t> pcr_digest(Pcr_bank const& bank, uint8_t const* data, uint64_t size)
{
  Digests d({bank});
  d.update(data, size);
  return d.result()[bank.name];
}

std::string hex_bytes(std::vector<uint8_t> const& bytes)
{
  static char const digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

Pcr_log::Pcr_log(uint32_t banks) : _banks(banks)
{
  // Only active banks get registers, so a lookup in an inactive one finds no entry.
  for (Pcr_bank const& b : active())
    _pcrs[b.name].assign(Pcr_count, std::vector<uint8_t>(b.digest_size, 0));
}

std::vector<Pcr_bank> Pcr_log::active() const
{
  std::vector<Pcr_bank> out;
  for (Pcr_bank const& b : pcr_banks())
    if (_banks & b.bit)
      out.push_back(b);
  return out;
}

std::vector<uint8_t> const& Pcr_log::pcr(std::string const& bank, uint32_t index) const
{
  // Both lookups are checked: an inactive bank or an index of 24 or more throws std::out_of_range.
  return _pcrs.at(bank).at(index);
}

void Pcr_log::extend(uint32_t pcr, uint32_t type, std::string const& text, uint8_t const* data,
                     uint64_t size)
{
  // Passes the whole buffer as a single piece, so both overloads share one path.
  extend(pcr, type, text, size,
         [&](std::function<void(uint8_t const*, size_t)> const& take) { take(data, size); });
}

void Pcr_log::extend(uint32_t pcr, uint32_t type, std::string const& text, uint64_t size,
                     Pieces const& pieces)
{
  Digests running(active());
  pieces([&](uint8_t const* data, size_t n) { running.update(data, n); });
  // The size is logged as the caller gave it; it is not compared with the bytes the pieces
  // delivered.
  Event event{pcr, type, text, size, running.result()};
  for (Pcr_bank const& b : active()) {
    std::vector<uint8_t> const& digest = event.digests[b.name];
    std::vector<uint8_t>& value = _pcrs[b.name].at(pcr);
    // The old value must come first. For sha256, 32 bytes of value and 32 of digest are hashed
    // into the new 32-byte value.
    std::vector<uint8_t> chained = value;
    chained.insert(chained.end(), digest.begin(), digest.end());
    value = pcr_digest(b, chained.data(), chained.size());
  }
  // Logged last, so an index that at() rejects leaves no event behind. With no active bank the
  // event is still logged, without digests.
  _events.push_back(event);
}
