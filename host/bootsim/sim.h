#pragma once
#include <stdint.h>

#include <string>

struct Sim_options {
  std::string image;
  // Without --platform: the one the image's loader was built for (rcar3 with --prr, or
  // when the loader carries no identity record).
  std::string platform = "rcar3";
  bool platform_given = false;
  bool prr_given = false;
  uint32_t prr = 0x00004f10;
  // 0: where the firmware loads the image (load_address_for), else where the user says.
  uint64_t load_address = 0;
  // A named firmware layout or a list of ranges; empty: the platform's default.
  std::string firmware;
  bool print_load_address = false;
  unsigned el = 2;
  std::string keys;
  // The SCIF's receiver stopped by an overrun that the firmware left uncleared.
  bool overrun = false;
  std::string report;
  // The memory map: an SVG file, or "-" for its text twin on standard output.
  std::string map;
  std::string acpi = "2";
  uint32_t nodes = 1;
  uint32_t first_node = 0;
  std::string engine = "host";
  // The emulated engine's linked ELF file of the loader, for its symbols.
  std::string loader_elf;
  // The banks of the TPM the firmware offers through TCG2 ("none": no such protocol).
  std::string tpm = "none";
  // Leaves the bytes of every module that is no program out of the simulated RAM: the
  // loader only moves them, so the boot goes the same way with a copy of them less.
  bool skip_module_bytes = false;
  // A module whose bytes at the kernel call do not match their digest fails the run.
  bool strict_digests = false;
};

// Exit statuses of a run; 1 and 2 mean what they mean for every tool of the project.
enum Sim_status {
  Kernel_called = 0,
  Sim_error = 1,
  Usage_error = 2,
  Halted = 3,
  Keys_ran_out = 4,
  Rebooted = 5,
  // --strict-digests: the kernel was called with a module that does not match its digest.
  Digest_mismatch = 6,
};

int run_simulation(Sim_options const& options);
