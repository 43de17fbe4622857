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
};

// The bits of the flags word; bits 20 to 22 are the board's.
enum : uint32_t {
  Kernel_option_wait = 0x1,
  Kernel_option_serial_esc = 0x2,
  Kernel_option_noserial = 0x4,
  Kernel_option_noscreen = 0x8,
  Kernel_option_esc = 0x10,
  Kernel_option_nokmo = 0x20,
  Kernel_option_nohlt = 0x80,
  Kernel_option_apic = 0x100,
  Kernel_option_loadcnt = 0x200,
  Kernel_option_watchdog = 0x400,
  Kernel_option_irq0 = 0x2000,
  Kernel_option_nosfn = 0x8000,
  Kernel_option_kmo_never_stop = 0x10000,
  Kernel_option_kmemsize = 0x20000,
  Kernel_option_tbuf_entries = 0x40000,
  Kernel_option_out_buf = 0x80000,
  Kernel_option_kmo_cmd = 0x800000,
};
