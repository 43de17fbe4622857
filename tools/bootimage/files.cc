/*
 * Moves whole files between disk and byte vectors; writing goes through Output_file, so the bytes
 * reach the destination only at publish().
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "bootimage.h"
#include "output_file.h"

namespace Bootimage
{

std::vector<uint8_t> read_file(std::string const& path)
{
  FILE* f = fopen(path.c_str(), "rb");
  if (!f)
    throw Error("cannot read '" + path + "': " + strerror(errno));
  std::vector<uint8_t> bytes;
  uint8_t buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + n);
  // The read error is saved first because fclose may overwrite errno.
  int failed = ferror(f) ? errno : 0;
  fclose(f);
  if (failed)
    throw Error("cannot read '" + path + "': " + strerror(failed));
  return bytes;
}

void write_file_atomically(std::string const& path, std::vector<uint8_t> const& bytes)
{
  Output_file out("", path, {});
  out.write(bytes.data(), bytes.size());
  out.publish();
}

} // namespace Bootimage
