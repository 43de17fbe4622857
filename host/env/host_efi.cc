#include "env/host_efi.h"

#include <string.h>

#include "env/host_stop.h"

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
  fw->page_claims.push_back({type, memory_type, pages, *address});
  return fw->allocate_status;
}

} // namespace

Host_firmware::Host_firmware()
{
  _boot_services.AllocatePages = allocate_pages;
  _system_table.BootServices = &_boot_services;
  _con_out.OutputString = output_string;
  _con_out.Mode = &_mode;
  _con_in.ReadKeyStroke = read_key_stroke;
  _system_table.ConOut = &_con_out;
  _system_table.ConIn = &_con_in;
  current = this;
}

void Host_firmware::add_configuration_table(EFI_GUID const& guid, void* table)
{
  _tables.push_back({guid, table});
  _system_table.NumberOfTableEntries = _tables.size();
  _system_table.ConfigurationTable = _tables.data();
}

std::string narrow(std::u16string const& text)
{
  std::string s;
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
  UINTN n = 0;
  for (; format[n]; ++n) {
    fw->printed.push_back(format[n]);
    if (fw->on_console)
      fw->on_console(format[n]);
  }
  return n;
}

EFI_STATUS LibGetSystemConfigurationTable(EFI_GUID* guid, VOID** table)
{
  EFI_SYSTEM_TABLE* st = Host_firmware::current->system_table();
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    if (memcmp(&st->ConfigurationTable[i].VendorGuid, guid, sizeof(EFI_GUID)) == 0) {
      *table = st->ConfigurationTable[i].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
}
