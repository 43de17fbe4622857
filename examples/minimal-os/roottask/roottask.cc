// A minimal root task: it shows its own command line and the text of every plain module,
// such as the configuration file packed beside it.
#include "boot_set.h"
#include "console.h"

extern "C" __attribute__((section(".text.start"))) void _start(vq_kernel_info_t const* kip,
                                                               uint64_t console_base)
{
  Console out(console_base);
  out << "root task: command line: " << command_line(kip, Module_roottask) << "\n";
  for (vq_uint32_t i = 0; i < module_info(kip)->mods_count; ++i) {
    vqutil_vqmod_entry const* m = module(kip, i);
    if (m->flags != Module_plain)
      continue;
    out << "root task: module " << reinterpret_cast<char const*>(m->cmdline) << ":\n";
    out.text(reinterpret_cast<char const*>(m->mod_start), m->mod_end - m->mod_start);
  }
}
