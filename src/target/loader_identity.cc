#include "boot/loader_identity.h"

#include "boot/build_info.h"
#include "memory/region.h"
#include "modules/image_info.h"

// Code the emulator stops at or answers for, by its symbol: the record must not name
// them through declarations that the compiler could inline or devirtualise.
extern char const cpu_call[] asm("_ZN3Cpu4callEm");
extern char const cpu_halt[] asm("_ZN3Cpu4haltEv");
extern char const platform_num_nodes[] asm("_ZN12Platform_arm9num_nodesEv");
extern char const platform_first_node[] asm("_ZN12Platform_arm10first_nodeEv");
extern char const platform_current_node[] asm("_ZN12Platform_arm12current_nodeEv");
extern "C" char const _bss_end[];

__attribute__((used)) Loader_identity loader_identity = {
    LOADER_IDENTITY_MAGIC,
    Loader_identity_version,
    sizeof(Loader_identity),
    reinterpret_cast<uint64_t>(loader_platform_name),
    reinterpret_cast<uint64_t>(build_number),
    reinterpret_cast<uint64_t>(build_date),
    reinterpret_cast<uint64_t>(build_compiler),
    reinterpret_cast<uint64_t>(_bss_end),
    reinterpret_cast<uint64_t>(&ram_list),
    reinterpret_cast<uint64_t>(&regions_list),
    reinterpret_cast<uint64_t>(&mod_header),
    reinterpret_cast<uint64_t>(cpu_call),
    reinterpret_cast<uint64_t>(cpu_halt),
    reinterpret_cast<uint64_t>(platform_num_nodes),
    reinterpret_cast<uint64_t>(platform_first_node),
    reinterpret_cast<uint64_t>(platform_current_node),
};
