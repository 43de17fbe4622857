#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "bootimage.h"

namespace Bootimage
{

std::vector<uint8_t> read_file(std::string const& path)
{
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw Error("cannot read '" + path + "': " + strerror(errno));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (in.bad())
    throw Error("cannot read '" + path + "': " + strerror(errno));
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
