#pragma once
// Runs the helper programs the tool relies on (the simulator, the signing tools) and
// collects what they print.
#include <string>
#include <vector>

#include "bootimage.h"

namespace Bootimage
{

struct Process_result {
  bool started = true;
  bool timed_out = false;
  int status = -1; // the exit status; -1 when the child was killed or did not start
  std::string out;
  std::string err;
};

// argv[0] is looked up in PATH unless it holds a '/'. Standard input is empty.
Process_result run_process(std::vector<std::string> const& argv, unsigned timeout_seconds);

} // namespace Bootimage
