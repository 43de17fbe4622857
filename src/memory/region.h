#pragma once
#include <stdint.h>

// An inclusive range of physical memory with a name, a type and a sub-type.
class Region
{
public:
  enum Type : uint8_t { Gap = 0, Kern, Pager0, Boot, Root, Arch, Ram, Info };

  constexpr Region()
      : _begin(0), _end(0), _name(nullptr), _type(Gap), _sub_type(0), _kip_flag(false)
  {
  }
  Region(unsigned long long begin, unsigned long long end, char const* name = nullptr,
         Type type = Gap, short sub_type = 0, bool kip_flag = false);

  static Region start_size(unsigned long long start, unsigned long size, char const* name = nullptr,
                           Type type = Gap, short sub_type = 0, bool kip_flag = false);

  unsigned long long begin() const { return _begin; }
  unsigned long long end() const { return _end; }
  void begin(unsigned long long b);
  void end(unsigned long long e);
  unsigned long long size() const { return _end - _begin + 1; }

  char const* name() const { return _name; }
  void name(char const* name) { _name = name; }
  Type type() const { return static_cast<Type>(_type); }
  uint8_t sub_type() const { return _sub_type; }
  void sub_type(uint8_t s) { _sub_type = s; }
  bool kip_flag() const { return _kip_flag; }

  bool overlaps(Region const& r) const { return _end >= r._begin && r._end >= _begin; }
  bool contains(Region const& r) const { return _begin <= r._begin && _end >= r._end; }

  void print_range() const;
  void print() const;

  unsigned long long _begin;
  unsigned long long _end;
  char const* _name;
  uint8_t _type;
  uint8_t _sub_type;
  bool _kip_flag;
};

extern char const* const region_type_names[8];

// A bounded list of regions over a caller's slot array, sorted by first address. Until a
// region stored with may_overlap overlaps another, the regions are disjoint and their ends
// ascend too, and the searches halve the list instead of walking it.
class Region_list
{
public:
  // At most Regions_slot_count slots: dump orders that many.
  void init(Region* storage, unsigned slots, char const* name,
            unsigned long long max_combined_size = ~0ull, unsigned long long address_limit = ~0ull);

  void add(Region const& region, bool may_overlap = false);
  void add_nolimitcheck(Region const& region, bool may_overlap);
  // Stores the range as a plain range, merged with every range it overlaps or touches, in
  // a list that holds nothing else (no limits, no combined size); false when that needs a
  // slot and none is free.
  bool unite(Region const& range);
  bool sub(Region const& range);
  void optimize();
  Region* find(Region const& range);
  Region* contains(Region const& range);
  void remove(Region* slot);
  void dump() const;

  // Lowest (highest) block of `size` bytes aligned to 2^align_bits inside `window` that
  // overlaps no region of this list; 0 when there is none.
  unsigned long long find_free(Region const& window, unsigned long long size, unsigned align_bits);
  unsigned long long find_free_backward(Region const& window, unsigned long long size,
                                        unsigned align_bits);

  Region* begin() const { return _storage; }
  Region* end() const { return _next_free; }
  char const* name() const { return _list_name; }

  Region* _next_free;
  Region* _storage_end;
  Region* _storage;
  char const* _list_name;
  unsigned long long _max_combined_size;
  unsigned long long _address_limit;
  unsigned long long _combined_size;
  bool _overlapping;

private:
  // The first region whose last byte is at or above `address`; end() for none.
  Region* first_ending_from(unsigned long long address) const;
};

extern Region_list ram_list;
extern Region_list regions_list;

// Prints the RAM list; with the total line also the sum in MiB.
void dump_ram(bool with_total);

// The slot arrays the boot sequence hands to the two lists' init.
constexpr unsigned Regions_slot_count = 300;
constexpr unsigned Ram_slot_count = 32;
extern Region regions_slots[Regions_slot_count];
extern Region ram_slots[Ram_slot_count];

// Where memory is (RAM) and what of it is taken (regions), for placing things.
class Memory_manager
{
public:
  typedef bool (*Ram_filter)(Region const& window, uint32_t arg);

  unsigned long long find_free_ram(unsigned long long size, unsigned long long lower,
                                   unsigned long long upper, unsigned align_bits,
                                   uint32_t filter_arg);
  // Part of the memory manager's interface; no placement of this loader searches backward.
  unsigned long long find_free_ram_backward(unsigned long long size, unsigned long long lower,
                                            unsigned long long upper, unsigned align_bits,
                                            uint32_t filter_arg);

  Region_list* ram;
  Region_list* regions;
  // Part of the memory manager's interface; this loader installs no filter.
  Ram_filter ram_filter;
};

extern Memory_manager* mem_manager;
