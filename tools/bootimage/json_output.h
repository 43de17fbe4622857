#pragma once
// The `pack` command's JSON: what was written and the verdict about it.
#include <iosfwd>
#include <string>
#include <vector>

#include "check.h"

namespace Bootimage
{

// `checked` false: the check was left out or could not run.
void print_pack_json(std::string const& output, bool written, bool checked,
                     std::vector<Verdict> const& verdicts, std::ostream& out);

} // namespace Bootimage
