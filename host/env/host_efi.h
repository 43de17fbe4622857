#pragma once
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "efi/efi.h"
#include "efi/tcg2.h"
#include "env/firmware_layout.h"
#include "env/pcr_log.h"

// A firmware for the host: a system table whose text console, configuration table, memory
// map, system reset and measured-boot service are host objects, and the three gnu-efi
// library functions the loader calls.
class Host_firmware
{
public:
  Host_firmware();
  Host_firmware(Host_firmware const&) = delete;

  EFI_SYSTEM_TABLE* system_table() { return &_system_table; }

  void add_configuration_table(EFI_GUID const& guid, void* table);
  void queue_key(CHAR16 unicode, CHAR16 scan = 0) { keys.push_back({scan, unicode}); }

  // The memory map GetMemoryMap reports; AllocatePages with AllocateAddress allocates from
  // it as the firmware does, other kinds of allocation are unsupported.
  Firmware_layout::Memory_map memory_map;
  // GetMemoryMap fails with this status unless it is EFI_SUCCESS.
  EFI_STATUS memory_map_status = EFI_SUCCESS;
  // The size GetMemoryMap reports per descriptor (U-Boot's is the record's own 40 bytes).
  UINTN descriptor_size = Firmware_layout::Descriptor_size;
  // Rewrites the entries GetMemoryMap lists, as firmware keeps its map in its own order and
  // splits it where attributes differ; allocation still works on `memory_map`.
  std::function<void(std::vector<Firmware_layout::Memory_map::Entry>&)> listing;
  // Called before every GetMemoryMap and every AllocatePages, as the firmware's own
  // allocations happen at any time.
  std::function<void(Firmware_layout::Memory_map&)> on_service;
  // AllocatePages at one of these addresses is refused with the status, map unchanged.
  std::map<EFI_PHYSICAL_ADDRESS, EFI_STATUS> refusals;

  // Every AllocatePages call: type, memory type, pages, the address asked for and the
  // answer.
  struct Page_claim {
    EFI_ALLOCATE_TYPE type;
    EFI_MEMORY_TYPE memory_type;
    UINTN pages;
    EFI_PHYSICAL_ADDRESS address;
    EFI_STATUS status;
  };
  std::vector<Page_claim> page_claims;
  unsigned memory_map_reads = 0;

  // The watchdog the firmware arms for five minutes before it starts an application.
  // SetWatchdogTimer answers with `watchdog_status`; when that is EFI_SUCCESS it sets the
  // timeout (0 switches the watchdog off).
  UINTN watchdog_seconds = 300;
  EFI_STATUS watchdog_status = EFI_SUCCESS;
  unsigned watchdog_calls = 0;

  // Offers the TCG2 protocol through LocateProtocol, with a TPM whose active banks are these
  // bits, or without a TPM; the PCRs start at zero. Without this call the firmware has no
  // such protocol.
  void offer_tpm(uint32_t banks, bool present = true);
  // The events HashLogExtendEvent logged and the PCRs they extended.
  Pcr_log tpm;
  // HashLogExtendEvent answers the call of this number (from 0) with the status, logging and
  // extending nothing.
  std::map<unsigned, EFI_STATUS> extend_refusals;
  unsigned extend_calls = 0;

  // Every ResetSystem call's reset type. A reset ends the run as a reboot, unless it comes
  // back as a firmware's whose reset failed.
  std::vector<EFI_RESET_TYPE> resets;
  bool reset_returns = false;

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

  Tcg2_protocol* tcg2() { return _tpm_offered ? &_tcg2 : nullptr; }
  bool tpm_present() const { return _tpm_present; }

private:
  EFI_SYSTEM_TABLE _system_table{};
  SIMPLE_TEXT_OUTPUT_INTERFACE _con_out{};
  SIMPLE_INPUT_INTERFACE _con_in{};
  SIMPLE_TEXT_OUTPUT_MODE _mode{};
  EFI_BOOT_SERVICES _boot_services{};
  EFI_RUNTIME_SERVICES _runtime_services{};
  Tcg2_protocol _tcg2{};
  bool _tpm_offered = false;
  bool _tpm_present = false;
  std::vector<EFI_CONFIGURATION_TABLE> _tables;
};

// Narrows UCS-2 text for comparisons in tests.
std::string narrow(std::u16string const& text);
