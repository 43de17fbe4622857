// The image tool's reading paths on a damaged packed file: what list (as text and as
// JSON), verify, extract of the loader and the file checks of `check` read and print, all
// from one reader of the file in memory. The input is the file. A reading path that refuses
// the file with the tool's error is a normal end; any other exception (which would end the
// tool with an abort), a sanitizer report or an allocation beyond the limit is a finding.
#include <optional>
#include <ostream>
#include <vector>

#include "bootimage.h"
#include "check.h"
#include "image_reader.h"

namespace
{

// A path that refuses the file ends normally; the others still run.
template <typename Path> void attempt(Path const& path)
{
  try {
    path();
  } catch (Bootimage::Error const&) {
  }
}

} // namespace

// Freed memory waits in a quarantine of 16 MiB instead of 256 MiB before it is used again.
// A run frees at most a few MiB, so a use after free within it is still caught; with the
// larger quarantine every buffer of a run was memory fresh from the system, whose page
// faults took a quarter of a run's time.
extern "C" char const* __asan_default_options()
{
  return "quarantine_size_mb=16";
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  std::vector<uint8_t> const file(data, data + size);
  std::optional<Bootimage::Loaded_image> image;
  attempt([&] { image.emplace(file); });
  if (!image)
    return 0;
  // What the commands would print goes nowhere: copied into a string stream, a run's
  // output of some hundred KB grew it anew through fresh memory every run.
  std::ostream out(nullptr);
  attempt([&] {
    // The listings show no digest of the bytes: one reading of the table serves them all.
    Bootimage::Image_contents c = Bootimage::read_image_digested(*image);
    Bootimage::print_list(c, out);
    Bootimage::print_json(c, out);
    Bootimage::print_verify(c, out);
    Bootimage::file_warnings(c);
  });
  attempt([&] { Bootimage::unpacked_loader(image->file_bytes(0, image->loader_file_end())); });
  attempt([&] {
    // A damaged identity record is the simulator's to name: `check` passes over it.
    try {
      Bootimage::loader_identity(*image);
    } catch (Pe::Error const&) {
    }
  });
  return 0;
}
