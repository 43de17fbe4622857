/*
 * Takes the loader from its command line to the kernel's entry. startup reads the options, sets up
 * the console, and collects RAM and used regions in ram_list and regions_list. It then registers
 * the images, builds the module information block, loads the kernel and each node's programs, and
 * hands over. Boot_plan carries the offsets settled at registration to the loading step, while
 * kernel_cmdline and module_target_address are globals that one step sets and later ones read. The
 * order is fixed: the lists must be initialised before a region is added, and plat must be set
 * before startup runs, or the loader halts.
 */
#include "boot/startup.h"

#include <string.h>

#include "base/options.h"
#include "base/pages.h"
#include "base/panic.h"
#include "boot/build_info.h"
#include "drivers/console.h"
#include "efi/firmware_memory.h"
#include "efi/measured_boot.h"
#include "elf/elf_loader.h"
#include "handover/handed_over_memory.h"
#include "handover/init_kip.h"
#include "handover/kernel_options.h"
#include "handover/kernel_pages.h"
#include "handover/kip_location.h"
#include "kernel_info_page.h"
#include "kernel_options_page.h"
#include "libc/libc.h"
#include "libc/loader_state.h"
#include "memory/region.h"
#include "module_info_block.h"
#include "modules/boot_modules.h"
#include "modules/image_format.h"
#include "modules/internal_modules.h"
#include "platform/cpu.h"
#include "platform/platform_arm.h"

uint64_t module_target_address = Default_module_target_address;
LOADER_STATE(module_target_address);
Internal_module_list internal_modules;
LOADER_STATE(internal_modules);
char const* kernel_cmdline;
LOADER_STATE(kernel_cmdline);

void wait_for_key()
{
  Libc::printf("\nVq Bootstrapper is waiting for key input to continue...\n");
  // console_getchar keeps polling while a console exists, so -1 can only mean that there is none.
  if (console_getchar() == -1)
    Libc::printf("   ...no key input available.\n");
  else
    Libc::printf("    ...going on.\n");
}

namespace
{

constexpr uint64_t Ram_base = 0x48000000;
constexpr uint64_t Kernel_alignment = 0x200000;
// The first offset whose sum with Ram_base reaches 0xffffffffffffffff. One more and the sum itself
// wraps to 0, which the rounding test in apply_modaddr would let through.
constexpr uint64_t Bogus_modaddr = 0xffffffffb7ffffffull;

// One "-mem=SIZE@OFFSET" definition; false when it is ignored.
bool add_ram_definition(char const* text)
{
  unsigned long long size, offset;
  char const* end;
  if (!parse_ram_definition(text, &size, &offset, &end))
    return false;
  if (passes_top(offset, size)) {
    Libc::printf("  WARNING: ignoring RAM definition -mem=%.*s: it passes the top of the "
                 "address space\n",
                 static_cast<int>(end - text), text);
    return false;
  }
  ram_list.add(Region::start_size(offset, size, ".ram", Region::Ram, 0, false), false);
  return true;
}

// Goes through all definitions even after one was taken. True if at least one was added, and then
// collect_memory leaves out the platform's own map; if all were ignored, the platform's map is
// used.
bool add_ram_definitions(char const* first)
{
  bool taken = false;
  for (char const* v = first; v; v = next_ram_definition(v))
    taken |= add_ram_definition(v);
  return taken;
}

// The offset counts from Ram_base: -modaddr 0x1234 gives 0x48001234, which the final rounding
// raises to 0x48002000. Without a value the default address stays.
void apply_modaddr(Modaddr_option const& modaddr)
{
  if (modaddr.given && !modaddr.has_value) {
    Libc::printf("  WARNING: '-modaddr' without a value ignored\n");
  } else if (modaddr.given) {
    uint64_t value = modaddr.offset;
    // A value whose page rounding would wrap past the top of the address space is as
    // bogus as one beyond the limit: the modules would land at address 0.
    if (value >= Bogus_modaddr || round_up_page(value + Ram_base) < value + Ram_base)
      panic("Bogus '-modaddr 0x%lx' parameter\n", static_cast<unsigned long>(value));
    module_target_address = value + Ram_base;
  }
  module_target_address = round_up_page(module_target_address);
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

// A missing module is only a warning: the entry address becomes 0 and the boot goes on. `warning`
// is used as a printf format and must take the node number as its one argument.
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

// boot_info is shared by the nodes. Each call overwrites both program entries, so init_kip has to
// run before the next node's turn; only kernel_entry carries over.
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
  uint8_t* options = setup_kernel_options_page(kernel, kernel_offset, node, kip, kernel_cmdline);
  if (char const* value = option_value(kernel_cmdline, "-utest_opts=", Option_match::Word_start))
    fill_feature_placeholders(kip, value);
  init_kip(kip, boot_info, mbi, &ram_list, &regions_list);
  plat->setup_kernel_options(options);
}

// Fills what no used region covers of the RAM region [b, e].
void preset_free_part(unsigned long long b, unsigned long long e, uint8_t byte)
{
  // Needs regions_list in ascending order, since the loop stops at the first region beyond e. `b`
  // is the first byte not yet dealt with. For RAM 0x48000000 to 0x7fffffff with 0x49000000 to
  // 0x49ffffff used, it fills 0x48000000 to 0x48ffffff, moves b to 0x4a000000, and the call after
  // the loop fills the rest.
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

// What registering the images settles for loading them.
struct Boot_plan {
  Boot_modules_image_mode* mods;
  int kernel;
  uint64_t kernel_offset;
  uint32_t first_node;
  uint32_t num_nodes;
  // Entry i belongs to node first_node + i, and is set only when that node has the image.
  uint64_t pager0_offsets[Max_nodes];
  uint64_t roottask_offsets[Max_nodes];
};

void bring_up_console(Loader_options const& options)
{
  if (options.noserial) {
    // From here on output is dropped and a wait for a key returns at once, so -wait cannot hang a
    // loader without a console.
    set_console(nullptr);
    // The kernel must stay off the serial line too.
    kernel_option_flags |= Kernel_option_noserial;
  }
  if (!plat) {
    Libc::printf("No platform found, hangup.\n");
    Cpu::halt();
  }
  if (options.wait)
    wait_for_key();
  Libc::printf("\nVq Bootstrapper\n");
  Libc::printf("  Build: #%s %s, %s\n", build_number, build_date, build_compiler);
}

void collect_memory(Loader_options const& options)
{
  regions_list.init(regions_slots, Regions_slot_count, "regions", ~0ull, ~0ull);
  ram_list.init(ram_slots, Ram_slot_count, "RAM", options.ram_size_limit, ~0ull);
  if (!add_ram_definitions(options.ram_definitions))
    plat->setup_memory_map();
  dump_ram(true);
  plat->post_memory_hook();
  // Firmware that maps free RAM execute-never would fault the kernel in pages not claimed.
  claim_free_memory();
  regions_list.add(bootstrap_region(), false);
  plat->reserve_cpu_boot();
  plat->modules()->reserve();
  reserve_firmware_memory();
}

void register_images(Loader_options const& options, Boot_plan* plan)
{
  apply_modaddr(options.modaddr);

  plan->mods = plat->modules();
  plan->kernel = plan->mods->find_module(Kernel, 0);
  plan->first_node = plat->first_node();
  plan->num_nodes = plat->num_nodes();
  if (plan->kernel < 0)
    panic("No kernel module available");
  // The offset arrays in Boot_plan have Max_nodes entries, so this check must come before the loop
  // that fills them.
  if (plan->num_nodes > Max_nodes)
    panic("The platform has %u nodes, the loader handles at most %u",
          static_cast<unsigned>(plan->num_nodes), Max_nodes);
  register_elf_image(plan->mods->module(plan->kernel, true), Region::Kern, &plan->kernel_offset,
                     plan->first_node, Kernel_alignment);
  for (uint32_t i = 0; i < plan->num_nodes; ++i)
    register_node_images(plan->mods, plan->first_node + i, &plan->pager0_offsets[i],
                         &plan->roottask_offsets[i]);
}

vqutil_vqmod_info* build_module_block(Boot_plan const& plan)
{
  // Uses module_target_address, so apply_modaddr must have checked and rounded it before.
  vqutil_vqmod_info* mbi = plat->modules()->construct_mbi(module_target_address, internal_modules);
  LOADER_ASSERT(mbi->mods_count <= Max_block_modules, Site::Module_count);
  LOADER_ASSERT(plat->current_node() == plan.first_node, Site::Current_node);
  // The block's first entry supplies the kernel's command line. load_nodes and hand_over read it,
  // so it must be set before either runs.
  kernel_cmdline = reinterpret_cast<char const*>(
      reinterpret_cast<vqutil_vqmod_entry const*>(mbi->mods)[0].cmdline);
  regions_list.optimize();
  return mbi;
}

// Loads the kernel and every node's programs and fills each node's pages; the kernel's entry.
uint64_t load_nodes(Boot_plan const& plan, vqutil_vqmod_info* mbi)
{
  Module_desc kernel_desc = plan.mods->module(plan.kernel, true);
  boot_info_t boot_info{};
  boot_info.kernel_entry = load_elf_image(kernel_desc, "[KERNEL]", plan.kernel_offset);
  vq_kernel_info_t* first_kip = find_kip(kernel_desc, plan.kernel_offset, plan.first_node);
  if (!first_kip)
    panic("No KIP found!");
  // Only the first node must have a KIP; a later node without one is skipped, and its programs are
  // not loaded.
  for (uint32_t i = 0; i < plan.num_nodes; ++i) {
    uint32_t node = plan.first_node + i;
    vq_kernel_info_t* kip = i == 0 ? first_kip : find_kip(kernel_desc, plan.kernel_offset, node);
    if (!kip)
      continue;
    // find_kip may return the first node's page again, which must not be copied onto itself.
    if (kip != first_kip)
      copy_kip_strings(first_kip, kip);
    check_kip_strings(kip, node);
    setup_node(plan.mods, kernel_desc, plan.kernel_offset, node, kip, plan.pager0_offsets[i],
               plan.roottask_offsets[i], &boot_info, mbi);
  }
  return boot_info.kernel_entry;
}

[[noreturn]] void hand_over(Preset_option preset, vqutil_vqmod_info const* mbi,
                            uint64_t kernel_entry)
{
  // The fill must come before the bootstrap region leaves the list: while listed, it counts as
  // used and is passed over. Taken out first, it would be overwritten with the preset byte.
  if (preset.on)
    preset_free_memory(preset.byte);
  regions_list.sub(bootstrap_region());
  regions_list.optimize();
  regions_list.dump();
  Libc::printf("  Starting kernel ");
  print_short_cmdline(kernel_cmdline, "[KERNEL]");
  Libc::printf(" at %08lx\n", static_cast<unsigned long>(kernel_entry));
  clean_handed_over_memory(mbi);
  plat->boot_kernel(kernel_entry);
  // The platform's kernel entry ends in the reboot prompt should the kernel return.
  __builtin_unreachable();
}

} // namespace

void preset_free_memory(uint8_t byte)
{
  for (Region const* ram = ram_list.begin(); ram != ram_list.end(); ++ram)
    preset_free_part(ram->begin(), ram->end(), byte);
}

void verbose_memset(unsigned long first, unsigned long last, vq_uint8_t byte)
{
  // Both ends are included, so 0x1000 to 0x1fff is 0x1000 bytes. With the ends swapped, the
  // unsigned length below could wrap to a huge count.
  LOADER_ASSERT(first <= last, Site::Preset_range);
  Libc::printf("Presetting memory %16lx - %16lx to '0x%x'\n", first, last, byte);
  memset(reinterpret_cast<void*>(first), byte, last - first + 1);
  // Free memory is the kernel's: nothing writes it again before the kernel call.
  Cpu::clean_data_cache(first, last);
}

void startup(char const* cmdline)
{
  if (!cmdline || !*cmdline)
    cmdline = "";
  Loader_options const options = read_loader_options(cmdline);
  bring_up_console(options);
  plat->add_internal_modules(internal_modules);
  collect_memory(options);
  Boot_plan plan;
  register_images(options, &plan);
  vqutil_vqmod_info* mbi = build_module_block(plan);
  measure_boot_set(mbi);
  // load_nodes is an argument, so it finishes before hand_over's body starts: the images are in
  // place, and their regions listed, when free memory is preset.
  hand_over(options.preset, mbi, load_nodes(plan, mbi));
}
