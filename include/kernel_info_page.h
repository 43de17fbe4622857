#pragma once
// The kernel info page, one 4096-byte page per node inside the kernel image, as far as
// the boot loader reads and writes it. Little-endian, byte-packed.
#include <stddef.h>
#include <stdint.h>

typedef uint8_t vq_uint8_t;
typedef uint32_t vq_uint32_t;
typedef uint64_t vq_uint64_t;

struct __attribute__((packed)) vq_kernel_info_t {
  vq_uint32_t magic; // 0x4be67156: 'V', 'q', 0xe6, 'K'
  vq_uint32_t reserved_4;
  vq_uint32_t version; // (version & 0xff00ffff) == 0x87004444
  vq_uint32_t reserved_12;
  vq_uint8_t offset_version_strings; // string area offset in units of 16 bytes
  vq_uint8_t reserved_17[8];
  vq_uint8_t node;
  vq_uint8_t reserved_26[46];
  vq_uint64_t sigma0_ip; // Pager0 entry
  vq_uint8_t reserved_80[56];
  vq_uint64_t root_ip; // root task entry
  vq_uint8_t reserved_144[28];
  vq_uint32_t mem_descs; // byte offset of the memory descriptor array
  vq_uint8_t reserved_176[272];
  vq_uint64_t user_ptr; // address of the module information block
  vq_uint8_t reserved_456[24];
  char platform_name[16];
  vq_uint8_t reserved_496[8];
  vq_uint64_t cpu_id[32]; // processor identification block, offsets 504 to 759
};

static_assert(sizeof(vq_kernel_info_t) == 760, "fixed part of the kernel info page");
static_assert(offsetof(vq_kernel_info_t, version) == 8, "version word");
static_assert(offsetof(vq_kernel_info_t, offset_version_strings) == 16, "string area offset");
static_assert(offsetof(vq_kernel_info_t, node) == 25, "node byte");
static_assert(offsetof(vq_kernel_info_t, sigma0_ip) == 72, "Pager0 entry");
static_assert(offsetof(vq_kernel_info_t, root_ip) == 136, "root task entry");
static_assert(offsetof(vq_kernel_info_t, mem_descs) == 172, "descriptor offset");
static_assert(offsetof(vq_kernel_info_t, user_ptr) == 448, "module information block");
static_assert(offsetof(vq_kernel_info_t, platform_name) == 480, "platform name");
static_assert(offsetof(vq_kernel_info_t, cpu_id) == 504, "processor identification");

enum : vq_uint32_t {
  Kip_magic = 0x4be67156,
  Kip_version_mask = 0xff00ffff,
  Kip_version_value = 0x87004444,
  Kip_page_size = 4096,
};
