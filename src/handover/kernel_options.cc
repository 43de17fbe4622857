/*
 * Prepares the options record through which a node's kernel receives its command line settings.
 * setup_kernel_options_page runs the steps in a fixed order: locate the record, check its magic
 * and version, apply the command line, then add the serial port description and the flags of
 * loader and platform. The check has to come before the first write, because the fallback location
 * is an assumption. Flags are ORed in throughout, so bits already set in the loaded record
 * survive. A record that is not found or does not match ends in a panic.
 */
#include "handover/kernel_options.h"

#include <string.h>

#include "base/options.h"
#include "base/panic.h"
#include "elf/elf.h"
#include "handover/kernel_pages.h"
#include "handover/kip_location.h"
#include "kernel_options_page.h"
#include "libc/libc.h"
#include "libc/loader_state.h"
#include "platform/platform_arm.h"

uint32_t kernel_option_flags;
LOADER_STATE(kernel_option_flags);

// The value options come first; apply_kernel_options relies on that order.
Kernel_option const kernel_option_table[16] = {
    {" -kmemsize", Kernel_option_kmemsize, offsetof(vq_kernel_options_t, kmemsize)},
    {" -tbuf_entries", Kernel_option_tbuf_entries, offsetof(vq_kernel_options_t, tbuf_entries)},
    {" -out_buf", Kernel_option_out_buf, offsetof(vq_kernel_options_t, out_buf)},
    {" -wait", Kernel_option_wait, 0},
    {" -serial_esc", Kernel_option_serial_esc, 0},
    {" -noserial", Kernel_option_noserial, 0},
    {" -noscreen", Kernel_option_noscreen, 0},
    {" -esc", Kernel_option_esc, 0},
    {" -nokmo", Kernel_option_nokmo, 0},
    {" -nohlt", Kernel_option_nohlt, 0},
    {" -apic", Kernel_option_apic, 0},
    {" -loadcnt", Kernel_option_loadcnt, 0},
    {" -watchdog", Kernel_option_watchdog, 0},
    {" -irq0", Kernel_option_irq0, 0},
    {" -nosfn", Kernel_option_nosfn, 0},
    {" -kmo_never_stop", Kernel_option_kmo_never_stop, 0},
};

namespace
{

// Number of leading rows in kernel_option_table that take a number. A new value option belongs
// among them and raises this count; otherwise it would be treated as a plain flag and its number
// ignored.
constexpr unsigned Value_options = 3;
// Longest text stored, without its terminator: at most 128 bytes are written.
constexpr unsigned Kmo_cmd_length = 127;

// Records are addressed as raw bytes; memcpy reads a field without assuming alignment or breaking
// the aliasing rules.
uint32_t load32(uint8_t const* where)
{
  uint32_t v;
  memcpy(&v, where, sizeof(v));
  return v;
}

void store32(uint8_t* where, uint32_t v)
{
  memcpy(where, &v, sizeof(v));
}

void add_flag(uint8_t* record, uint32_t flag)
{
  store32(record + offsetof(vq_kernel_options_t, flags),
          load32(record + offsetof(vq_kernel_options_t, flags)) | flag);
}

uint8_t* record_of_node(Module_desc const& kernel, uint64_t first, uint64_t size, uint32_t node)
{
  // Visits the slots that fit the segment whole: a segment of two and a half records has slots at
  // distance 0 and at one record. The size is tested first because the subtraction would wrap for
  // a segment smaller than one record.
  for (uint64_t distance = 0; size >= Kernel_options_size && size - Kernel_options_size >= distance;
       distance += Kernel_options_size) {
    uint8_t* slot = reinterpret_cast<uint8_t*>(first + distance);
    // Must precede the read of the node field, since the address comes from the program headers.
    if (!loaded_kernel_holds(first + distance, Kernel_options_size))
      panic("\nDamaged ELF image '%s': kernel options record at 0x%lx lies outside the loaded "
            "kernel",
            reinterpret_cast<char const*>(kernel.name), first + distance);
    if (load32(slot + offsetof(vq_kernel_options_t, node)) == node) {
      Libc::printf("  found node %u kernel options (via ELF) at %p\n", node,
                   static_cast<void*>(slot));
      return slot;
    }
  }
  panic("Cannot find node in kernel options page");
}

// The text right behind an option when it is followed by a blank or "=", else null.
char const* separated_value(char const* cmdline, char const* text)
{
  // In "-kmemsize=16" the result points at "16". An option at the end of the line, or one that
  // runs on into other letters, has no separator and counts as absent.
  char const* separator = option_value(cmdline, text, Option_match::Anywhere);
  if (!separator)
    return nullptr;
  return *separator == ' ' || *separator == '=' ? separator + 1 : nullptr;
}

void apply_value_option(char const* cmdline, Kernel_option const& option, uint8_t* record)
{
  char const* value = separated_value(cmdline, option.text);
  if (!value)
    return;
  add_flag(record, option.flag);
  // Base 0 accepts decimal, octal and hexadecimal: " -tbuf_entries=0x400" stores 1024. Text that
  // is not a number stores 0 with the flag set, and the record keeps the low 32 bits of larger
  // values.
  store32(record + option.value_offset, static_cast<uint32_t>(Libc::strtol(value, nullptr, 0)));
}

void apply_kmo_cmd(char const* cmdline, uint8_t* record)
{
  char const* value = separated_value(cmdline, " -kmo_cmd");
  if (!value)
    return;
  add_flag(record, Kernel_option_kmo_cmd);
  char* to = reinterpret_cast<char*>(record + offsetof(vq_kernel_options_t, kmo_cmd));
  unsigned n = 0;
  // The text ends at the first blank, so " -kmo_cmd=abc -wait" stores "abc"; longer text is cut
  // without a message.
  for (; n < Kmo_cmd_length && value[n] && value[n] != ' '; ++n)
    to[n] = value[n];
  to[n] = 0;
}

void warn_serial_options(char const* cmdline)
{
  if (!strstr(cmdline, "-comport") && !strstr(cmdline, "-comspeed") && !strstr(cmdline, "-comirq"))
    return;
  Libc::printf("WARNING: Command line options -comport, -comspeed and -comirq\n"
               "         have been moved to bootstrap and are shared between\n"
               "         Morvik and bootstrap now. Please remove them from\n"
               "         your Morvik command line, they do not have an effect\n"
               "         there.\n");
}

} // namespace

uint8_t* find_kernel_options(Module_desc const& kernel, uint64_t offset, uint32_t node,
                             vq_kernel_info_t* kip)
{
  uint64_t address, size;
  // The segment gives the linked address, so the load offset is added. Results other than 1 lead
  // to the assumed place, where `node` plays no part because `kip` already belongs to the node.
  if (find_segment_of_class(kernel, Segment_class_kernel_options, &address, &size) == 1)
    return record_of_node(kernel, address + offset, size, node);
  Libc::printf("  assuming kernel options directly following the KIP.\n");
  uint64_t behind = reinterpret_cast<uint64_t>(kip) + sizeof(vq_kernel_info_t);
  // Rounds up to a page boundary: with the page at 0x80001000 and the structure ending inside it,
  // the record is expected at 0x80002000.
  uint64_t record = (behind + Kip_page_size - 1) & ~uint64_t(Kip_page_size - 1);
  // Behind the last page of a damaged kernel there may be no memory the loader knows; no
  // record can be found there.
  if (!loaded_kernel_holds(record, Kernel_options_size))
    panic("Could not find kernel options page");
  return reinterpret_cast<uint8_t*>(record);
}

void check_kernel_options(uint8_t const* record)
{
  // The magic is compared before the version, because the version field means nothing in memory
  // that is not an options record.
  if (memcmp(record, "CKqV", 4) != 0)
    panic("Could not find kernel options page");
  uint32_t version = load32(record + offsetof(vq_kernel_options_t, version));
  if (version != Kernel_options_version)
    panic("Cannot boot kernel with incompatible options version: %lu, need %u",
          static_cast<unsigned long>(version), Kernel_options_version);
}

void apply_kernel_options(char const* cmdline, uint8_t* record)
{
  if (!cmdline)
    return;
  // Starts behind the value options, which must set their flag only when a value follows.
  for (unsigned i = Value_options; i < sizeof(kernel_option_table) / sizeof(kernel_option_table[0]);
       ++i)
    if (find_option(cmdline, kernel_option_table[i].text, Option_match::Anywhere))
      add_flag(record, kernel_option_table[i].flag);
  for (unsigned i = 0; i < Value_options; ++i)
    apply_value_option(cmdline, kernel_option_table[i], record);
  apply_kmo_cmd(cmdline, record);
  warn_serial_options(cmdline);
}

uint8_t* setup_kernel_options_page(Module_desc const& kernel, uint64_t kernel_offset, uint32_t node,
                                   vq_kernel_info_t* kip, char const* cmdline)
{
  uint8_t* options = find_kernel_options(kernel, kernel_offset, node, kip);
  check_kernel_options(options);
  apply_kernel_options(cmdline, options);
  auto* record = reinterpret_cast<vq_kernel_options_t*>(options);
  // Cleared first so that fields the platform leaves alone read as zero instead of what the kernel
  // image held there.
  memset(record->uart, 0, sizeof(record->uart));
  plat->describe_uart(record->uart);
  record->flags |= kernel_option_flags | plat->option_flags();
  return options;
}
