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
#include "env/board_ram.h"
#include "env/pcr_log.h"
#include "env/pe_image.h"
#include "sim.h"
#include "sim_common.h"

namespace
{

// Printed in full for --help only; a mistake just points there. The choices listed repeat those
// that parse_args checks, so the two have to change together.
char const usage[] =
    "usage: bootsim IMAGE.efi [options]\n"
    "  --platform rcar3|qemu-virt|none   board to simulate (default: the one the image's\n"
    "                                    loader was built for; rcar3 with --prr)\n"
    "  --prr VALUE|PRODUCT               R-Car product register, or r8a7795 or r8a7796\n"
    "                                    (default 0x00004f10, the r8a7795)\n"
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
    "  --skip-module-bytes               leave the bytes of every module that is no program\n"
    "                                    (kernel, root pager, root task) out of the RAM: the\n"
    "                                    loader only moves them, so the boot goes the same\n"
    "                                    way in half the memory; their digests in the report\n"
    "                                    and the map then tell nothing\n"
    "  --strict-digests                  a module whose bytes at the kernel call do not\n"
    "                                    match their digest ends the run with status 6;\n"
    "                                    without it, only the warning on standard error\n"
    "  --version                         bootsim's version\n"
    "exit status: 0 kernel called, 5 reboot, 3 halt, 4 key input ran out, 6 kernel called\n"
    "with a module that does not match its digest (--strict-digests), 1 an error while\n"
    "working, 2 a mistake in the command line\n";

// A mistake in how bootsim was called, found before anything is read.
struct Usage_mistake {
  // Printed between "bootsim: " and the hint to --help, so it carries neither the program's name
  // nor a newline.
  std::string message;
};

// Base 0 lets the text choose its notation: "16" and "0x10" both give 16, while "010" is octal and
// gives 8.
uint64_t number_of(std::string const& option, std::string const& text)
{
  char* end;
  // strtoull sets errno on overflow but does not clear it on success, so an older error would
  // reject a good number.
  errno = 0;
  uint64_t value = strtoull(text.c_str(), &end, 0);
  // An empty text would otherwise pass as 0, "12k" would pass as 12, and "-1" would wrap to the
  // largest 64-bit value, as strtoull accepts a minus sign.
  if (text.empty() || *end || errno || text[0] == '-')
    throw Usage_mistake{option + " needs a number, not '" + text + "'"};
  return value;
}

// Returns the text unchanged when it is one of the choices. The list for the message grows during
// the search and is complete only when nothing matched.
std::string one_of(std::string const& option, std::string const& text,
                   std::vector<std::string> const& choices)
{
  std::string list;
  for (size_t i = 0; i < choices.size(); ++i) {
    if (text == choices[i])
      return text;
    // Nothing goes before the first choice, " or " before the last and a comma before the others:
    // "rcar3, qemu-virt or none", or "1 or 2".
    list += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + choices[i];
  }
  throw Usage_mistake{option + " must be " + list + ", not '" + text + "'"};
}

// Returns false when the options only ask for the help or the version, which are printed.
bool parse_args(int argc, char** argv, Sim_options* o)
{
  // Arguments take effect in order, so a repeated option overrides the earlier one. Help and
  // version return at once and leave the arguments after them unchecked.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i on to the option's value, so a branch calls it exactly once. The next argument is
    // taken whatever it looks like: "--keys --el" makes "--el" the key input.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc)
        throw Usage_mistake{a + " needs a value"};
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      fputs(usage, stdout);
      return false;
    } else if (a == "--version") {
      puts("bootsim " BOOTSTRAP_VERSION);
      return false;
    } else if (a == "--platform") {
      o->platform = one_of(a, value(), {"rcar3", "qemu-virt", "none"});
      // Tells main not to replace this choice with the platform that the image suggests.
      o->platform_given = true;
    } else if (a == "--prr") {
      // Kept in a variable because the message needs the text again, and a second value() would
      // consume another argument.
      std::string v = value();
      std::optional<uint32_t> prr = rcar3_prr_of(v);
      if (!prr)
        throw Usage_mistake{"--prr needs a 32-bit number or a product name (r8a7795, r8a7796), "
                            "not '" +
                            v + "'"};
      o->prr = *prr;
      o->prr_given = true;
    } else if (a == "--load-address") {
      o->load_address = number_of(a, value());
    } else if (a == "--print-load-address") {
      o->print_load_address = true;
    } else if (a == "--firmware") {
      // Only stored here. The platform may be settled later on the command line or from the image,
      // so main checks the layout afterwards.
      o->firmware = value();
    } else if (a == "--el") {
      // one_of lets only "1" and "2" through, so the conversion can neither throw nor leave the
      // range.
      o->el = static_cast<unsigned>(std::stoul(one_of(a, value(), {"1", "2"})));
    } else if (a == "--keys") {
      o->keys = value();
    } else if (a == "--overrun") {
      o->overrun = true;
    } else if (a == "--report") {
      o->report = value();
    } else if (a == "--map") {
      o->map = value();
    } else if (a == "--acpi") {
      o->acpi = one_of(a, value(), {"2", "1", "none"});
    } else if (a == "--nodes") {
      uint64_t n = number_of(a, value());
      // Tested on the full 64 bits before the cast, which would turn 0x100000001 into an
      // acceptable 1.
      if (n < 1 || n > Max_nodes)
        throw Usage_mistake{"--nodes must be 1 to " + std::to_string(Max_nodes) + ", not " +
                            std::to_string(n)};
      o->nodes = static_cast<uint32_t>(n);
    } else if (a == "--first-node") {
      o->first_node = static_cast<uint32_t>(number_of(a, value()));
    } else if (a == "--engine") {
      o->engine = one_of(a, value(), {"host", "emulated"});
    } else if (a == "--tpm") {
      o->tpm = value();
      if (o->tpm != "none" && !pcr_bank_bits(o->tpm))
        throw Usage_mistake{"--tpm takes none, sha1, sha256, sha384, sha512 or all, not '" +
                            o->tpm + "'"};
    } else if (a == "--elf") {
      o->loader_elf = value();
    } else if (a == "--skip-module-bytes") {
      o->skip_module_bytes = true;
    } else if (a == "--strict-digests") {
      o->strict_digests = true;
    } else if (a.size() > 1 && a[0] == '-') {
      // A lone "-" does not come here but counts as an image name. As the value of --map it is
      // consumed by value() and not seen by this chain.
      throw Usage_mistake{"unknown option '" + a + "'"};
    } else if (!o->image.empty()) {
      throw Usage_mistake{"one image at a time, not '" + o->image + "' and '" + a + "'"};
    } else {
      o->image = a;
    }
  }
  // Can be tested only after the loop, as the image may stand anywhere among the options.
  if (o->image.empty())
    throw Usage_mistake{"no image to boot: give IMAGE.efi"};
  return true;
}

// Writing the report over the image would destroy the image being booted.
bool report_is_image(Sim_options const& o)
{
  struct stat image, report;
  // Device and inode identify the file itself, so another spelling of the path, a symbolic link or
  // a hard link is recognised too. A report that does not exist yet fails its stat and cannot be
  // the image.
  return !o.report.empty() && stat(o.image.c_str(), &image) == 0 &&
         stat(o.report.c_str(), &report) == 0 && image.st_dev == report.st_dev &&
         image.st_ino == report.st_ino;
}

} // namespace

// Settles the options in two steps, first what the command line alone can tell and then what
// depends on the image, and hands them to the chosen engine, whose result becomes the exit status.
int main(int argc, char** argv)
{
  Sim_options options;
  try {
    if (!parse_args(argc, argv, &options))
      return 0;
    if (report_is_image(options))
      throw Usage_mistake{"the report '" + options.report + "' is the image itself"};
    // Called only for its exception, so that a bad layout is reported before the image is opened.
    if (!options.firmware.empty())
      known_firmware(options);
  } catch (Usage_mistake const& m) {
    fprintf(stderr, "bootsim: %s\n(see 'bootsim --help')\n", m.message.c_str());
    return Usage_error;
  } catch (std::invalid_argument const& e) {
    fprintf(stderr, "bootsim: --firmware: %s\n(see 'bootsim --help')\n", e.what());
    return Usage_error;
  }
  try {
    // The image lives only inside this block. The engines get nothing but the options, so whatever
    // is learned from it here has to be stored there.
    Mapped_image image(options.image);
    warn_if_unpacked(options, image);
    // Has to come before the next two steps, since the layouts and the RAM that the load address
    // depends on differ by platform.
    if (!options.platform_given)
      options.platform = default_platform(options, image);
    // Its result is dropped; with the platform now known, a layout that cannot be used ends as a
    // usage error below.
    firmware_layout_of(options);
    // Zero stands for an address that was not given.
    if (!options.load_address)
      options.load_address = load_address_for(options, image);
  } catch (Pe::Error const& e) {
    // Trouble with the image is an error while working, status 1, whereas a layout that does not
    // fit is a mistake in the command line, status 2.
    fprintf(stderr, "bootsim: %s: %s\n", options.image.c_str(), e.what());
    return Sim_error;
  } catch (std::invalid_argument const& e) {
    fprintf(stderr, "bootsim: --firmware: %s\n(see 'bootsim --help')\n", e.what());
    return Usage_error;
  }
  if (options.print_load_address) {
    // Nothing else goes to standard output here, so a script can take the line as it is, for
    // example 0x48000000.
    printf("%#llx\n", static_cast<unsigned long long>(options.load_address));
    return 0;
  }
  // one_of admitted only two names for --engine, so whatever is not "emulated" is the host engine.
  return options.engine == "emulated" ? run_emulated(options) : run_simulation(options);
}
