#pragma once
// Packing straight into the output: each module file is read once, in bounded chunks,
// while it is copied to its place, so memory stays small whatever the size of the set.
#include <string>
#include <vector>

#include "bootimage.h"
#include "output_file.h"

namespace Bootimage
{

// `files[i]` holds the bytes of `input.modules[i]`; the modules' `data` stay unused. The
// kernel, root pager and root task must be what the loader accepts as an ELF image, unless
// `allow_unbootable` says that the image is meant not to boot.
void pack_into(Pack_input input, std::vector<std::string> const& files, Output_file& out,
               bool allow_unbootable = false);

} // namespace Bootimage
