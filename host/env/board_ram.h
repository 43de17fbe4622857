#pragma once
// The RAM banks of each board that bootsim simulates, as its firmware finds them.
#include <stdint.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "env/host_ram.h"

// QEMU's virt board with the 2 GiB that scripts/qemu-boot gives it by default; the 1 GiB
// firmware layouts end it at 0x7fffffff. The loader takes only the part from 0x48000000
// on as its RAM; the firmware loads the image near the top, where bootsim must be able to
// load it too.
constexpr Host_ram::Range Qemu_virt_ram = {0x40000000, 0xbfffffff};

// `platform` as bootsim's --platform names it; `prr` the R-Car product register, whose
// product code 0x4f (r8a7795) has four banks and every other code the first two;
// `qemu_ram_last` the last byte of the virt board's RAM that the firmware layout was
// measured with, 0 for the default.
inline std::vector<Host_ram::Range> board_ram(std::string const& platform, uint32_t prr,
                                              uint64_t qemu_ram_last = 0)
{
  if (platform == "qemu-virt")
    return {{Qemu_virt_ram.first, qemu_ram_last ? qemu_ram_last : Qemu_virt_ram.last}};
  if (platform != "rcar3")
    return {Host_ram::Bank_1};
  std::vector<Host_ram::Range> ram = {Host_ram::Bank_1, Host_ram::Bank_2};
  if (((prr >> 8) & 0xff) == 0x4f)
    ram.insert(ram.end(), {Host_ram::Bank_3, Host_ram::Bank_4});
  return ram;
}

// The R-Car Gen3 products the tools know by name, with the product register value their
// boards report: r8a7795 ES2.0 and r8a7796 ES1.1.
struct Rcar3_product {
  uint32_t prr;
  char const* name;
};
constexpr Rcar3_product Rcar3_products[] = {{0x00004f10, "r8a7795"}, {0x00005210, "r8a7796"}};

// A product register value as given on a command line: a number, or a product's name.
inline std::optional<uint32_t> rcar3_prr_of(std::string const& text)
{
  for (Rcar3_product const& p : Rcar3_products)
    if (text == p.name)
      return p.prr;
  size_t used = 0;
  unsigned long long value = 0;
  try {
    value = std::stoull(text, &used, 0);
  } catch (std::exception const&) {
    return std::nullopt;
  }
  if (text.empty() || used != text.size() || text[0] == '-' || value > 0xffffffffu)
    return std::nullopt;
  return static_cast<uint32_t>(value);
}
