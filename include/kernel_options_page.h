#pragma once
// The kernel options record, one 192-byte record per node inside the kernel image, which
// the boot loader fills from the kernel's command line. Little-endian, byte-packed.
// Freestanding: the compiler's own headers are all it needs.
#include <stddef.h>
#include <stdint.h>

struct __attribute__((packed)) vq_kernel_options_t {
  char magic[4];    // "CKqV"
  uint32_t version; // 4
  uint32_t flags;
  uint32_t kmemsize;       // " -kmemsize"
  uint8_t uart[28];        // the loader's serial port description
  uint64_t platform_value; // provided by the platform
  char kmo_cmd[128];       // " -kmo_cmd", NUL-terminated
  uint32_t tbuf_entries;   // " -tbuf_entries"
  uint32_t out_buf;        // " -out_buf"
  uint32_t node;
};

static_assert(sizeof(vq_kernel_options_t) == 192, "kernel options record");
static_assert(offsetof(vq_kernel_options_t, magic) == 0, "magic");
static_assert(offsetof(vq_kernel_options_t, version) == 4, "version");
static_assert(offsetof(vq_kernel_options_t, flags) == 8, "flags");
static_assert(offsetof(vq_kernel_options_t, kmemsize) == 12, "kmemsize");
static_assert(offsetof(vq_kernel_options_t, uart) == 16, "serial port description");
static_assert(offsetof(vq_kernel_options_t, platform_value) == 44, "platform value");
static_assert(offsetof(vq_kernel_options_t, kmo_cmd) == 52, "kmo_cmd");
static_assert(offsetof(vq_kernel_options_t, tbuf_entries) == 180, "tbuf_entries");
static_assert(offsetof(vq_kernel_options_t, out_buf) == 184, "out_buf");
static_assert(offsetof(vq_kernel_options_t, node) == 188, "node");

enum : uint32_t {
  Kernel_options_version = 4,
  Kernel_options_size = 192,
  Kernel_option_kmo_cmd = 0x800000,
};
