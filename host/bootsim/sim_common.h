#pragma once
// What both engines of bootsim share: reading the image, the RAM the board has, and the
// firmware console on standard error.
#include <stdint.h>

#include <string>
#include <vector>

#include "env/host_ram.h"
#include "sim.h"

std::vector<uint8_t> read_file(std::string const& path);

// The loader's own command line as the image tool stored it, read from the image before
// the boot so that the RAM that "-mem=" says exists can be provided.
std::string loader_cmdline_of(std::vector<uint8_t>& image);

// The simulated board's RAM, and every range a "-mem=" definition of the command line
// adds (a definition the loader ignores adds nothing).
std::vector<Host_ram::Range> ram_of(Sim_options const& o, std::string const& cmdline);

// The board, exception level and load address of a run, for the map's heading.
std::string run_description(Sim_options const& o);

// Shows one code unit of the firmware console on standard error, each line marked.
void firmware_console(char16_t c);
