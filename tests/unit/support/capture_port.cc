/*
 * Backs the test console with a string for output and a queue for keys; even a blocking read
 * returns at once and leaves the polling to its caller.
 */
#include "support/capture_port.h"

#include "env/host_stop.h"

bool Capture_port::attach(Register_block const* regs)
{
  _regs = regs;
  return true;
}

int Capture_port::read_char(bool)
{
  if (keys.empty()) {
    if (++polls_when_empty >= Poll_limit)
      throw Host_stop{Host_stop::Keys_exhausted, polls_when_empty};
    return -1;
  }
  // Without this cast a key of 0xff could come back as -1, which means no key.
  unsigned char c = static_cast<unsigned char>(keys.front());
  keys.pop_front();
  return c;
}

int Capture_port::write(char const* bytes, uint64_t count, bool blocking)
{
  ++write_calls;
  if (!blocking)
    ++nonblocking_writes;
  written.append(bytes, count);
  return static_cast<int>(count);
}

std::string crlf(std::string text)
{
  // Stepping by 2 passes the inserted pair; otherwise the same line feed would be found again
  // without end.
  for (size_t i = 0; (i = text.find('\n', i)) != std::string::npos; i += 2)
    text.insert(i, "\r");
  return text;
}
