#pragma once
// The firmware's measured-boot service (EFI_TCG2_PROTOCOL), which gnu-efi does not carry:
// the records and functions the loader uses, laid out as the firmware lays them out.
#include <stddef.h>
#include <stdint.h>

#include "efi/efi.h"

#define EFI_TCG2_PROTOCOL_GUID                                                                     \
  {                                                                                                \
    0x607f766c, 0x7455, 0x42be,                                                                    \
    {                                                                                              \
      0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f                                               \
    }                                                                                              \
  }

// Bits of the hash algorithm and active bank bitmaps.
constexpr uint32_t Tcg2_sha1 = 1, Tcg2_sha256 = 2, Tcg2_sha384 = 4, Tcg2_sha512 = 8;
// The event type of what a boot loader measures of the system it loads.
constexpr uint32_t Tcg2_ev_ipl = 0xd;
constexpr uint16_t Tcg2_event_header_version = 1;

struct Tcg2_version {
  uint8_t major;
  uint8_t minor;
};

// Not packed: the firmware's record has its natural alignment.
struct Tcg2_boot_service_capability {
  uint8_t size; // set by the caller to the bytes it has room for
  Tcg2_version structure_version;
  Tcg2_version protocol_version;
  uint32_t hash_algorithm_bitmap;
  uint32_t supported_event_logs;
  uint8_t tpm_present_flag;
  uint16_t max_command_size;
  uint16_t max_response_size;
  uint32_t manufacturer_id;
  uint32_t number_of_pcr_banks;
  uint32_t active_pcr_banks;
};

static_assert(sizeof(Tcg2_boot_service_capability) == 36, "capability");
static_assert(offsetof(Tcg2_boot_service_capability, hash_algorithm_bitmap) == 8, "bitmap");
static_assert(offsetof(Tcg2_boot_service_capability, tpm_present_flag) == 16, "present");
static_assert(offsetof(Tcg2_boot_service_capability, active_pcr_banks) == 32, "active");

struct __attribute__((packed)) Tcg2_event_header {
  uint32_t header_size; // of this header
  uint16_t header_version;
  uint32_t pcr_index;
  uint32_t event_type;
};

// The event's own data (its text) follows the header; `size` counts the whole record.
struct __attribute__((packed)) Tcg2_event {
  uint32_t size;
  Tcg2_event_header header;
};

static_assert(sizeof(Tcg2_event_header) == 14, "event header");
static_assert(sizeof(Tcg2_event) == 18, "event");
static_assert(offsetof(Tcg2_event, header) == 4, "header");

struct Tcg2_protocol;

struct Tcg2_protocol {
  EFI_STATUS(EFIAPI* get_capability)(Tcg2_protocol* self, Tcg2_boot_service_capability* capability);
  EFI_STATUS(EFIAPI* get_event_log)
  (Tcg2_protocol* self, uint32_t format, EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last,
   BOOLEAN* truncated);
  EFI_STATUS(EFIAPI* hash_log_extend_event)
  (Tcg2_protocol* self, uint64_t flags, EFI_PHYSICAL_ADDRESS data, uint64_t length,
   Tcg2_event* event);
  EFI_STATUS(EFIAPI* submit_command)
  (Tcg2_protocol* self, uint32_t input_size, uint8_t* input, uint32_t output_size, uint8_t* output);
  EFI_STATUS(EFIAPI* get_active_pcr_banks)(Tcg2_protocol* self, uint32_t* banks);
  EFI_STATUS(EFIAPI* set_active_pcr_banks)(Tcg2_protocol* self, uint32_t banks);
  EFI_STATUS(EFIAPI* get_result_of_set_active_pcr_banks)
  (Tcg2_protocol* self, uint32_t* present, uint32_t* response);
};

static_assert(offsetof(Tcg2_protocol, hash_log_extend_event) == 16, "HashLogExtendEvent");
