#pragma once
#include <string.h>

#include "kernel_info_page.h"

// Where a kernel info page's string area begins: the version string, then the feature
// strings up to the first empty one.
inline unsigned kip_string_area(vq_kernel_info_t const* kip)
{
  return 16u * kip->offset_version_strings;
}

inline char* kip_strings(vq_kernel_info_t* kip)
{
  return reinterpret_cast<char*>(kip) + kip_string_area(kip);
}

inline char const* kip_strings(vq_kernel_info_t const* kip)
{
  return reinterpret_cast<char const*>(kip) + kip_string_area(kip);
}

// Calls `visit` with each feature string behind the version string (even an empty
// version string is skipped) until it returns false. The page must have passed
// check_kip_strings.
template <typename Char, typename Visit> void for_each_feature(Char* strings, Visit visit)
{
  for (Char* s = strings + strlen(strings) + 1; *s; s += strlen(s) + 1)
    if (!visit(s))
      return;
}
