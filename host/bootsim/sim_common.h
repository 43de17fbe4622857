#pragma once
// What both engines of bootsim share: reading the image, the RAM the board has, and the
// firmware console on standard error.
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "env/firmware_layout.h"
#include "env/host_pl011.h"
#include "env/host_ram.h"
#include "env/host_scif.h"
#include "env/loader_identity_reader.h"
#include "env/pe_image.h"
#include "sim.h"

std::vector<uint8_t> read_file(std::string const& path);

// Says on standard error, on a line of its own, that the report or map `path` could not be
// written, and why; `error` is the errno of the failed write (0 when none was set).
void cannot_write(std::string const& path, int error);

// The image file, mapped once and read as the firmware places it in memory, so that
// nothing is copied before the image is known to fit. Throws Pe::Error.
class Mapped_image
{
public:
  explicit Mapped_image(std::string const& path);
  ~Mapped_image();
  Mapped_image(Mapped_image const&) = delete;
  Mapped_image& operator=(Mapped_image const&) = delete;

  uint64_t size() const { return _layout.optional.size_of_image; }
  Pe::Layout const& layout() const { return _layout; }
  uint32_t section_alignment() const { return _layout.optional.section_alignment; }
  // Bytes at `address` from the load address; empty for a range outside the image.
  std::vector<uint8_t> bytes(uint64_t address, uint64_t size) const;
  // Hands the whole image over in pieces, as `write(address, bytes, size)` from the load
  // address, but for the ranges in `left_out`, which stay as the RAM has them (zero).
  using Writer = std::function<void(uint64_t address, uint8_t const* bytes, uint64_t size)>;
  void place(Writer const& write, std::vector<Host_ram::Range> const& left_out = {}) const;
  // The address of the entry point, from the load address.
  uint64_t entry_point() const { return _layout.optional.address_of_entry_point; }
  // The loader's own part of the image, in front of the modules.
  std::vector<uint8_t> loader_part() const;
  // Where each module's bytes lie from the load address, as its record in the module table
  // gives them, with its type; empty for an image that is not packed.
  struct Module_bytes {
    Host_ram::Range range;
    unsigned type;
  };
  std::vector<Module_bytes> module_bytes() const;
  // Those of every module that is no program (neither the kernel nor a root pager nor a root
  // task): the loader moves them without reading them.
  std::vector<Host_ram::Range> plain_module_bytes() const;
  // The loader's own command line, read as loader_cmdline_through reads it.
  std::string loader_cmdline() const;

private:
  struct Mapping {
    void const* data = nullptr;
    uint64_t size = 0;
    ~Mapping();
  };
  Mapping _map;
  uint8_t const* _file = nullptr;
  uint64_t _file_size = 0;
  Pe::Layout _layout;
};

// The simulated board's RAM, and every range a "-mem=" definition of the command line
// adds (a definition the loader ignores adds nothing).
std::vector<Host_ram::Range> ram_of(Sim_options const& o, std::string const& cmdline);

// The board, exception level and load address of a run, for the map's heading.
std::string run_description(Sim_options const& o);

// The board's serial port as the firmware hands it over: sending at the pace of a serial
// line, which the loader's status reads outrun, so that what has not left when the board
// resets or the kernel is called is missing from the log as on the board. The SCIF runs
// on the external clock, as the firmware leaves it for the 14.7456 MHz the kernel is told
// of; with --overrun its receiver stands stopped.
void hand_over_serial(Host_scif& scif, Sim_options const& o);
void hand_over_serial(Host_pl011& pl011);
// What both engines say when the loader waits for a key that --keys does not give.
constexpr char const* Keys_ran_out_message =
    "bootsim: the loader waits for a key, and the keys of --keys ran out: give the keys it "
    "waits for with --keys (one for each \"-wait\" and one for the reboot prompt), for example "
    "--keys xx\n";

// The status of a run that called the kernel: each mismatch is a warning on standard error,
// and with --strict-digests the run fails with Digest_mismatch.
int kernel_call_status(Sim_options const& o, std::vector<std::string> const& digest_mismatches);

// Shows one code unit of the firmware console on standard error, each line marked.
void firmware_console(char16_t c);

// The identity record of the loader the image holds; none when it carries none. Throws
// Pe::Error for a damaged one.
std::optional<Loader_identity_info> image_identity(Mapped_image const& image);

// Warns, before the boot, when the image is a loader that was never packed: the loader
// then stops at its start with its own words.
void warn_if_unpacked(Sim_options const& o, Mapped_image const& image);

// What --skip-module-bytes leaves out of the simulated RAM: nothing without it.
std::vector<Host_ram::Range> left_out(Sim_options const& o, Mapped_image const& image);

// The board to simulate when no --platform is given: the one the image's loader was built
// for, as `bootimage check` takes it; rcar3 with --prr, or for a loader without an
// identity record.
std::string default_platform(Sim_options const& o, Mapped_image const& image);

// Throws std::invalid_argument when --firmware names no layout of the board, or, with the
// board not yet known, of any board.
void known_firmware(Sim_options const& o);

// The firmware's memory as the options name it, or the platform's default layout.
Firmware_layout::Layout firmware_layout_of(Sim_options const& o);

// Where the firmware loads the packed file: the highest place in the board's first RAM
// bank below the firmware's memory, aligned as the image's sections ask. Throws Pe::Error
// when the image fits nowhere there.
uint64_t load_address_for(Sim_options const& o, Mapped_image const& image);

// The firmware memory that the loader must leave as it found it: filled with a pattern
// before the boot, and compared after it.
class Firmware_guard
{
public:
  using Write = std::function<void(uint64_t address, std::vector<uint8_t> const& bytes)>;
  using Read = std::function<std::vector<uint8_t>(uint64_t address, uint64_t size)>;

  Firmware_guard(std::vector<Host_ram::Range> ranges, Write const& write);
  // The run's status when every guarded byte is as it was; else Sim_error, with what
  // changed on standard error.
  int checked(int status, Read const& read) const;

private:
  std::vector<Host_ram::Range> _ranges;
};
