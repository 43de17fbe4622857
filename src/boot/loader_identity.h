#pragma once
// The record by which the tools tell, without running it, which loader an image holds: the
// platform it was built for, its build line, and where the state lies that a run on an
// emulator reads at the kernel call. Found by its magic in the loader's initialised data.
// Little-endian, byte-packed; every address is a link address (the image's offset from
// its load address), written by the linker; strings are NUL-terminated.
#include <stddef.h>
#include <stdint.h>

#define LOADER_IDENTITY_MAGIC "<< Vq loader identity record >>"

constexpr uint32_t Loader_identity_version = 1;

struct __attribute__((packed)) Loader_identity {
  char magic[32];        // LOADER_IDENTITY_MAGIC and a NUL
  uint32_t version;      // Loader_identity_version; later versions only append fields
  uint32_t size;         // bytes of the record
  uint64_t platform;     // the platform's name, as "--platform" names it
  uint64_t build_number; // the three parts of the build line
  uint64_t build_date;
  uint64_t build_compiler;
  uint64_t loader_end; // one past the loader's zero-initialised data
  uint64_t ram_list;   // the Region_list objects
  uint64_t regions_list;
  uint64_t mod_header;  // the pointer variable to the module-info header
  uint64_t kernel_call; // Cpu::call, which enters the kernel
  uint64_t halt;        // Cpu::halt
  uint64_t num_nodes;   // Platform_arm's node numbering
  uint64_t first_node;
  uint64_t current_node;
};

static_assert(sizeof(Loader_identity) == 144, "loader identity record");
static_assert(offsetof(Loader_identity, platform) == 40, "platform");
static_assert(offsetof(Loader_identity, loader_end) == 72, "loader_end");
static_assert(offsetof(Loader_identity, current_node) == 136, "current_node");

// The platform this loader was built for.
extern char const loader_platform_name[];
