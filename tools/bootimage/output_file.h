#pragma once
// Writing an output so that nothing the user has is ever destroyed: the bytes go to a
// staging file first, which takes the output's place only once it is complete. A regular
// file (or a new name) is replaced by renaming, so its staging file lies beside it, on the
// same file system; a character or block device, a FIFO and a descriptor of the process
// (/dev/stdout) are written through, and "-" is standard output, so their staging file
// lies in TMPDIR. Staging files are removed on every
// way out, SIGINT, SIGTERM, SIGHUP and SIGQUIT included.
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "bootimage.h"

namespace Bootimage
{

// A file a command reads, named for messages: "the loader 'boot.efi'".
struct Named_input {
  std::string what; // "the loader", "module", "the image", ...
  std::string path;
};

class Output_file
{
public:
  // `what` names the output in messages ("the image", "the dependency file"). Refuses,
  // before anything is written, an output that is one of the inputs or that cannot be
  // written (a directory, a socket, a dangling symbolic link).
  Output_file(std::string const& what, std::string const& path,
              std::vector<Named_input> const& inputs);
  ~Output_file();
  Output_file(Output_file const&) = delete;
  Output_file& operator=(Output_file const&) = delete;

  // The staging file: readable, writable and seekable.
  int fd() const { return _fd; }
  // Its name, for the helper programs that read or rewrite it.
  std::string const& staged_path() const { return _staged; }
  std::string const& path() const { return _path; }
  bool is_stdout() const { return _path == "-"; }

  void write(void const* data, size_t size);
  void write_at(uint64_t offset, void const* data, size_t size);
  // Makes the staged bytes the output: renames them over a regular file, or copies them
  // into a device, a FIFO or standard output.
  void publish();

private:
  [[noreturn]] void fail(std::string const& reason) const;
  std::string failure() const;

  std::string _what, _path;
  std::string _target;  // where the bytes finally go: _path with symbolic links resolved
  bool _replace = true; // by renaming; otherwise written through
  bool _append = false; // a regular file behind a descriptor: as the shell opened it
  std::string _staged;
  int _fd = -1;
  unsigned _mode = 0;
};

// Refuses an output that is the same file as one of the inputs; "-" means standard
// output. Used where the output is not written through Output_file.
void refuse_output_over_input(std::string const& what, std::string const& path,
                              std::vector<Named_input> const& inputs);

// A file in TMPDIR (or /tmp) that lives as long as the object and is removed on the same
// signals as a staging file.
class Temporary_file
{
public:
  explicit Temporary_file(std::string const& prefix);
  ~Temporary_file();
  Temporary_file(Temporary_file const&) = delete;
  Temporary_file& operator=(Temporary_file const&) = delete;
  std::string const& path() const { return _path; }
  int fd() const { return _fd; }

private:
  std::string _path;
  int _fd;
};

// A file in TMPDIR that has no name any more: nothing stays behind, whatever ends the
// process. Returns its descriptor.
int unlinked_temporary_file(std::string const& prefix);

// The directory for temporary files: TMPDIR when set, else /tmp.
std::string temporary_directory();

// The folder `path` lies in: "." for a bare name.
std::string directory_of(std::string const& path);

// The bytes a file at `path` can take on its file system: what is free there for this
// process, and what the regular file at `path` holds already, which writing it anew gives
// back. None when the file system cannot tell.
std::optional<uint64_t> room_for(std::string const& path);

// A process that the signal handler passes the same signal on to before it cleans up, so
// that a simulator or signing tool does not outlive the tool; 0 when there is none.
void set_running_child(int pid);

// Reads `size` bytes at `offset` into `data`, or throws with `path` in the message.
void read_exactly(int fd, std::string const& path, uint64_t offset, void* data, size_t size);

} // namespace Bootimage
