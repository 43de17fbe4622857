#pragma once
// The records that the image tool appends to the loader and the loader reads at boot, and
// the one the loader carries for the tool. Little-endian, byte-packed; shared by the loader,
// the image tool and the tests.
#include <stddef.h>
#include <stdint.h>

// The module information block takes at most this many modules, and the loader's module
// sorter at most Max_table_modules records of a table.
constexpr unsigned Max_block_modules = 128;
constexpr unsigned Max_table_modules = 256;

struct __attribute__((packed)) Image_info {
  char magic[32]; // "<< Vrel Bootstrap Image Info >>" and a NUL
  uint32_t reserved_32;
  uint32_t processed; // non-zero once the image tool has filled the record
  uint64_t reserved_40;
  uint64_t base;              // load address the address fields refer to
  uint64_t loader_end;        // one past the loader's zero-initialised data
  uint64_t image_data;        // first byte of the appended data
  uint64_t extra_addr;        // optional, 0 when absent
  uint64_t header_offset;     // module-info header, from the load address
  uint64_t image_attr_offset; // image attribute block, from the load address
};

struct __attribute__((packed)) Modinfo_header {
  char magic[32]; // "<< Vrel-bootstrap-modinfo-hdr >>", no NUL
  uint32_t num_mods;
  uint32_t reserved_36;
  uint64_t loader_cmdline_offset; // from the header's first byte
  uint64_t mods_offset;           // from the header's first byte
};

struct __attribute__((packed)) Modinfo_module {
  char magic[32]; // "<< Vrel-bootstrap-modinfo-mod >>", no NUL
  uint64_t flags; // bits 0 to 2: Module_type
  int64_t data_offset;
  uint32_t size;
  uint32_t size_alt;
  uint64_t name_offset;
  uint64_t cmdline_offset;
  uint64_t md5_alt_offset;
  uint64_t md5_offset;
  uint64_t attr_offset;
};

static_assert(sizeof(Image_info) == 96, "image info record");
static_assert(offsetof(Image_info, processed) == 36, "processed");
static_assert(offsetof(Image_info, base) == 48, "base");
static_assert(offsetof(Image_info, loader_end) == 56, "loader_end");
static_assert(offsetof(Image_info, image_data) == 64, "image_data");
static_assert(offsetof(Image_info, extra_addr) == 72, "extra_addr");
static_assert(offsetof(Image_info, header_offset) == 80, "header_offset");
static_assert(offsetof(Image_info, image_attr_offset) == 88, "image_attr_offset");
static_assert(sizeof(Modinfo_header) == 56, "module-info header");
static_assert(offsetof(Modinfo_header, num_mods) == 32, "num_mods");
static_assert(offsetof(Modinfo_header, loader_cmdline_offset) == 40, "loader command line");
static_assert(offsetof(Modinfo_header, mods_offset) == 48, "first record");
static_assert(sizeof(Modinfo_module) == 96, "module record");
static_assert(offsetof(Modinfo_module, flags) == 32, "flags");
static_assert(offsetof(Modinfo_module, data_offset) == 40, "data_offset");
static_assert(offsetof(Modinfo_module, size) == 48, "size");
static_assert(offsetof(Modinfo_module, size_alt) == 52, "size_alt");
static_assert(offsetof(Modinfo_module, name_offset) == 56, "name_offset");
static_assert(offsetof(Modinfo_module, cmdline_offset) == 64, "cmdline_offset");
static_assert(offsetof(Modinfo_module, md5_alt_offset) == 72, "md5_alt_offset");
static_assert(offsetof(Modinfo_module, md5_offset) == 80, "md5_offset");
static_assert(offsetof(Modinfo_module, attr_offset) == 88, "attr_offset");

// What a built loader tells the tools about itself, so that they can judge an image without
// running it; the loader never reads it. Newer versions only append fields and raise
// `version` and `size`: a reader takes the fields of the versions it knows and steps over
// the rest by `size`. Addresses are link addresses (offsets from the load address), which
// the linker writes; strings are NUL-terminated. It lies in the loader's initialised data,
// in front of the appended data, where a tool finds it by its magic. Little-endian and
// byte-packed; the offsets are those of the assertions below.
struct __attribute__((packed)) Loader_identity {
  char magic[32];    // "<< Vrel Bootstrap Loader Id >>" and NULs
  uint32_t version;  // Loader_identity_version when built
  uint32_t size;     // bytes of the record, from its magic on
  uint64_t data_end; // version 1: link address one past the zero-initialised data
  // Version 2: the platform it was built for, as the tools' --platform names it, the
  // three parts of its build line, and where the state lies that a run on an emulator
  // stops at, answers for or reads at the kernel call.
  uint64_t platform;
  uint64_t build_number;
  uint64_t build_date;
  uint64_t build_compiler;
  uint64_t ram_list; // the Region_list objects
  uint64_t regions_list;
  uint64_t mod_header;  // the pointer variable to the module-info header
  uint64_t kernel_call; // Cpu::call, which enters the kernel
  uint64_t halt;        // Cpu::halt
  uint64_t num_nodes;   // Platform_arm's node numbering
  uint64_t first_node;
  uint64_t current_node;
  uint64_t module_target_address; // the boot driver's variable
};

constexpr uint32_t Loader_identity_v1_size = 48;
static_assert(sizeof(Loader_identity) == 152, "loader identity record");
static_assert(offsetof(Loader_identity, version) == 32, "version");
static_assert(offsetof(Loader_identity, size) == 36, "size");
static_assert(offsetof(Loader_identity, data_end) == 40, "data_end");
static_assert(offsetof(Loader_identity, platform) == Loader_identity_v1_size, "platform");
static_assert(offsetof(Loader_identity, build_number) == 56, "build_number");
static_assert(offsetof(Loader_identity, build_date) == 64, "build_date");
static_assert(offsetof(Loader_identity, build_compiler) == 72, "build_compiler");
static_assert(offsetof(Loader_identity, ram_list) == 80, "ram_list");
static_assert(offsetof(Loader_identity, regions_list) == 88, "regions_list");
static_assert(offsetof(Loader_identity, mod_header) == 96, "mod_header");
static_assert(offsetof(Loader_identity, kernel_call) == 104, "kernel_call");
static_assert(offsetof(Loader_identity, halt) == 112, "halt");
static_assert(offsetof(Loader_identity, num_nodes) == 120, "num_nodes");
static_assert(offsetof(Loader_identity, first_node) == 128, "first_node");
static_assert(offsetof(Loader_identity, current_node) == 136, "current_node");
static_assert(offsetof(Loader_identity, module_target_address) == 144, "module_target_address");

constexpr uint32_t Loader_identity_version = 2;

#define LOADER_IDENTITY_MAGIC "<< Vrel Bootstrap Loader Id >>"
#define IMAGE_INFO_MAGIC "<< Vrel Bootstrap Image Info >>"
#define MODINFO_HDR_MAGIC "<< Vrel-bootstrap-modinfo-hdr >>"
#define MODINFO_MOD_MAGIC "<< Vrel-bootstrap-modinfo-mod >>"

enum Module_type : uint32_t { Other = 0, Kernel = 1, Pager0 = 2, Roottask = 3 };

// What the boot-module provider hands out for one module.
struct Module_desc {
  uint64_t start; // first byte
  uint64_t end;   // one past the last byte
  uint64_t name;  // address of the NUL-terminated name
  uint64_t attrs; // first attribute record behind "ATTR", or 0
};
