// The image tool's reading commands on a damaged packed file: list, verify, extract of a
// module and of the loader, and the checks that `check` makes of the file before it boots
// anything. The input is the file. A command that refuses the file is a normal end; an
// abort, a sanitizer report or an allocation beyond the limit is a finding.
#include <stdlib.h>
#include <sys/stat.h>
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

// Where the folder lies: in memory where the system has a file system there, since on a
// disk the opens, writes and truncations of a run's seven passes took 40 % of its time.
std::string temp_root()
{
  struct stat st;
  if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0)
    return "/dev/shm";
  char const* tmp = getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

void remove_work_dir();

// One folder per fuzzing process, for the input and what extract writes; it goes when the
// process ends, which in memory would otherwise hold on to the last input.
std::string const& work_dir()
{
  static std::string const* const dir = [] {
    std::string pattern = temp_root() + "/fuzz_image_tool.XXXXXX";
    if (!mkdtemp(pattern.data()))
      abort();
    atexit(remove_work_dir);
    // The signing tool is no part of the image tool: `list` of a file that looks signed
    // finds no helper program here and notes so, instead of starting one for every input.
    setenv("PATH", pattern.c_str(), 1);
    return new std::string(pattern);
  }();
  return *dir;
}

void remove_work_dir()
{
  unlink((work_dir() + "/in.efi").c_str());
  rmdir(work_dir().c_str());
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
