// A minimal kernel: it shows what the loader handed over (its info page, its options
// record, the memory descriptors and the modules), calls the root pager and the root task,
// and switches the machine off.
#include "boot_set.h"
#include "console.h"
#include "kernel_info_page.h"
#include "kernel_options_page.h"
#include "module_info_block.h"

// The kernel's info page for its one node, as the image carries it. The loader finds it
// through the program header of type 16 and fills in the memory descriptors, the root
// pager's and root task's entries, the module information block and the platform name.
struct Kernel_page {
  vq_kernel_info_t info;
  char align[8];
  char strings[256]; // the version string, the features, an empty string
  vq_mem_desc_t descriptors[192];
};
static_assert(sizeof(Kernel_page) == Kip_page_size, "one page per node");
static_assert(offsetof(Kernel_page, strings) % 16 == 0, "the string area's offset counts 16 bytes");

constexpr char Version[] = "minimal-os 1.0";

constexpr Kernel_page kernel_page(vq_uint8_t node)
{
  Kernel_page page{};
  page.info.magic = Kip_magic;
  page.info.version = Kip_version_value;
  page.info.offset_version_strings = offsetof(Kernel_page, strings) / 16;
  page.info.node = node;
  page.info.mem_descs = offsetof(Kernel_page, descriptors);
  for (size_t i = 0; i < sizeof(Version); ++i)
    page.strings[i] = Version[i];
  return page;
}

constexpr vq_kernel_options_t kernel_options(vq_uint32_t node)
{
  vq_kernel_options_t options{};
  options.magic[0] = 'C';
  options.magic[1] = 'K';
  options.magic[2] = 'q';
  options.magic[3] = 'V';
  options.version = Kernel_options_version;
  options.node = node;
  return options;
}

// Both have external linkage: the loader changes them before the kernel runs, so the
// compiler must not take the values above for granted.
extern "C" {
alignas(Kip_page_size) __attribute__((section(".kip"), used)) Kernel_page kip_page = kernel_page(0);
__attribute__((section(".kernel_options"), used)) vq_kernel_options_t options_record =
    kernel_options(0);
[[noreturn]] void power_off();
[[noreturn]] void kernel_main();
}

namespace
{

// Bytes 20 to 27 of the serial port description: its register base.
uint64_t console_base(vq_kernel_options_t const& options)
{
  uint64_t base = 0;
  for (int i = 7; i >= 0; --i)
    base = base << 8 | options.uart[20 + i];
  return base;
}

bool same(char const* a, char const* b)
{
  while (*a && *a == *b)
    ++a, ++b;
  return *a == *b;
}

void show_descriptors(Console& out, Kernel_page const& page)
{
  out << "kernel: memory descriptors (type, first, last):\n";
  for (vq_mem_desc_t const& d : page.descriptors) {
    vq_uint64_t const type = d.first & Mem_desc_type_mask;
    if (type == 0)
      break;
    out << "  ";
    out.decimal(type);
    out << " " << (d.first & ~Mem_desc_kib_mask) << " " << d.last << "\n";
  }
}

void show_modules(Console& out, vq_kernel_info_t const* kip)
{
  vqutil_vqmod_info const* mbi = module_info(kip);
  out << "kernel: ";
  out.decimal(mbi->mods_count);
  out << " modules\n";
  for (vq_uint32_t i = 0; i < mbi->mods_count; ++i) {
    vqutil_vqmod_entry const* m = module(kip, i);
    out << "  type ";
    out.decimal(m->flags);
    out << " at " << m->mod_start << ", ";
    out.decimal(m->mod_end - m->mod_start);
    out << " bytes: " << (m->cmdline ? reinterpret_cast<char const*>(m->cmdline) : "") << "\n";
  }
}

void start(Console& out, char const* role, vq_uint64_t entry, vq_kernel_info_t const* kip,
           uint64_t base)
{
  if (!entry) {
    out << "kernel: no " << role << "\n";
    return;
  }
  out << "kernel: calling the " << role << " at " << entry << "\n";
  reinterpret_cast<Program_entry>(entry)(kip, base);
}

} // namespace

void kernel_main()
{
  vq_kernel_info_t const* kip = &kip_page.info;
  uint64_t const base = console_base(options_record);
  // The only console here is QEMU virt's PL011; on another board the kernel stays silent.
  if (!kip->user_ptr || !base || !same(kip->platform_name, "qemu-virt"))
    power_off();

  Console out(base);
  out << "kernel: " << Version << " on " << kip->platform_name << ", node ";
  out.decimal(kip->node);
  out << "\nkernel: command line: " << command_line(kip, Module_kernel) << "\n";
  out << "kernel: options flags " << options_record.flags << ", kmemsize ";
  out.decimal(options_record.kmemsize);
  out << "\n";
  show_descriptors(out, kip_page);
  show_modules(out, kip);
  start(out, "root pager", kip->sigma0_ip, kip, base);
  start(out, "root task", kip->root_ip, kip, base);
  out << "kernel: switching off\n";
  power_off();
}
