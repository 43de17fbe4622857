/*
 * init_efi fills the shared efi_env; an rsdp of 0 means none was found.
 */
#pragma once
#include <stdint.h>

#include "efi/efi.h"

struct Efi_environment {
  EFI_HANDLE image_handle;
  EFI_SYSTEM_TABLE* system_table;
  uint64_t rsdp;
};

extern Efi_environment efi_env;

void init_efi(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table);
