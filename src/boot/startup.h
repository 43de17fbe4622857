#pragma once
#include <stdint.h>

#include "kernel_info_page.h"
#include "modules/internal_modules.h"

// Where the boot modules are placed from: RAM base + "-modaddr", rounded up to a page.
constexpr uint64_t Default_module_target_address = 0x49100000;
extern uint64_t module_target_address;
// Extra entries of the module information block that the platform may contribute.
extern Internal_module_list internal_modules;
// The command line of the module information block's first entry.
extern char const* kernel_cmdline;

// The most nodes a platform may have; bootsim offers as many.
constexpr uint32_t Max_nodes = 256;

[[noreturn]] void startup(char const* cmdline);

// The "-wait" pause: waits for one key on the console, which it discards.
void wait_for_key();

// Fills every byte of RAM that no used region covers with `byte`.
void preset_free_memory(uint8_t byte);
// Logs and fills [first, last] with `byte`.
void verbose_memset(unsigned long first, unsigned long last, vq_uint8_t byte);
