/*
 * Collects an output in a staging file and puts it in place in one last step. The Output_file
 * constructor decides from the target's type whether publish() will rename the staging file over
 * it or copy the bytes into it. The staging file's name goes into a fixed table that the signal
 * handler walks, so an interrupted run removes it as the destructor would. Writes go through the
 * descriptor, while publish() works by name. The table and the child's pid are process-wide state,
 * and the table is changed with the cleanup signals blocked.
 */
#include "output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace Bootimage
{

namespace
{

// The names the signal handler removes. Fixed storage: the handler may neither allocate
// nor take a lock.
constexpr unsigned Cleanup_slots = 16;
char cleanup_paths[Cleanup_slots][PATH_MAX];
volatile sig_atomic_t cleanup_used[Cleanup_slots];
volatile sig_atomic_t running_child;

constexpr int Cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Ends by dying of the same signal, so that the parent process sees the true cause. It calls only
// functions that POSIX lists as async-signal-safe.
void on_signal(int sig)
{
  // kill() takes 0 as the caller's own process group and -1 as every process it may signal, so
  // only a real pid gets through.
  if (running_child > 0)
    kill(running_child, sig);
  for (unsigned i = 0; i < Cleanup_slots; ++i)
    if (cleanup_used[i])
      unlink(cleanup_paths[i]);
  // The signal is blocked while its handler runs, so raise() leaves it pending; it strikes with
  // the default action once the handler returns.
  signal(sig, SIG_DFL);
  raise(sig);
}

void install_handlers()
{
  static bool installed = false;
  if (installed)
    return;
  installed = true;
  for (int sig : Cleanup_signals) {
    struct sigaction old;
    sigaction(sig, nullptr, &old);
    // A signal the caller ignores (nohup, a background job) stays ignored.
    if (old.sa_handler == SIG_IGN)
      continue;
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

// Blocks the cleanup signals while a slot changes, so the handler never sees half a name.
class Signals_blocked
{
public:
  // The old mask is saved and put back, so guards nest: register_cleanup's guard ends inside
  // create_registered's and the signals stay blocked.
  Signals_blocked()
  {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : Cleanup_signals)
      sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &_old);
  }
  ~Signals_blocked() { sigprocmask(SIG_SETMASK, &_old, nullptr); }

private:
  sigset_t _old;
};

// Throws when the name with its NUL does not fit a slot or all 16 slots are taken; removing the
// file is then up to the caller.
void register_cleanup(std::string const& path)
{
  install_handlers();
  if (path.size() >= PATH_MAX)
    throw Error("the temporary file name '" + path + "' is too long");
  Signals_blocked blocked;
  for (unsigned i = 0; i < Cleanup_slots; ++i) {
    if (cleanup_used[i])
      continue;
    memcpy(cleanup_paths[i], path.c_str(), path.size() + 1);
    cleanup_used[i] = 1;
    return;
  }
  throw Error("too many temporary files at once");
}

void unregister_cleanup(std::string const& path)
{
  Signals_blocked blocked;
  for (unsigned i = 0; i < Cleanup_slots; ++i)
    if (cleanup_used[i] && path == cleanup_paths[i])
      cleanup_used[i] = 0;
}

// Creates a file from a mkstemp pattern and registers it for removal.
int create_registered(std::string& pattern)
{
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back(0);
  // Held from before the file exists until it is listed: a signal in between would otherwise end
  // the process and leave the file behind.
  Signals_blocked blocked;
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0)
    return -1;
  pattern = name.data();
  try {
    register_cleanup(pattern);
  } catch (Error const&) {
    // The constructors that call this do not have their destructors run after a throw, so the file
    // is removed here.
    close(fd);
    unlink(pattern.c_str());
    throw;
  }
  return fd;
}

std::string base_of(std::string const& path)
{
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// umask() can only be read by setting it, hence the second call to put it back. A mask of 022
// gives 0644, where mkostemp itself creates with 0600.
unsigned default_mode()
{
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Carries on after short writes and interrupted calls. A write that returns 0 sets no errno and
// counts as EIO, so the loop cannot spin.
void write_all(int fd, void const* data, size_t size, std::string const& failure)
{
  char const* p = static_cast<char const*>(data);
  while (size) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      throw Error(failure + strerror(n < 0 ? errno : EIO));
    p += n;
    size -= size_t(n);
  }
}

bool same_file(struct stat const& a, struct stat const& b)
{
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string quoted(std::string const& path)
{
  return path == "-" ? "standard output" : "'" + path + "'";
}

void refuse_same(std::string const& what, std::string const& path, struct stat const& out,
                 std::vector<Named_input> const& inputs)
{
  // For "-" the open descriptor is examined, so a file redirected to standard input is recognised
  // too.
  for (Named_input const& in : inputs) {
    struct stat st;
    if (in.path == "-" ? fstat(0, &st) != 0 : stat(in.path.c_str(), &st) != 0)
      continue;
    // Terminals and /dev/null are both read and written without harm.
    if (!S_ISREG(st.st_mode))
      continue;
    if (!same_file(st, out))
      continue;
    std::string input = in.what + (in.path == path ? "" : " ('" + in.path + "')");
    throw Usage_error("refused: " + what + " " + quoted(path) + " is " + input +
                      ", which writing it would destroy; name another file for " + what +
                      "; nothing written");
  }
}

} // namespace

std::string directory_of(std::string const& path)
{
  size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::optional<uint64_t> room_for(std::string const& path)
{
  struct statvfs fs;
  if (statvfs(directory_of(path).c_str(), &fs) != 0)
    return std::nullopt;
  // Blocks the file system keeps back for root are free to root.
  uint64_t room = uint64_t(geteuid() == 0 ? fs.f_bfree : fs.f_bavail) * fs.f_frsize;
  // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks add 4096
  // bytes.
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    room += uint64_t(st.st_blocks) * 512;
  return room;
}

std::string temporary_directory()
{
  char const* dir = getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

int unlinked_temporary_file(std::string const& prefix)
{
  std::string pattern = temporary_directory() + "/" + prefix + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back(0);
  int fd = mkstemp(name.data());
  if (fd < 0)
    throw Error("cannot create a temporary file in '" + temporary_directory() +
                "': " + strerror(errno));
  // The open descriptor keeps the storage alive until it is closed, so this file needs no cleanup
  // slot.
  unlink(name.data());
  return fd;
}

void set_running_child(int pid)
{
  running_child = pid;
}

// Uses pread, so the descriptor's own position stays where it was.
void read_exactly(int fd, std::string const& path, uint64_t offset, void* data, size_t size)
{
  char* p = static_cast<char*>(data);
  while (size) {
    ssize_t n = pread(fd, p, size, off_t(offset));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      throw Error("cannot read '" + path + "': " + strerror(errno));
    if (n == 0)
      throw Error("cannot read '" + path + "': the file ends early");
    p += n;
    offset += uint64_t(n);
    size -= size_t(n);
  }
}

void refuse_output_over_input(std::string const& what, std::string const& path,
                              std::vector<Named_input> const& inputs)
{
  struct stat out;
  if (path == "-" ? fstat(1, &out) == 0 : stat(path.c_str(), &out) == 0)
    refuse_same(what, path, out, inputs);
}

// Creates the staging file last: the destructor does not run when a constructor throws, so the
// refusals before it leave nothing to remove.
Output_file::Output_file(std::string const& what, std::string const& path,
                         std::vector<Named_input> const& inputs)
    : _what(what), _path(path), _target(path)
{
  refuse_output_over_input(what, path, inputs);
  struct stat st;
  if (path == "-") {
    _replace = false;
  } else if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT)
      fail(strerror(errno));
    _mode = default_mode();
  } else {
    bool descriptor = false;
    if (S_ISLNK(st.st_mode)) {
      // lstat described the link; this stat overwrites `st` with what it leads to, so the type
      // tests below judge the target.
      if (stat(path.c_str(), &st) != 0)
        fail("it is a symbolic link to nothing");
      // /dev/stdout and /dev/fd/N lead to this process's own descriptors, whatever they
      // are open on (a pipe has no name at all): those are written through.
      char resolved[PATH_MAX];
      descriptor = !realpath(path.c_str(), resolved) || strncmp(resolved, "/proc/", 6) == 0;
      if (!descriptor)
        _target = resolved;
    }
    if (S_ISDIR(st.st_mode)) {
      fail("it is a directory");
    } else if (descriptor || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode)) {
      _replace = false;
      _append = S_ISREG(st.st_mode);
    } else if (S_ISREG(st.st_mode)) {
      // Kept for publish(), which gives the replacement the permission bits of the file it
      // replaces.
      _mode = st.st_mode & 07777;
    } else {
      fail("it is neither a regular file nor a device nor a FIFO");
    }
  }
  // rename() cannot cross file systems, so the directory is taken from the resolved target, not
  // from the link. For "out/a.img" the name becomes "out/.a.img.bootimage-" and six random
  // characters.
  std::string dir = _replace ? directory_of(_target) : temporary_directory();
  _staged = dir + (_replace ? "/." + base_of(_target) + ".bootimage-XXXXXX" : "/bootimage-XXXXXX");
  _fd = create_registered(_staged);
  if (_fd < 0)
    fail("cannot create a file in '" + dir + "': " + strerror(errno));
}

Output_file::~Output_file()
{
  if (_fd >= 0)
    close(_fd);
  // Empty once publish() has renamed the file. Removal comes before unregistering: a signal in
  // between merely tries the unlink again, while the other order could leave the file behind.
  if (!_staged.empty()) {
    unlink(_staged.c_str());
    unregister_cleanup(_staged);
  }
}

void Output_file::fail(std::string const& reason) const
{
  throw Error(failure() + reason);
}

std::string Output_file::failure() const
{
  return "cannot write " + (_what.empty() ? "" : _what + " ") + quoted(_path) + ": ";
}

void Output_file::write(void const* data, size_t size)
{
  write_all(_fd, data, size, failure());
}

void Output_file::write_at(uint64_t offset, void const* data, size_t size)
{
  char const* p = static_cast<char const*>(data);
  while (size) {
    ssize_t n = pwrite(_fd, p, size, off_t(offset));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      fail(strerror(n < 0 ? errno : EIO));
    p += n;
    offset += uint64_t(n);
    size -= size_t(n);
  }
}

void Output_file::publish()
{
  // A helper may have replaced the staging file by name, so it is reached by name here.
  if (_replace) {
    // The mode is set before the rename, so the target does not appear under its name with the
    // staging file's own mode.
    if (chmod(_staged.c_str(), _mode) != 0 || rename(_staged.c_str(), _target.c_str()) != 0)
      fail(strerror(errno));
    // The staging name is gone now; clearing it tells the destructor that there is nothing to
    // remove.
    unregister_cleanup(_staged);
    _staged.clear();
    return;
  }
  int in = open(_staged.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0)
    fail(strerror(errno));
  int out =
      is_stdout() ? 1 : open(_target.c_str(), O_WRONLY | O_CLOEXEC | (_append ? O_APPEND : 0));
  if (out < 0) {
    int saved = errno;
    close(in);
    fail(strerror(saved));
  }
  std::vector<char> buffer(1 << 20);
  try {
    for (;;) {
      ssize_t n = read(in, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        fail(strerror(errno));
      if (n == 0)
        break;
      write_all(out, buffer.data(), size_t(n), failure());
    }
  } catch (Error const&) {
    close(in);
    if (out != 1)
      close(out);
    throw;
  }
  close(in);
  // close() can report a write error that came late, so its result counts here.
  if (out != 1 && close(out) != 0)
    fail(strerror(errno));
}

Temporary_file::Temporary_file(std::string const& prefix)
    : _path(temporary_directory() + "/" + prefix + ".XXXXXX")
{
  _fd = create_registered(_path);
  if (_fd < 0)
    throw Error("cannot create a temporary file in '" + temporary_directory() +
                "': " + strerror(errno));
}

Temporary_file::~Temporary_file()
{
  close(_fd);
  unlink(_path.c_str());
  unregister_cleanup(_path);
}

} // namespace Bootimage
