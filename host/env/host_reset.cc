#include "env/host_reset.h"

#include <string.h>

#include <vector>

#include "env/host_cpu.h"
#include "env/host_image.h"
#include "libc/loader_state.h"

// The linker collects every LOADER_STATE record into the section and names its bounds. A
// program that links none of the loader's globals has no such section: weak, both bounds
// are then null and there is nothing to reset.
extern "C" __attribute__((weak)) Loader_state_record const __start_loader_state[];
extern "C" __attribute__((weak)) Loader_state_record const __stop_loader_state[];

namespace
{

// The bytes every registered global has when the process starts, as a freshly loaded
// image holds them. Taken at the first reset, after the static constructors, which give
// the platform objects and the EFI console their virtual tables.
std::vector<std::vector<uint8_t>> const& start_values()
{
  static std::vector<std::vector<uint8_t>> const values = [] {
    std::vector<std::vector<uint8_t>> taken;
    for (Loader_state_record const* r = __start_loader_state; r != __stop_loader_state; ++r) {
      uint8_t const* bytes = static_cast<uint8_t const*>(r->address);
      taken.emplace_back(bytes, bytes + r->size);
    }
    return taken;
  }();
  return values;
}

} // namespace

void reset_loader_state()
{
  std::vector<std::vector<uint8_t>> const& values = start_values();
  for (Loader_state_record const* r = __start_loader_state; r != __stop_loader_state; ++r)
    memcpy(r->address, values[static_cast<size_t>(r - __start_loader_state)].data(), r->size);
  set_loader_image(0, nullptr);
  Host_cpu::reset();
}
