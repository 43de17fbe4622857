// What the three programs share: how the kernel starts the root pager and the root task,
// and how each finds its own entry in the module information block.
#pragma once

#include "kernel_info_page.h"
#include "module_info_block.h"

// The kernel calls the root pager's and the root task's entry, which the loader wrote into
// the kernel info page, as a function, with the page and its console's register base, and
// goes on when it returns. A real kernel would start them in their own address spaces.
using Program_entry = void (*)(vq_kernel_info_t const* kip, uint64_t console_base);

// The module type of each role in the module information block.
enum : vq_uint64_t { Module_plain = 0, Module_kernel = 1, Module_pager0 = 2, Module_roottask = 3 };

inline vqutil_vqmod_info const* module_info(vq_kernel_info_t const* kip)
{
  return reinterpret_cast<vqutil_vqmod_info const*>(kip->user_ptr);
}

inline vqutil_vqmod_entry const* module(vq_kernel_info_t const* kip, vq_uint32_t index)
{
  return reinterpret_cast<vqutil_vqmod_entry const*>(module_info(kip)->mods) + index;
}

// The command line of the first module of the type; a module's command line is its name
// and the arguments it was packed with.
inline char const* command_line(vq_kernel_info_t const* kip, vq_uint64_t type)
{
  for (vq_uint32_t i = 0; i < module_info(kip)->mods_count; ++i)
    if (module(kip, i)->flags == type && module(kip, i)->cmdline)
      return reinterpret_cast<char const*>(module(kip, i)->cmdline);
  return "";
}
