#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>

#include "bootimage.h"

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
  int failed = ferror(f) ? errno : 0;
  fclose(f);
  if (failed)
    throw Error("cannot read '" + path + "': " + strerror(failed));
  return bytes;
}

void write_file_atomically(std::string const& path, std::vector<uint8_t> const& bytes)
{
  std::string temp = path + ".tmp." + std::to_string(getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (out)
      out.write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));
    if (out)
      out.close();
    if (!out) {
      int saved = errno;
      remove(temp.c_str());
      throw Error("cannot write '" + path + "': " + strerror(saved));
    }
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    remove(temp.c_str());
    throw Error("cannot write '" + path + "': " + strerror(saved));
  }
}

} // namespace Bootimage
