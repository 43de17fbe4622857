#pragma once
#include "efi/efi.h"

// Runs the image's constructor tables in order. The board image must do this itself; a
// host process has its constructors run by the C runtime already.
void run_static_constructors();

extern "C" EFI_STATUS efi_main(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table);
