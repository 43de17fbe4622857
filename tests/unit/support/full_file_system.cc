/*
 * Mounts a small tmpfs and writes one file until no block is left; the file stays, so the folder
 * is full until the destructor unmounts it.
 */
#include "support/full_file_system.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

Full_file_system::Full_file_system(std::filesystem::path const& dir) : _dir(dir)
{
  std::filesystem::create_directories(dir);
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16k") != 0) {
    _reason = "cannot mount a tmpfs on '" + dir.string() + "' (" + strerror(errno) +
              "): the cases of a full disk need root";
    return;
  }
  _mounted = true;
  int fd = open((dir / "fill").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char const block[4096] = {};
  while (fd >= 0 && write(fd, block, sizeof(block)) > 0) {
  }
  // An open descriptor would keep the file system busy and make umount fail.
  if (fd >= 0)
    close(fd);
}

Full_file_system::~Full_file_system()
{
  if (_mounted)
    umount(_dir.c_str());
}
