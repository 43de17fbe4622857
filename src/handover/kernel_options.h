#pragma once
#include <stdint.h>

#include "kernel_info_page.h"
#include "modules/image_format.h"

// Flags the loader ORs into every node's kernel options record besides the platform's.
extern uint32_t kernel_option_flags;

// A kernel option: its text with the leading blank, its flag, and where its value goes
// (0 for plain flags).
struct Kernel_option {
  char const* text;
  uint32_t flag;
  uint32_t value_offset;
};

extern Kernel_option const kernel_option_table[16];

// The kernel options record of `node`: from the kernel's options segment, or assumed
// behind the node's kernel info page when the kernel has no such segment.
uint8_t* find_kernel_options(Module_desc const& kernel, uint64_t offset, uint32_t node,
                             vq_kernel_info_t* kip);

// Stops the boot unless the record carries the magic and the version this loader writes.
void check_kernel_options(uint8_t const* record);

// Sets the record's flags and values from the kernel command line (may be null).
void apply_kernel_options(char const* cmdline, uint8_t* record);

// Finds, checks and fills the options record of `node` from the kernel command line (may
// be null), the platform's serial port description and the loader's flags.
uint8_t* setup_kernel_options_page(Module_desc const& kernel, uint64_t kernel_offset, uint32_t node,
                                   vq_kernel_info_t* kip, char const* cmdline);
