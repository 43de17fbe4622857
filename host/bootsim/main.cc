// bootsim: boots a packed loader image on the host with the board simulated, from the
// firmware's call of the entry function to the call into the kernel.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "boot/startup.h"
#include "emulated_engine.h"
#include "env/pcr_log.h"
#include "env/pe_image.h"
#include "sim.h"
#include "sim_common.h"

namespace
{

char const usage[] =
    "usage: bootsim IMAGE.efi [options]\n"
    "  --platform rcar3|qemu-virt|none   board to simulate (default rcar3)\n"
    "  --prr VALUE                       R-Car product register (default 0x00004f10)\n"
    "  --load-address ADDR               where the image is loaded (default: where the\n"
    "                                    firmware loads it, the highest place in the first\n"
    "                                    RAM bank below the firmware's memory)\n"
    "  --firmware LAYOUT|FIRST-LAST,...  where the firmware keeps itself: a named layout or\n"
    "                                    inclusive page ranges, the highest one holding its\n"
    "                                    code and stack; rcar3: u-boot (default),\n"
    "                                    u-boot-uncached (with free RAM it cannot map\n"
    "                                    write-back), outside;\n"
    "                                    qemu-virt: edk2 (default), u-boot, edk2-1g,\n"
    "                                    u-boot-1g (RAM ends at 0x7fffffff), outside\n"
    "  --print-load-address              print the load address in use and exit\n"
    "  --el 1|2                          exception level (default 2)\n"
    "  --keys TEXT                       key input; running out while waiting exits 4\n"
    "  --overrun                         rcar3: the SCIF's receiver starts stopped by an\n"
    "                                    overrun that the firmware left uncleared\n"
    "  --report FILE                     JSON report of what the kernel receives (not the\n"
    "                                    image itself)\n"
    "  --map FILE.svg|-                  picture of where everything went in memory, or\n"
    "                                    with -, its text twin after the serial log\n"
    "  --acpi 2|1|none                   ACPI tables offered by the firmware (default 2)\n"
    "  --nodes N, --first-node F         node numbering of the platform (default 1, 0)\n"
    "  --engine host|emulated            the core built for the host (default; warns\n"
    "                                    when the image holds another build or platform),\n"
    "                                    or the image's own loader on an AArch64 emulator\n"
    "                                    (rcar3 and qemu-virt)\n"
    "  --elf FILE                        emulated: take the addresses it needs from the\n"
    "                                    loader's linked ELF, not from the image's loader\n"
    "                                    identity record\n"
    "  --tpm none|sha1|sha256|sha384|sha512|all\n"
    "                                    the firmware's TCG2 protocol with a TPM of these\n"
    "                                    active banks (default none: no protocol); the\n"
    "                                    report lists the measurements\n"
    "  --version                         bootsim's version\n"
    "exit status: 0 kernel called, 2 reboot, 3 halt, 4 key input ran out, 1 bootsim error\n";

bool parse_number(char const* text, uint64_t* value)
{
  char* end;
  errno = 0;
  *value = strtoull(text, &end, 0);
  return *text && !*end && errno == 0;
}

bool parse_args(int argc, char** argv, Sim_options* o)
{
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&](char const** v) {
      if (i + 1 >= argc)
        return false;
      *v = argv[++i];
      return true;
    };
    char const* v = nullptr;
    uint64_t n;
    if (a == "--help" || a == "-h") {
      fputs(usage, stdout);
      exit(0);
    } else if (a == "--version") {
      puts("bootsim " BOOTSTRAP_VERSION);
      exit(0);
    } else if (a == "--platform" && next(&v)) {
      o->platform = v;
      if (o->platform != "rcar3" && o->platform != "qemu-virt" && o->platform != "none")
        return false;
    } else if (a == "--prr" && next(&v) && parse_number(v, &n)) {
      o->prr = static_cast<uint32_t>(n);
    } else if (a == "--load-address" && next(&v) && parse_number(v, &n)) {
      o->load_address = n;
    } else if (a == "--print-load-address") {
      o->print_load_address = true;
    } else if (a == "--firmware" && next(&v)) {
      o->firmware = v;
    } else if (a == "--el" && next(&v) && parse_number(v, &n) && (n == 1 || n == 2)) {
      o->el = static_cast<unsigned>(n);
    } else if (a == "--keys" && next(&v)) {
      o->keys = v;
    } else if (a == "--overrun") {
      o->overrun = true;
    } else if (a == "--report" && next(&v)) {
      o->report = v;
    } else if (a == "--map" && next(&v)) {
      o->map = v;
    } else if (a == "--acpi" && next(&v)) {
      o->acpi = v;
      if (o->acpi != "2" && o->acpi != "1" && o->acpi != "none")
        return false;
    } else if (a == "--nodes" && next(&v) && parse_number(v, &n) && n >= 1 && n <= Max_nodes) {
      o->nodes = static_cast<uint32_t>(n);
    } else if (a == "--first-node" && next(&v) && parse_number(v, &n)) {
      o->first_node = static_cast<uint32_t>(n);
    } else if (a == "--engine" && next(&v)) {
      o->engine = v;
      if (o->engine != "host" && o->engine != "emulated")
        return false;
    } else if (a == "--tpm" && next(&v)) {
      o->tpm = v;
      if (o->tpm != "none" && !pcr_bank_bits(o->tpm))
        return false;
    } else if (a == "--elf" && next(&v)) {
      o->loader_elf = v;
    } else if (a[0] != '-' && o->image.empty()) {
      o->image = a;
    } else {
      return false;
    }
  }
  return !o->image.empty();
}

// Writing the report over the image would destroy the image being booted.
bool report_is_image(Sim_options const& o)
{
  struct stat image, report;
  return !o.report.empty() && stat(o.image.c_str(), &image) == 0 &&
         stat(o.report.c_str(), &report) == 0 && image.st_dev == report.st_dev &&
         image.st_ino == report.st_ino;
}

} // namespace

int main(int argc, char** argv)
{
  Sim_options options;
  if (!parse_args(argc, argv, &options)) {
    fputs(usage, stderr);
    return 1;
  }
  if (report_is_image(options)) {
    fprintf(stderr, "bootsim: refused: the report %s is the image itself\n",
            options.report.c_str());
    return 1;
  }
  try {
    firmware_layout_of(options);
  } catch (std::invalid_argument const& e) {
    fprintf(stderr, "bootsim: --firmware: %s\n", e.what());
    return 1;
  }
  if (!options.load_address) {
    try {
      options.load_address = load_address_for(options, Mapped_image(options.image));
    } catch (Pe::Error const& e) {
      fprintf(stderr, "bootsim: %s: %s\n", options.image.c_str(), e.what());
      return 1;
    }
  }
  if (options.print_load_address) {
    printf("%#llx\n", static_cast<unsigned long long>(options.load_address));
    return 0;
  }
  return options.engine == "emulated" ? run_emulated(options) : run_simulation(options);
}
