#pragma once
// The kernel info page, one 4096-byte page per node inside the kernel image, as far as
// the boot loader reads and writes it, and the memory descriptors it writes there.
// Little-endian, byte-packed. Freestanding: the compiler's own headers are all it needs.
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
static_assert(offsetof(vq_kernel_info_t, magic) == 0, "magic");
static_assert(offsetof(vq_kernel_info_t, reserved_4) == 4, "reserved_4");
static_assert(offsetof(vq_kernel_info_t, version) == 8, "version word");
static_assert(offsetof(vq_kernel_info_t, reserved_12) == 12, "reserved_12");
static_assert(offsetof(vq_kernel_info_t, offset_version_strings) == 16, "string area offset");
static_assert(offsetof(vq_kernel_info_t, reserved_17) == 17, "reserved_17");
static_assert(offsetof(vq_kernel_info_t, node) == 25, "node byte");
static_assert(offsetof(vq_kernel_info_t, reserved_26) == 26, "reserved_26");
static_assert(offsetof(vq_kernel_info_t, sigma0_ip) == 72, "Pager0 entry");
static_assert(offsetof(vq_kernel_info_t, reserved_80) == 80, "reserved_80");
static_assert(offsetof(vq_kernel_info_t, root_ip) == 136, "root task entry");
static_assert(offsetof(vq_kernel_info_t, reserved_144) == 144, "reserved_144");
static_assert(offsetof(vq_kernel_info_t, mem_descs) == 172, "descriptor offset");
static_assert(offsetof(vq_kernel_info_t, reserved_176) == 176, "reserved_176");
static_assert(offsetof(vq_kernel_info_t, user_ptr) == 448, "module information block");
static_assert(offsetof(vq_kernel_info_t, reserved_456) == 456, "reserved_456");
static_assert(offsetof(vq_kernel_info_t, platform_name) == 480, "platform name");
static_assert(offsetof(vq_kernel_info_t, reserved_496) == 496, "reserved_496");
static_assert(offsetof(vq_kernel_info_t, cpu_id) == 504, "processor identification");

enum : vq_uint32_t {
  Kip_magic = 0x4be67156,
  Kip_version_mask = 0xff00ffff,
  Kip_version_value = 0x87004444,
  Kip_page_size = 4096,
};

// The processor identification block: the byte offset from the page's start of each system
// register the loader stores there, as a full 64-bit value. The slots at 544, 656, 664, 672
// and 736 belong to the block but are not written; they keep what the kernel image holds.
enum : vq_uint32_t {
  Kip_cpu_midr_el1 = 504,
  Kip_cpu_mpidr_el1 = 512,
  Kip_cpu_revidr_el1 = 520,
  Kip_cpu_id_pfr0_el1 = 528,
  Kip_cpu_id_pfr1_el1 = 536,
  Kip_cpu_id_dfr0_el1 = 552,
  Kip_cpu_id_afr0_el1 = 560,
  Kip_cpu_id_mmfr0_el1 = 568,
  Kip_cpu_id_mmfr1_el1 = 576,
  Kip_cpu_id_mmfr2_el1 = 584,
  Kip_cpu_id_mmfr3_el1 = 592,
  Kip_cpu_id_isar0_el1 = 600,
  Kip_cpu_id_isar1_el1 = 608,
  Kip_cpu_id_isar2_el1 = 616,
  Kip_cpu_id_isar3_el1 = 624,
  Kip_cpu_id_isar4_el1 = 632,
  Kip_cpu_id_isar5_el1 = 640,
  Kip_cpu_id_isar6_el1 = 648,
  Kip_cpu_id_aa64dfr0_el1 = 680,
  Kip_cpu_id_aa64dfr1_el1 = 688,
  Kip_cpu_id_aa64isar0_el1 = 696,
  Kip_cpu_id_aa64isar1_el1 = 704,
  Kip_cpu_id_aa64isar2_el1 = 712,
  Kip_cpu_id_aa64mmfr0_el1 = 720,
  Kip_cpu_id_aa64mmfr1_el1 = 728,
  Kip_cpu_id_aa64pfr0_el1 = 744,
  Kip_cpu_id_aa64pfr1_el1 = 752,
};

static_assert(Kip_cpu_midr_el1 == offsetof(vq_kernel_info_t, cpu_id), "first slot");
static_assert(Kip_cpu_id_aa64pfr1_el1 + 8 == sizeof(vq_kernel_info_t), "last slot");

// Each written slot with its register's name, as the architecture spells it in lower case.
struct vq_cpu_id_slot_t {
  vq_uint32_t offset;
  char const* name;
};

static vq_cpu_id_slot_t const vq_cpu_id_slots[] = {
    {Kip_cpu_midr_el1, "midr_el1"},
    {Kip_cpu_mpidr_el1, "mpidr_el1"},
    {Kip_cpu_revidr_el1, "revidr_el1"},
    {Kip_cpu_id_pfr0_el1, "id_pfr0_el1"},
    {Kip_cpu_id_pfr1_el1, "id_pfr1_el1"},
    {Kip_cpu_id_dfr0_el1, "id_dfr0_el1"},
    {Kip_cpu_id_afr0_el1, "id_afr0_el1"},
    {Kip_cpu_id_mmfr0_el1, "id_mmfr0_el1"},
    {Kip_cpu_id_mmfr1_el1, "id_mmfr1_el1"},
    {Kip_cpu_id_mmfr2_el1, "id_mmfr2_el1"},
    {Kip_cpu_id_mmfr3_el1, "id_mmfr3_el1"},
    {Kip_cpu_id_isar0_el1, "id_isar0_el1"},
    {Kip_cpu_id_isar1_el1, "id_isar1_el1"},
    {Kip_cpu_id_isar2_el1, "id_isar2_el1"},
    {Kip_cpu_id_isar3_el1, "id_isar3_el1"},
    {Kip_cpu_id_isar4_el1, "id_isar4_el1"},
    {Kip_cpu_id_isar5_el1, "id_isar5_el1"},
    {Kip_cpu_id_isar6_el1, "id_isar6_el1"},
    {Kip_cpu_id_aa64dfr0_el1, "id_aa64dfr0_el1"},
    {Kip_cpu_id_aa64dfr1_el1, "id_aa64dfr1_el1"},
    {Kip_cpu_id_aa64isar0_el1, "id_aa64isar0_el1"},
    {Kip_cpu_id_aa64isar1_el1, "id_aa64isar1_el1"},
    {Kip_cpu_id_aa64isar2_el1, "id_aa64isar2_el1"},
    {Kip_cpu_id_aa64mmfr0_el1, "id_aa64mmfr0_el1"},
    {Kip_cpu_id_aa64mmfr1_el1, "id_aa64mmfr1_el1"},
    {Kip_cpu_id_aa64pfr0_el1, "id_aa64pfr0_el1"},
    {Kip_cpu_id_aa64pfr1_el1, "id_aa64pfr1_el1"},
};

// One memory descriptor of the array at mem_descs. The loader writes no count: the
// descriptors follow each other from the array's start and the slots behind them keep what
// the kernel image brought there, so a kernel that brings zeros finds the end at the first
// descriptor of type 0.
struct __attribute__((packed)) vq_mem_desc_t {
  // bits 0 to 3 the type, 4 to 7 the sub-type, 8 the region's flag, 10 to 63 the first
  // address (a multiple of 1 KiB)
  vq_uint64_t first;
  vq_uint64_t last; // the last address, inclusive; bits 0 to 9 are ones
};

static_assert(sizeof(vq_mem_desc_t) == 16, "memory descriptor");
static_assert(offsetof(vq_mem_desc_t, first) == 0, "first word");
static_assert(offsetof(vq_mem_desc_t, last) == 8, "last address");

enum : vq_uint64_t {
  Mem_desc_type_mask = 0xf,
  Mem_desc_sub_type_shift = 4,
  Mem_desc_sub_type_mask = 0xf,
  Mem_desc_flag_shift = 8,
  Mem_desc_kib_mask = 0x3ff, // the first address's bits the first word leaves to the fields
};

// The descriptor types the loader writes.
enum : vq_uint64_t {
  Mem_desc_ram = 1,    // every RAM region
  Mem_desc_kernel = 2, // the kernel's segments
  Mem_desc_pager0 = 3, // the root pager's segments
  Mem_desc_info = 13,  // Info regions, with their sub-type
  Mem_desc_root = 14,  // Root regions (the root task, the modules, the module information
                       // block), with their sub-type
  Mem_desc_arch = 15,  // Arch regions, with their sub-type
};
