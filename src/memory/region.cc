#include "memory/region.h"

#include "base/options.h"
#include "base/panic.h"
#include "libc/libc.h"

// Indexed by Region::Type, so the order must follow the enum; padding to six characters keeps the
// columns aligned.
char const* const region_type_names[8] = {"Gap   ", "Kern  ", "Pager0", "Boot  ",
                                          "Root  ", "Arch  ", "Ram   ", "Info  "};

Region::Region(unsigned long long begin, unsigned long long end, char const* name, Type type,
               short sub_type, bool kip_flag)
    : _begin(begin), _end(end), _name(name), _type(type), _sub_type(static_cast<uint8_t>(sub_type)),
      _kip_flag(kip_flag)
{
  LOADER_ASSERT(_begin <= _end, Site::Region_constructor);
}

Region Region::start_size(unsigned long long start, unsigned long size, char const* name, Type type,
                          short sub_type, bool kip_flag)
{
  LOADER_ASSERT(size > 0, Site::Region_start_size);
  return Region(start, start + size - 1, name, type, sub_type, kip_flag);
}

void Region::begin(unsigned long long b)
{
  _begin = b;
  LOADER_ASSERT(_begin <= _end, Site::Region_set_begin);
}

void Region::end(unsigned long long e)
{
  _end = e;
  LOADER_ASSERT(_begin <= _end, Site::Region_set_end);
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
