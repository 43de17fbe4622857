/*
 * Runs a program until it exits or a time limit passes, with its output and error streams sent to
 * temporary files that are read back afterwards. The parent polls for the exit instead of
 * blocking, which lets it enforce the limit, and keeps the child registered meanwhile so that
 * signals are passed on.
 */
#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "output_file.h"

extern char** environ;

namespace Bootimage
{

namespace
{

// Output goes to unlinked temporary files rather than pipes, so a child that writes a
// lot never blocks on a parent that is only waiting for it.
int capture_file()
{
  return unlinked_temporary_file("bootimage-capture");
}

std::string read_back(int fd)
{
  std::string text;
  char buffer[65536];
  // The child wrote through duplicates of this descriptor, which share its file position, so
  // reading must first go back to the start.
  lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = read(fd, buffer, sizeof(buffer))) > 0)
    text.append(buffer, size_t(n));
  close(fd);
  return text;
}

void pause_briefly()
{
  timespec delay = {0, 5 * 1000 * 1000};
  nanosleep(&delay, nullptr);
}

} // namespace

Process_result run_process(std::vector<std::string> const& argv, unsigned timeout_seconds)
{
  Process_result result;
  int out = capture_file();
  int err = capture_file();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);

  std::vector<char*> args;
  // These pointers lead into the strings of argv, which must hold at least the program's name.
  for (std::string const& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed) {
    close(out);
    close(err);
    result.started = false;
    result.err = argv[0] + ": " + strerror(failed);
    return result;
  }

  set_running_child(pid);
  int status = 0;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid)
      break;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec >= time_t(timeout_seconds)) {
      kill(pid, SIGKILL);
      // Collects the killed child, which would otherwise remain as a zombie.
      waitpid(pid, &status, 0);
      result.timed_out = true;
      break;
    }
    pause_briefly();
  }
  set_running_child(0);
  result.out = read_back(out);
  result.err = read_back(err);
  // A child that timed out or died from a signal leaves the status at -1, so callers can test the
  // status alone.
  if (!result.timed_out && WIFEXITED(status))
    result.status = WEXITSTATUS(status);
  return result;
}

} // namespace Bootimage
