// A minimal root pager: it shows its own command line and the RAM the kernel info page
// describes, which a real root pager would hand out.
#include "boot_set.h"
#include "console.h"

extern "C" __attribute__((section(".text.start"))) void _start(vq_kernel_info_t const* kip,
                                                               uint64_t console_base)
{
  Console out(console_base);
  out << "root pager: command line: " << command_line(kip, Module_pager0) << "\n";
  char const* const page = reinterpret_cast<char const*>(kip);
  auto const* d = reinterpret_cast<vq_mem_desc_t const*>(page + kip->mem_descs);
  auto const* const end = reinterpret_cast<vq_mem_desc_t const*>(page + Kip_page_size);
  uint64_t ram = 0;
  for (; d < end && (d->first & Mem_desc_type_mask) != 0; ++d)
    if ((d->first & Mem_desc_type_mask) == Mem_desc_ram)
      ram += d->last + 1 - (d->first & ~Mem_desc_kib_mask);
  out << "root pager: RAM: ";
  out.decimal(ram >> 20);
  out << " MiB\n";
}
