#pragma once
#include <stdint.h>

#include <vector>

// A loader file shaped like the EFI build's output: one page of headers padded with
// AArch64 no-ops, a code page and `data_pages` of data, every section at a file offset
// equal to its address, an unfilled image info record in the data and an identity record
// that ends the zero-initialised data Fake_loader_data_slack bytes short of the image's end.
constexpr uint32_t Fake_loader_info_offset = 0x2100;
constexpr uint32_t Fake_loader_identity_offset = 0x2180;
constexpr uint32_t Fake_loader_data_slack = 0x240;
std::vector<uint8_t> fake_loader(unsigned data_pages = 2);
