#include "handover/kernel_pages.h"

#include <string.h>

#include "base/pages.h"
#include "base/panic.h"
#include "platform/kip_strings.h"
#include "libc/libc.h"
#include "memory/region.h"

bool loaded_kernel_holds(uint64_t address, uint64_t size)
{
  if (size == 0 || passes_top(address, size))
    return false;
  uint64_t const last = address + (size - 1);
  // The list is sorted by first address, and neighbouring segments may sit in separate
  // regions, so the range may run on from one Kern region into the next.
  uint64_t next = address;
  for (Region const* r = regions_list.begin(); r != regions_list.end(); ++r) {
    if (r->type() != Region::Kern || r->begin() > next || r->end() < next)
      continue;
    if (r->end() >= last)
      return true;
    next = r->end() + 1;
  }
  return false;
}

void check_kip_strings(vq_kernel_info_t const* kip, uint32_t node)
{
  char const* page = reinterpret_cast<char const*>(kip);
  uint64_t at = kip_string_area(kip);
  // The walks over the features skip the version string even when it is empty, so an empty
  // first string does not end the area for them.
  for (bool version = true; at < Kip_page_size; version = false) {
    char const* s = page + at;
    if (!*s && !version)
      return;
    void const* nul = memchr(s, 0, Kip_page_size - at);
    if (!nul)
      break;
    at = static_cast<uint64_t>(static_cast<char const*>(nul) - page) + 1;
  }
  panic("\nDamaged kernel info page of node %u: its version and feature strings at offset "
        "0x%x run past the page",
        node, kip_string_area(kip));
}

void fill_feature_placeholders(vq_kernel_info_t* kip, char const* value)
{
  size_t length = 0;
  while (value[length] && !Libc::is_white_space(value[length]))
    ++length;
  for_each_feature(kip_strings(kip), [value, length](char* s) {
    if (strncmp(s, "utest_opts=", 11) != 0)
      return true;
    size_t room = strlen(s) - 11;
    if (length > room)
      Libc::printf("Warning: %s argument too long for feature placeholder. Truncated to fit.\n",
                   "-utest_opts=");
    memcpy(s + 11, value, length < room ? length : room);
    return true;
  });
}
