/*
 * Builds the same set of loader addresses from either source, the identity record or the linked
 * ELF file.
 */
#include "loader_symbols.h"

#include "elf_symbols.h"

Loader_symbols symbols_of(Loader_identity const& r)
{
  // Values are matched by position, so their order must follow the fields of Loader_symbols here
  // and in the overload below.
  return {r.kernel_call, r.halt,         r.num_nodes,  r.first_node,           r.current_node,
          r.ram_list,    r.regions_list, r.mod_header, r.module_target_address};
}

Loader_symbols symbols_of(Elf_symbols const& elf)
{
  return {elf.address("_ZN3Cpu4callEm"),
          elf.address("_ZN3Cpu4haltEv"),
          elf.address("_ZN12Platform_arm9num_nodesEv"),
          elf.address("_ZN12Platform_arm10first_nodeEv"),
          elf.address("_ZN12Platform_arm12current_nodeEv"),
          elf.address("ram_list"),
          elf.address("regions_list"),
          elf.address("mod_header"),
          elf.address("module_target_address")};
}
