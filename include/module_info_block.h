#pragma once
// The module information block that the loader builds for the kernel: a header, one entry
// per module and a string area with the modules' command lines. Little-endian,
// byte-packed; shared with the kernel and the tools. Freestanding: the compiler's own
// headers are all it needs.
#include <stddef.h>
#include <stdint.h>

typedef uint8_t vq_uint8_t;
typedef uint32_t vq_uint32_t;
typedef uint64_t vq_uint64_t;

struct __attribute__((packed)) vqutil_vqmod_entry {
  vq_uint64_t flags;     // module type for an image module, 0 for an internal one
  vq_uint64_t mod_start; // first byte at the module's final place
  vq_uint64_t mod_end;   // one past the last byte
  vq_uint64_t cmdline;   // NUL-terminated command line inside the string area
};

struct __attribute__((packed)) vqutil_vqmod_info {
  vq_uint8_t reserved_0[16];
  vq_uint64_t mods; // the first entry: the block's address + 48
  vq_uint32_t mods_count;
  vq_uint8_t reserved_28[20];
};

static_assert(sizeof(vqutil_vqmod_entry) == 32, "module entry");
static_assert(offsetof(vqutil_vqmod_entry, flags) == 0, "flags");
static_assert(offsetof(vqutil_vqmod_entry, mod_start) == 8, "mod_start");
static_assert(offsetof(vqutil_vqmod_entry, mod_end) == 16, "mod_end");
static_assert(offsetof(vqutil_vqmod_entry, cmdline) == 24, "cmdline");
static_assert(sizeof(vqutil_vqmod_info) == 48, "block header");
static_assert(offsetof(vqutil_vqmod_info, reserved_0) == 0, "reserved_0");
static_assert(offsetof(vqutil_vqmod_info, mods) == 16, "mods");
static_assert(offsetof(vqutil_vqmod_info, mods_count) == 24, "mods_count");
static_assert(offsetof(vqutil_vqmod_info, reserved_28) == 28, "reserved_28");
