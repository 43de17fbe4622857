/*
 * A fake UEFI firmware for the loader to run against. The constructor puts the service functions
 * into the system table, and since UEFI calls carry no reference to the object, they find it
 * through Host_firmware::current. Services record what they were asked and take their answers from
 * the object's fields, which can also make them fail. Page allocation and the memory map share one
 * memory_map, so a granted claim shows in the next map and its key. Services that end the run
 * throw Host_stop through the caller.
 */
#include "env/host_efi.h"

#include <string.h>

#include "env/host_stop.h"

// Null until a Host_firmware is constructed, so no service may be called before that.
Host_firmware* Host_firmware::current;

namespace
{

EFI_STATUS EFIAPI output_string(SIMPLE_TEXT_OUTPUT_INTERFACE*, CHAR16* text)
{
  Host_firmware* fw = Host_firmware::current;
  for (; *text; ++text) {
    fw->output.push_back(*text);
    if (fw->on_console)
      fw->on_console(*text);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI read_key_stroke(SIMPLE_INPUT_INTERFACE*, EFI_INPUT_KEY* key)
{
  Host_firmware* fw = Host_firmware::current;
  ++fw->read_key_calls;
  if (fw->keys.empty()) {
    // Counts reads in a row that found no key: with stop_when_idle at 3 the third one ends the
    // run, with 0 none does.
    if (fw->stop_when_idle && ++fw->idle_reads >= fw->stop_when_idle)
      throw Host_stop{Host_stop::Keys_exhausted, 0};
    return EFI_NOT_READY;
  }
  fw->idle_reads = 0;
  *key = fw->keys.front();
  fw->keys.pop_front();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS* address)
{
  Host_firmware* fw = Host_firmware::current;
  // Runs before the request is judged, so a change it makes to the map already affects this
  // answer.
  if (fw->on_service)
    fw->on_service(fw->memory_map);
  EFI_STATUS status = EFI_UNSUPPORTED;
  // A refusal set for this address wins over the map and leaves it unchanged. Types other than
  // AllocateAddress stay EFI_UNSUPPORTED.
  auto refusal = fw->refusals.find(*address);
  if (type == AllocateAddress && refusal != fw->refusals.end())
    status = refusal->second;
  else if (type == AllocateAddress)
    status = fw->memory_map.allocate_address(*address, pages, memory_type);
  // Refused claims are recorded too, with their status.
  fw->page_claims.push_back({type, memory_type, pages, *address, status});
  return status;
}

EFI_STATUS EFIAPI get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                 UINTN* descriptor_size, UINT32* version)
{
  Host_firmware* fw = Host_firmware::current;
  ++fw->memory_map_reads;
  if (fw->on_service)
    fw->on_service(fw->memory_map);
  if (fw->memory_map_status != EFI_SUCCESS)
    return fw->memory_map_status;
  // A copy, so that edits to the listing change neither the map that allocations are judged by nor
  // its key.
  std::vector<Firmware_layout::Memory_map::Entry> listed = fw->memory_map.entries();
  if (fw->listing)
    fw->listing(listed);
  std::vector<uint8_t> bytes =
      Firmware_layout::Memory_map::descriptors(listed, fw->descriptor_size);
  *descriptor_size = fw->descriptor_size;
  *version = EFI_MEMORY_DESCRIPTOR_VERSION;
  *key = fw->memory_map.key();
  // With 48-byte descriptors ten entries need 480 bytes: a caller offering 400 gets 480 back in
  // `size` and nothing in `map`, though the key, version and descriptor size are already set.
  if (*size < bytes.size()) {
    *size = bytes.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  *size = bytes.size();
  // An empty vector may hand out a null pointer, which memcpy must not get even for zero bytes.
  if (!bytes.empty())
    memcpy(map, bytes.data(), bytes.size());
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_watchdog_timer(UINTN seconds, UINT64, UINTN, CHAR16*)
{
  Host_firmware* fw = Host_firmware::current;
  ++fw->watchdog_calls;
  // A refused call is counted but leaves the recorded timeout as it was.
  if (fw->watchdog_status == EFI_SUCCESS)
    fw->watchdog_seconds = seconds;
  return fw->watchdog_status;
}

EFI_STATUS EFIAPI reset_system(EFI_RESET_TYPE type, EFI_STATUS, UINTN, CHAR16*)
{
  Host_firmware* fw = Host_firmware::current;
  // Recorded before the throw, so the reset type is kept whether or not the call returns.
  fw->resets.push_back(type);
  if (!fw->reset_returns)
    throw Host_stop{Host_stop::Reboot, static_cast<uint64_t>(type)};
  return EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI locate_protocol(EFI_GUID* guid, VOID*, VOID** found)
{
  EFI_GUID const tcg2 = EFI_TCG2_PROTOCOL_GUID;
  Tcg2_protocol* offered = Host_firmware::current->tcg2();
  if (!offered || memcmp(guid, &tcg2, sizeof(tcg2)) != 0)
    return EFI_NOT_FOUND;
  *found = offered;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI get_capability(Tcg2_protocol*, Tcg2_boot_service_capability* capability)
{
  Host_firmware* fw = Host_firmware::current;
  // The caller states the size of its structure in `size`; one that is too small is refused before
  // anything is written to it.
  if (capability->size < sizeof(Tcg2_boot_service_capability))
    return EFI_BUFFER_TOO_SMALL;
  *capability = Tcg2_boot_service_capability{};
  // The assignment above has cleared the caller's size, so it is filled in again.
  capability->size = sizeof(Tcg2_boot_service_capability);
  capability->structure_version = {1, 1};
  capability->protocol_version = {1, 1};
  capability->hash_algorithm_bitmap = 0xf;
  capability->supported_event_logs = 2;
  capability->tpm_present_flag = fw->tpm_present();
  capability->number_of_pcr_banks = 4;
  capability->active_pcr_banks = fw->tpm.banks();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI hash_log_extend_event(Tcg2_protocol*, uint64_t flags, EFI_PHYSICAL_ADDRESS data,
                                        uint64_t length, Tcg2_event* event)
{
  Host_firmware* fw = Host_firmware::current;
  // Refusals are keyed by call number from 0, and refused calls count as well: key 1 hits the
  // second call, whatever the first returned.
  auto refusal = fw->extend_refusals.find(fw->extend_calls++);
  if (refusal != fw->extend_refusals.end())
    return refusal->second;
  if (!fw->tpm_present())
    return EFI_DEVICE_ERROR;
  // The protocol's own numbers, not the loader's header's: a firmware refuses an event of
  // another header version or size whatever the loader was built with.
  constexpr uint32_t Protocol_header_size = 14;
  constexpr uint16_t Protocol_header_version = 1;
  // The null check comes first because the others read through `event`. The lower bound on its
  // size keeps the subtraction below from wrapping.
  if (!event || flags || !data || event->header.header_size != Protocol_header_size ||
      event->header.header_version != Protocol_header_version || event->size < sizeof(Tcg2_event) ||
      event->header.pcr_index >= Pcr_log::Pcr_count)
    return EFI_INVALID_PARAMETER;
  // The event text follows the structure directly and is taken by length, so it needs no
  // terminator; an event of exactly sizeof(Tcg2_event) has an empty text.
  char const* text = reinterpret_cast<char const*>(event + 1);
  fw->tpm.extend(event->header.pcr_index, event->header.event_type,
                 std::string(text, event->size - sizeof(Tcg2_event)),
                 reinterpret_cast<uint8_t const*>(data), length);
  return EFI_SUCCESS;
}

} // namespace

void Host_firmware::offer_tpm(uint32_t banks, bool present)
{
  // Replaces the log, while extend_calls runs on, so refusal numbers still count from the object's
  // first extend call.
  tpm = Pcr_log(banks);
  _tpm_offered = true;
  _tpm_present = present;
}

Host_firmware::Host_firmware()
{
  // The tables point at members of this same object, so a copy's tables would still lead to the
  // original.
  _runtime_services.ResetSystem = reset_system;
  _system_table.RuntimeServices = &_runtime_services;
  _boot_services.AllocatePages = allocate_pages;
  _boot_services.GetMemoryMap = get_memory_map;
  _boot_services.SetWatchdogTimer = set_watchdog_timer;
  _boot_services.LocateProtocol = locate_protocol;
  _tcg2.get_capability = get_capability;
  _tcg2.hash_log_extend_event = hash_log_extend_event;
  _system_table.BootServices = &_boot_services;
  _con_out.OutputString = output_string;
  _con_out.Mode = &_mode;
  _con_in.ReadKeyStroke = read_key_stroke;
  _system_table.ConOut = &_con_out;
  _system_table.ConIn = &_con_in;
  // The object constructed last answers all services.
  current = this;
}

void Host_firmware::add_configuration_table(EFI_GUID const& guid, void* table)
{
  _tables.push_back({guid, table});
  // push_back may move the array, so the table's pointer is renewed after each addition; a pointer
  // read from it earlier may no longer hold.
  _system_table.NumberOfTableEntries = _tables.size();
  _system_table.ConfigurationTable = _tables.data();
}

std::string narrow(std::u16string const& text)
{
  std::string s;
  // Works per UTF-16 unit: a character outside the basic plane becomes two question marks.
  for (char16_t c : text)
    s.push_back(c < 0x100 ? static_cast<char>(c) : '?');
  return s;
}

extern "C" {

VOID InitializeLib(EFI_HANDLE, EFI_SYSTEM_TABLE*)
{
  ++Host_firmware::current->initialize_lib_calls;
}

UINTN Print(CONST CHAR16* format, ...)
{
  Host_firmware* fw = Host_firmware::current;
  // The format is recorded unexpanded and the arguments are ignored: "%d" stays two characters.
  // The carriage returns sent to on_console are neither recorded nor counted in the result.
  UINTN n = 0;
  for (; format[n]; ++n) {
    fw->printed.push_back(format[n]);
    // gnu-efi's Print sends a carriage return before every line feed.
    if (fw->on_console && format[n] == u'\n')
      fw->on_console(u'\r');
    if (fw->on_console)
      fw->on_console(format[n]);
  }
  return n;
}

EFI_STATUS LibGetSystemConfigurationTable(EFI_GUID* guid, VOID** table)
{
  EFI_SYSTEM_TABLE* st = Host_firmware::current->system_table();
  // The first entry with the GUID wins if it was added twice; without a match `table` is left
  // alone.
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    if (memcmp(&st->ConfigurationTable[i].VendorGuid, guid, sizeof(EFI_GUID)) == 0) {
      *table = st->ConfigurationTable[i].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
}
