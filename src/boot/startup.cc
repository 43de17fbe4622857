#include "boot/startup.h"

#include <string.h>

#include "boot/build_info.h"
#include "boot/kernel_options.h"
#include "boot/kernel_pages.h"
#include "boot/kip_location.h"
#include "boot/options.h"
#include "boot/panic.h"
#include "drivers/console.h"
#include "efi/firmware_memory.h"
#include "elf/elf_loader.h"
#include "elf/init_kip.h"
#include "kernel_info_page.h"
#include "libc/libc.h"
#include "memory/region.h"
#include "module_info_block.h"
#include "modules/boot_modules.h"
#include "modules/internal_modules.h"
#include "platform/cpu.h"
#include "platform/platform_arm.h"

uint64_t module_target_address = 0x49100000;
Internal_module_list internal_modules;
char const* kernel_cmdline;

namespace
{

constexpr uint64_t Ram_base = 0x48000000;
constexpr uint64_t Kernel_alignment = 0x200000;
constexpr uint64_t Bogus_modaddr = 0xffffffffb7ffffffull;
constexpr char const* Startup_path = "pkg/bootstrap/server/src/startup";
constexpr char const* Startup_function = "void startup(const char*)";

struct Preset {
  bool on = false;
  uint8_t byte = 0;
};

bool is_white_space(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void wait_for_key()
{
  Libc::printf("\nVq Bootstrapper is waiting for key input to continue...\n");
  if (console_getchar() == -1)
    Libc::printf("   ...no key input available.\n");
  else
    Libc::printf("    ...going on.\n");
}

unsigned long long ram_size_limit(char const* cmdline)
{
  char const* option = find_option(cmdline, "-maxmem=");
  if (!option)
    return ~0ull;
  return static_cast<unsigned long long>(Libc::strtoul(option + 8, nullptr, 10)) << 20;
}

// One "-mem=SIZE@OFFSET" definition; false when it is ignored.
bool add_ram_definition(char const* text)
{
  unsigned long long size, offset;
  char const* end;
  if (parse_size(text, &size, &end) || size == 0 || *end != '@')
    return false;
  if (parse_size(end + 1, &offset, &end))
    return false;
  if (offset + (size - 1) < offset) {
    Libc::printf("  WARNING: ignoring RAM definition -mem=%.*s: it passes the top of the "
                 "address space\n",
                 static_cast<int>(end - text), text);
    return false;
  }
  ram_list.add(Region::start_size(offset, size, ".ram", Region::Ram, 0, false), false);
  return true;
}

bool add_ram_definitions(char const* cmdline)
{
  bool taken = false;
  for (char const* p = find_option(cmdline, "-mem="); p; p = find_option(p + 5, "-mem="))
    taken |= add_ram_definition(p + 5);
  return taken;
}

void apply_modaddr(char const* cmdline)
{
  char const* option = find_option(cmdline, "-modaddr");
  if (option && option[8] == '\0') {
    Libc::printf("  WARNING: '-modaddr' without a value ignored\n");
  } else if (option) {
    uint64_t value = Libc::strtoul(option + 9, nullptr, 0);
    // A value whose page rounding would wrap past the top of the address space is as
    // bogus as one beyond the limit: the modules would land at address 0.
    if (value >= Bogus_modaddr || ((value + Ram_base + 0xfff) & ~0xfffull) < value + Ram_base)
      panic("Bogus '-modaddr 0x%lx' parameter\n", static_cast<unsigned long>(value));
    module_target_address = value + Ram_base;
  }
  module_target_address = (module_target_address + 0xfff) & ~0xfffull;
}

Preset preset_option(char const* cmdline)
{
  Preset preset;
  if (char const* option = find_option(cmdline, "-presetmem=")) {
    preset.on = true;
    preset.byte = static_cast<uint8_t>(Libc::strtoul(option + 11, nullptr, 0));
  }
  return preset;
}

void register_node_images(Boot_modules_image_mode* mods, uint32_t node, uint64_t* pager0_offset,
                          uint64_t* roottask_offset)
{
  int pager0 = mods->find_module(Pager0, node);
  if (pager0 >= 0)
    register_elf_image(mods->module(pager0, true), Region::Pager0, pager0_offset, node, 0);
  int roottask = mods->find_module(Roottask, node);
  if (roottask >= 0)
    register_elf_image(mods->module(roottask, true), Region::Root, roottask_offset, node, 0);
}

uint64_t load_node_image(Boot_modules_image_mode* mods, uint32_t type, uint32_t node,
                         char const* label, uint64_t offset, char const* warning)
{
  int index = mods->find_module(type, node);
  if (index < 0) {
    Libc::printf(warning, node);
    return 0;
  }
  return load_elf_image(mods->module(index, true), label, offset);
}

void setup_kernel_options_page(Module_desc const& kernel, uint64_t kernel_offset, uint32_t node,
                               vq_kernel_info_t* kip, uint8_t** options_page)
{
  uint8_t* options = find_kernel_options(kernel, kernel_offset, node, kip);
  check_kernel_options(options);
  apply_kernel_options(kernel_cmdline, options);
  memcpy(options + 16, kernel_uart_config, sizeof(kernel_uart_config));
  uint32_t flags;
  memcpy(&flags, options + 8, sizeof(flags));
  flags |= kernel_option_flags;
  memcpy(options + 8, &flags, sizeof(flags));
  *options_page = options;
}

void setup_node(Boot_modules_image_mode* mods, Module_desc const& kernel, uint64_t kernel_offset,
                uint32_t node, vq_kernel_info_t* kip, uint64_t pager0_offset,
                uint64_t roottask_offset, boot_info_t* boot_info, vqutil_vqmod_info* mbi)
{
  plat->setup_kernel_config(kip);
  boot_info->pager0_entry =
      load_node_image(mods, Pager0, node, "[PAGER0]", pager0_offset,
                      "  WARNING: No pager0 module for node %d -- setup might not boot!\n");
  boot_info->roottask_entry =
      load_node_image(mods, Roottask, node, "[ROOTTASK]", roottask_offset,
                      "  WARNING: No roottask module for node %d -- setup might not boot!\n");
  plat->post_load_hook(kip);
  uint8_t* options;
  setup_kernel_options_page(kernel, kernel_offset, node, kip, &options);
  if (char const* option = find_option(kernel_cmdline, "-utest_opts="))
    fill_feature_placeholders(kip, option + 12);
  init_kip(kip, boot_info, mbi, &ram_list, &regions_list);
  plat->setup_kernel_options(options);
}

// Fills what no used region covers of the RAM region [b, e].
void preset_free_part(unsigned long long b, unsigned long long e, uint8_t byte)
{
  for (Region const* used = regions_list.begin(); used != regions_list.end(); ++used) {
    if (used->end() < b)
      continue;
    if (used->begin() > e)
      break;
    if (b < used->begin())
      verbose_memset(b, used->begin() - 1, byte);
    // A used region up to the RAM region's end leaves nothing behind it; stepping past
    // one that ends at the top of the address space would wrap to 0.
    if (used->end() >= e)
      return;
    b = used->end() + 1;
  }
  verbose_memset(b, e, byte);
}

} // namespace

void preset_free_memory(uint8_t byte)
{
  for (Region const* ram = ram_list.begin(); ram != ram_list.end(); ++ram)
    preset_free_part(ram->begin(), ram->end(), byte);
}

void fill_feature_placeholders(vq_kernel_info_t* kip, char const* value)
{
  size_t length = 0;
  while (value[length] && !is_white_space(value[length]))
    ++length;
  char* s = reinterpret_cast<char*>(kip) + 16u * kip->offset_version_strings;
  s += strlen(s) + 1;
  for (; *s; s += strlen(s) + 1) {
    if (strncmp(s, "utest_opts=", 11) != 0)
      continue;
    size_t room = strlen(s) - 11;
    if (length > room)
      Libc::printf("Warning: %s argument too long for feature placeholder. Truncated to fit.\n",
                   "-utest_opts=");
    memcpy(s + 11, value, length < room ? length : room);
  }
}

void verbose_memset(unsigned long first, unsigned long last, vq_uint8_t byte)
{
  LOADER_ASSERT(first <= last, "begin <= end", Startup_path, 440,
                "void verbose_memset(long unsigned int, long unsigned int, vq_uint8_t)");
  Libc::printf("Presetting memory %16lx - %16lx to '0x%x'\n", first, last, byte);
  memset(reinterpret_cast<void*>(first), byte, last - first + 1);
}

void startup(char const* cmdline)
{
  if (!cmdline || !*cmdline)
    cmdline = "";

  if (find_option(cmdline, "-noserial")) {
    set_console(nullptr);
    kernel_option_flags |= 4;
  }
  if (!plat) {
    Libc::printf("No platform found, hangup.\n");
    Cpu::halt();
  }
  if (find_option(cmdline, "-wait"))
    wait_for_key();
  Libc::printf("\nVq Bootstrapper\n");
  Libc::printf("  Build: #%s %s, %s\n", build_number, build_date, build_compiler);
  plat->add_internal_modules(internal_modules);

  regions_list.init(regions_slots, Regions_slot_count, "regions", ~0ull, ~0ull);
  ram_list.init(ram_slots, Ram_slot_count, "RAM", ram_size_limit(cmdline), ~0ull);
  if (!add_ram_definitions(cmdline))
    plat->setup_memory_map();
  dump_ram(true);
  plat->post_memory_hook();
  regions_list.add(bootstrap_region(), false);
  plat->reserve_cpu_boot();
  plat->modules()->reserve();
  reserve_firmware_memory();

  apply_modaddr(cmdline);
  Preset preset = preset_option(cmdline);

  Boot_modules_image_mode* mods = plat->modules();
  int kernel = mods->find_module(Kernel, 0);
  uint32_t first_node = plat->first_node();
  uint32_t num_nodes = plat->num_nodes();
  uint64_t pager0_offsets[num_nodes ? num_nodes : 1];
  uint64_t roottask_offsets[num_nodes ? num_nodes : 1];
  if (kernel < 0)
    panic("No kernel module available");
  uint64_t kernel_offset;
  register_elf_image(mods->module(kernel, true), Region::Kern, &kernel_offset, first_node,
                     Kernel_alignment);
  for (uint32_t i = 0; i < num_nodes; ++i)
    register_node_images(mods, first_node + i, &pager0_offsets[i], &roottask_offsets[i]);

  vqutil_vqmod_info* mbi = plat->modules()->construct_mbi(module_target_address, internal_modules);
  LOADER_ASSERT(mbi->mods_count <= 128, "mbi->mods_count <= 128", Startup_path, 824,
                Startup_function);
  LOADER_ASSERT(plat->current_node() == first_node, "plat->current_node() == first_node",
                Startup_path, 825, Startup_function);
  kernel_cmdline = reinterpret_cast<char const*>(
      reinterpret_cast<vqutil_vqmod_entry const*>(mbi->mods)[0].cmdline);
  regions_list.optimize();

  Module_desc kernel_desc = mods->module(kernel, true);
  boot_info_t boot_info{};
  boot_info.kernel_entry = load_elf_image(kernel_desc, "[KERNEL]", kernel_offset);
  vq_kernel_info_t* first_kip = find_kip(kernel_desc, kernel_offset, first_node);
  if (!first_kip)
    panic("No KIP found!");
  for (uint32_t i = 0; i < num_nodes; ++i) {
    uint32_t node = first_node + i;
    vq_kernel_info_t* kip = i == 0 ? first_kip : find_kip(kernel_desc, kernel_offset, node);
    if (!kip)
      continue;
    if (kip != first_kip)
      copy_kip_strings(first_kip, kip);
    check_kip_strings(kip, node);
    setup_node(mods, kernel_desc, kernel_offset, node, kip, pager0_offsets[i], roottask_offsets[i],
               &boot_info, mbi);
  }

  if (preset.on)
    preset_free_memory(preset.byte);
  regions_list.sub(bootstrap_region());
  regions_list.optimize();
  regions_list.dump();
  Libc::printf("  Starting kernel ");
  print_short_cmdline(kernel_cmdline, "[KERNEL]");
  Libc::printf(" at %08lx\n", static_cast<unsigned long>(boot_info.kernel_entry));
  plat->boot_kernel(boot_info.kernel_entry);
  // The platform's kernel entry ends in the reboot prompt should the kernel return.
  __builtin_unreachable();
}
