#pragma once
#include <stdint.h>

#include <vector>

// The host's physical memory: RAM mapped at the board's own addresses, so the core's
// pointers and the addresses in its log are the board's. Pages are anonymous, reserved
// lazily and zero until touched.
//
// Under AddressSanitizer only addresses below Asan_limit can be mapped: its shadow memory
// takes the host addresses from there up.
namespace Host_ram
{

struct Range {
  uint64_t first;
  uint64_t last; // inclusive
};

constexpr Range Bank_1 = {0x48000000, 0x7fffffff};
constexpr Range Bank_2 = {0x600000000, 0x63fffffff};
constexpr Range Bank_3 = {0x500000000, 0x53fffffff};
constexpr Range Bank_4 = {0x700000000, 0x73fffffff};
constexpr uint64_t Asan_limit = 0x7fff7000;

// Maps every page of [first, last] that is not mapped here yet. On failure it prints the
// range the host refused and why on stderr, leaves nothing of this call mapped and returns
// false. `created`, when given, receives the pieces this call mapped.
bool map(Range range, std::vector<Range>* created = nullptr);
// Unmaps the pieces mapped here that lie inside the page-rounded range.
void unmap(Range range);
// Banks 1 and 2, and with `four_banks` (the r8a7795) also banks 3 and 4.
bool map_board(bool four_banks, std::vector<Range>* created = nullptr);
void unmap_all();
// Whether every byte of the range lies in pages mapped here.
bool is_mapped(Range range);
// The parts of `ranges` that none of `holes` covers.
std::vector<Range> without(std::vector<Range> ranges, std::vector<Range> const& holes);
// The first byte of `wanted` that none of `ranges` holds; false when they hold every byte.
bool first_uncovered(std::vector<Range> ranges, Range wanted, uint64_t* byte = nullptr);

} // namespace Host_ram

// RAM for the lifetime of a test: what it mapped is unmapped again when it goes.
class Host_ram_mapping
{
public:
  explicit Host_ram_mapping(Host_ram::Range range);
  // The board's banks, as Host_ram::map_board.
  explicit Host_ram_mapping(bool four_banks);
  ~Host_ram_mapping();
  Host_ram_mapping(Host_ram_mapping const&) = delete;
  Host_ram_mapping& operator=(Host_ram_mapping const&) = delete;

  bool ok() const { return _ok; }

private:
  std::vector<Host_ram::Range> _created;
  bool _ok;
};
