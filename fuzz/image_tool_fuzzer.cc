// The image tool's reading commands on a damaged packed file: list, verify, extract of a
// module and of the loader, and the checks that `check` makes of the file before it boots
// anything. The input is the file. A command that refuses the file is a normal end; an
// abort, a sanitizer report or an allocation beyond the limit is a finding.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bootimage.h"
#include "check.h"
#include "image_reader.h"

namespace
{

// One folder per fuzzing process, for the input and what extract writes.
std::string const& work_dir()
{
  static std::string const dir = [] {
    char const* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_image_tool.XXXXXX";
    if (!mkdtemp(pattern.data()))
      abort();
    return pattern;
  }();
  return dir;
}

void run_tool(std::vector<std::string> const& args)
{
  std::ostringstream out, err;
  Bootimage::run(args, out, err);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  std::string const image = work_dir() + "/in.efi", extracted = work_dir() + "/out.bin";
  std::ofstream(image, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<char const*>(data), std::streamsize(size));
  run_tool({"list", image});
  run_tool({"list", image, "--json"});
  run_tool({"verify", image});
  run_tool({"extract", image, "--index", "0", "-o", extracted});
  run_tool({"extract", image, "--loader", "-o", extracted});
  unlink(extracted.c_str());
  std::vector<uint8_t> file(data, data + size);
  try {
    Bootimage::Loaded_image loaded(file);
    Bootimage::loader_identity(loaded);
    Bootimage::file_warnings(loaded);
  } catch (Bootimage::Error const&) {
  } catch (Pe::Error const&) {
  }
  return 0;
}
