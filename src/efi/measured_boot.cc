/*
 * Measures what the kernel is about to receive into the TPM through the firmware. measure_boot_set
 * looks up the service, then sends the command lines and after them the module bytes through one
 * Measurer, which counts the accepted events. Each event's text is built directly in the shared
 * static `record`, and extend then fills in the header in front of it. Only one event can
 * therefore be under construction at a time.
 */
#include "efi/measured_boot.h"

#include <string.h>

#include "efi/efi_env.h"
#include "efi/tcg2.h"
#include "libc/libc.h"
#include "libc/loader_state.h"
#include "modules/image_info.h"

namespace
{

constexpr uint32_t Command_line_pcr = 8;
constexpr uint32_t Module_pcr = 9;
// An event's text carries at most this much of a module's name, so that it fits its buffer.
constexpr size_t Name_limit = 128;
// The longest text fits: 23 characters of "command line of module ", up to 10 digits, a blank and
// 128 of the name make 162 of the 192 bytes.
constexpr size_t Text_room = 64 + Name_limit;

struct __attribute__((packed)) Event_record {
  Tcg2_event event;
  char text[Text_room];
};

Event_record record;
LOADER_STATE(record);

// The text of an event, built in the record behind its header.
class Event_text
{
public:
  // Stops at the terminator, the limit or the end of the buffer, whichever comes first. The text
  // gets no terminator; length() alone says where it ends.
  Event_text& add(char const* s, size_t limit = Text_room)
  {
    for (size_t i = 0; s[i] && i < limit && _length < Text_room; ++i)
      record.text[_length++] = s[i];
    return *this;
  }

  Event_text& add_number(uint32_t n)
  {
    // Ten digits hold the largest 32-bit value, 4294967295. They are produced last digit first and
    // copied out backwards; the do loop makes 0 come out as "0".
    char digits[10];
    unsigned count = 0;
    do
      digits[count++] = static_cast<char>('0' + n % 10);
    while (n /= 10);
    while (count && _length < Text_room)
      record.text[_length++] = digits[--count];
    return *this;
  }

  // A module's name: its command line up to the first blank.
  Event_text& add_name(char const* cmdline)
  {
    char const* blank = strchr(cmdline, ' ');
    size_t length = blank ? static_cast<size_t>(blank - cmdline) : strlen(cmdline);
    return add(cmdline, length < Name_limit ? length : Name_limit);
  }

  size_t length() const { return _length; }

private:
  size_t _length = 0;
};

Tcg2_protocol* tpm_service()
{
  EFI_GUID guid = EFI_TCG2_PROTOCOL_GUID;
  void* found = nullptr;
  EFI_STATUS status = efi_env.system_table->BootServices->LocateProtocol(&guid, nullptr, &found);
  if (EFI_ERROR(status) || !found)
    return nullptr;
  Tcg2_protocol* tcg2 = static_cast<Tcg2_protocol*>(found);
  Tcg2_boot_service_capability capability{};
  // The firmware reads this size to learn how much it may fill in, so it has to be set before the
  // call.
  capability.size = sizeof(capability);
  if (EFI_ERROR(tcg2->get_capability(tcg2, &capability)) || !capability.tpm_present_flag)
    return nullptr;
  return tcg2;
}

struct Measurer {
  Tcg2_protocol* tcg2;
  unsigned events;

  void extend(uint32_t pcr, void const* data, uint64_t size, Event_text const& text)
  {
    // The size covers the 18 header bytes and the text: "loader command line" has 19 characters,
    // which gives 37.
    record.event.size = static_cast<uint32_t>(sizeof(Tcg2_event) + text.length());
    record.event.header.header_size = sizeof(Tcg2_event_header);
    record.event.header.header_version = Tcg2_event_header_version;
    record.event.header.pcr_index = pcr;
    record.event.header.event_type = Tcg2_ev_ipl;
    EFI_STATUS status = tcg2->hash_log_extend_event(
        tcg2, 0, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(data), size, &record.event);
    if (!EFI_ERROR(status)) {
      ++events;
      return;
    }
    // The precision bounds the print, because the text is not terminated.
    Libc::printf("  WARNING: the TPM did not measure the %.*s (status %#lx) into PCR %u\n",
                 static_cast<int>(text.length()), record.text, static_cast<unsigned long>(status),
                 static_cast<unsigned>(pcr));
  }
};

char const* entry_cmdline(vqutil_vqmod_entry const& entry)
{
  return entry.cmdline ? reinterpret_cast<char const*>(entry.cmdline) : "";
}

} // namespace

void measure_boot_set(vqutil_vqmod_info const* mbi)
{
  Tcg2_protocol* tcg2 = tpm_service();
  if (!tcg2)
    return;
  Measurer measurer{tcg2, 0};
  vqutil_vqmod_entry const* entries = reinterpret_cast<vqutil_vqmod_entry const*>(mbi->mods);
  uint32_t count = module_records().count;
  char const* own = loader_cmdline() ? loader_cmdline() : "";
  // The text argument is complete in `record` before extend runs, and the firmware has logged it
  // before the next Event_text overwrites it.
  measurer.extend(Command_line_pcr, own, strlen(own), Event_text().add("loader command line"));
  for (uint32_t i = 0; i < count; ++i) {
    char const* cmdline = entry_cmdline(entries[i]);
    measurer.extend(
        Command_line_pcr, cmdline, strlen(cmdline),
        Event_text().add("command line of module ").add_number(i).add(" ").add_name(cmdline));
  }
  // An extend folds the new digest into the PCR's old value, so the order of the modules decides
  // the final PCR 9.
  for (uint32_t i = 0; i < count; ++i)
    measurer.extend(
        Module_pcr, reinterpret_cast<void const*>(entries[i].mod_start),
        entries[i].mod_end - entries[i].mod_start,
        Event_text().add("module ").add_number(i).add(" ").add_name(entry_cmdline(entries[i])));
  Libc::printf("  Measured the boot set into PCR 8 and PCR 9: %u events\n", measurer.events);
}
