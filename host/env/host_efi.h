#pragma once
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "efi/efi.h"

// A firmware for the host: a system table whose text console and configuration table
// are host objects, and the three gnu-efi library functions the loader calls.
class Host_firmware
{
public:
  Host_firmware();
  Host_firmware(Host_firmware const&) = delete;

  EFI_SYSTEM_TABLE* system_table() { return &_system_table; }

  void add_configuration_table(EFI_GUID const& guid, void* table);
  void queue_key(CHAR16 unicode, CHAR16 scan = 0) { keys.push_back({scan, unicode}); }

  // Every AllocatePages call: type, memory type, pages and the address asked for. Calls
  // are answered with `allocate_status`.
  struct Page_claim {
    EFI_ALLOCATE_TYPE type;
    EFI_MEMORY_TYPE memory_type;
    UINTN pages;
    EFI_PHYSICAL_ADDRESS address;
  };
  std::vector<Page_claim> page_claims;
  EFI_STATUS allocate_status = EFI_SUCCESS;

  // What Print and ConOut->OutputString received, as UCS-2 code units.
  std::u16string printed;
  std::u16string output;
  std::deque<EFI_INPUT_KEY> keys;
  unsigned initialize_lib_calls = 0;
  unsigned read_key_calls = 0;
  // With no key queued, this many key reads in a row end the run with
  // Host_stop{Keys_exhausted}; 0 polls forever.
  unsigned long stop_when_idle = 0;
  unsigned long idle_reads = 0;
  // Called with every code unit the firmware console shows (Print and OutputString).
  std::function<void(char16_t)> on_console;

  static Host_firmware* current;

private:
  EFI_SYSTEM_TABLE _system_table{};
  SIMPLE_TEXT_OUTPUT_INTERFACE _con_out{};
  SIMPLE_INPUT_INTERFACE _con_in{};
  SIMPLE_TEXT_OUTPUT_MODE _mode{};
  EFI_BOOT_SERVICES _boot_services{};
  std::vector<EFI_CONFIGURATION_TABLE> _tables;
};

// Narrows UCS-2 text for comparisons in tests.
std::string narrow(std::u16string const& text);
