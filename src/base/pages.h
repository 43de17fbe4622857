#pragma once
#include <stdint.h>

// The loader places and reserves memory in pages of 4 KiB.
constexpr uint64_t Page_size = 4096;

// A value in the last page of the address space rounds up to 0; callers that can meet
// one check for it.
constexpr uint64_t round_up_page(uint64_t value)
{
  return (value + Page_size - 1) & ~(Page_size - 1);
}

constexpr uint64_t round_down_page(uint64_t value)
{
  return value & ~(Page_size - 1);
}

// The last byte of the page that holds `address`.
constexpr uint64_t page_last(uint64_t address)
{
  return address | (Page_size - 1);
}

// Whether `size` bytes from `first` run past the top of the address space.
constexpr bool passes_top(uint64_t first, uint64_t size)
{
  return size != 0 && first + (size - 1) < first;
}
