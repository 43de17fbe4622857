#pragma once
#include <stdint.h>

#include <vector>

// A loader file shaped like the EFI build's output: one page of headers padded with
// AArch64 no-ops, a code page and `data_pages` of data at file offsets equal to their
// addresses, then a page of zero-initialised data with no bytes in the file; an unfilled
// image info record in the data and an identity record that ends the zero-initialised data
// Fake_loader_data_slack bytes short of the image's end.
constexpr uint32_t Fake_loader_info_offset = 0x2100;
constexpr uint32_t Fake_loader_identity_offset = 0x2180;
constexpr uint32_t Fake_loader_data_slack = 0x240;
std::vector<uint8_t> fake_loader(unsigned data_pages = 2);

// The byte of a PE file that the firmware places at `address` from the load address;
// throws std::out_of_range for an address that no file byte is placed at.
uint8_t* placed_byte(std::vector<uint8_t>& file, uint64_t address);
