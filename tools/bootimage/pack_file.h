#pragma once
// Packing straight into the output: each module file is read once, in bounded chunks,
// while it is copied to its place, so memory stays small whatever the size of the set.
#include <string>
#include <vector>

#include "bootimage.h"
#include "output_file.h"

namespace Bootimage
{

// `files[i]` holds the bytes of `input.modules[i]`; the modules' `data` stay unused.
void pack_into(Pack_input input, std::vector<std::string> const& files, Output_file& out);

} // namespace Bootimage
