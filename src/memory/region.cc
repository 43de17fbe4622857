/*
 * Implements the checked construction and the printing of inclusive address ranges. The
 * constructor and the bound setters assert that the first address does not exceed the last, so a
 * range holds at least one byte. A size of 0 meets its own assertion before the last address is
 * computed from it.
 */
#include "memory/region.h"

#include "base/options.h"
#include "base/panic.h"
#include "libc/libc.h"

namespace
{
char const Region_source[] = "pkg/bootstrap/server/src/region";
}

// Indexed by Region::Type, so the order must follow the enum; padding to six characters keeps the
// columns aligned.
char const* const region_type_names[8] = {"Gap   ", "Kern  ", "Pager0", "Boot  ",
                                          "Root  ", "Arch  ", "Ram   ", "Info  "};

Region::Region(unsigned long long begin, unsigned long long end, char const* name, Type type,
               short sub_type, bool kip_flag)
    : _begin(begin), _end(end), _name(name), _type(type), _sub_type(static_cast<uint8_t>(sub_type)),
      _kip_flag(kip_flag)
{
  LOADER_ASSERT(_begin <= _end, "_begin <= _end", Region_source, 71,
                "Region::Region(long long unsigned int, long long unsigned int, const char*, "
                "Type, short int, bool)");
}

Region Region::start_size(unsigned long long start, unsigned long size, char const* name, Type type,
                          short sub_type, bool kip_flag)
{
  LOADER_ASSERT(size > 0, "size > 0", Region_source, 100,
                "static Region Region::start_size(long long unsigned int, long unsigned int, "
                "const char*, Type, short int, bool)");
  // The end is inclusive: start 0x1000 with size 0x1000 ends at 0x1fff.
  return Region(start, start + size - 1, name, type, sub_type, kip_flag);
}

// The check runs against the current end, so to move a range up past its old end, set the end
// first.
void Region::begin(unsigned long long b)
{
  _begin = b;
  LOADER_ASSERT(_begin <= _end, "_begin <= _end", Region_source, 163,
                "void Region::begin(long long unsigned int)");
}

void Region::end(unsigned long long e)
{
  _end = e;
  LOADER_ASSERT(_begin <= _end, "_begin <= _end", Region_source, 170,
                "void Region::end(long long unsigned int)");
}

void Region::print_range() const
{
  Libc::printf("  [%9llx, %9llx] {%9llx}", _begin, _end, size());
}

void Region::print() const
{
  Libc::printf("  ");
  print_range();
  Libc::printf(" %s ", region_type_names[_type]);
  // A leading dot is left out of the output: ".firmware" prints as "firmware".
  if (_name && _name[0] == '.')
    Libc::printf("%s", _name + 1);
  else if (_name)
    print_short_cmdline(_name, "");
  Libc::printf("\n");
}
