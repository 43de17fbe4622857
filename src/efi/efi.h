#pragma once
// gnu-efi's headers and library, for C++.
extern "C" {
#include <efi.h>
#include <efilib.h>
}
