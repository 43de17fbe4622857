// The demo kernel's report: what the loader handed over, as JSON. Freestanding (no C library,
// no heap) so that the kernel and a host test build the same code.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct Report_input {
  uint64_t kernel_entry;
  unsigned char const* kip_pages; // the kernel info page segment, one 4096-byte page per node
  size_t kip_size;
  unsigned char const* options; // the kernel options segment, one 192-byte record per node
  size_t options_size;
};

// Receives the report text character by character; line ends are plain "\n".
struct Report_output {
  void (*put)(char c, void* context);
  void* context;
};

// The options record that carries the node's number, or null.
unsigned char const* find_options_record(Report_input const& in, uint32_t node);

// The options record of the first node whose page the loader filled in; its serial description
// is the port the report goes to. Null when the loader filled no page.
unsigned char const* first_filled_options(Report_input const& in);

// The register base of the serial port an options record describes.
uint64_t options_uart_base(unsigned char const* record);

void write_report(Report_input const& in, Report_output const& out);
