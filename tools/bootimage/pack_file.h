#pragma once
// Packing straight into the output: each module file is read once, in bounded chunks,
// while it is copied to its place, so memory stays small whatever the size of the set.
#include <string>
#include <vector>

#include "bootimage.h"
#include "image_reader.h"
#include "output_file.h"

namespace Bootimage
{

// Where a module's bytes come from: a file, or a module of a packed image, whose bytes are
// checked against its digest on the way.
struct Module_source {
  std::string path;
  Loaded_image const* image = nullptr;
  Listed_module module{};

  // The file as the user named it, or the image's module, for messages.
  std::string name() const;
};

// `sources[i]` holds the bytes of `input.modules[i]`; the modules' `data` stay unused. The
// kernel, root pager and root task must be what the loader accepts as an ELF image, unless
// `allow_unbootable` says that the image is meant not to boot.
void pack_into(Pack_input input, std::vector<Module_source> const& sources, Output_file& out,
               bool allow_unbootable = false);

} // namespace Bootimage
