#include "env/host_transmitter.h"

void Host_transmitter::take(char c)
{
  // Untimed and with nothing ahead of it, the byte leaves as it is taken: the FIFO would
  // hold it for no read at all.
  if (_reads_per_byte == 0 && _pending.empty())
    return send(c);
  _pending.push_back(c);
  if (_reads_per_byte == 0)
    send_first();
  else if (_pending.size() == 1)
    _reads_left = _reads_per_byte;
}

void Host_transmitter::tick()
{
  if (_pending.empty() || --_reads_left > 0)
    return;
  send_first();
  _reads_left = _reads_per_byte;
}

void Host_transmitter::send_first()
{
  char c = _pending.front();
  _pending.pop_front();
  send(c);
}

void Host_transmitter::send(char c)
{
  line.push_back(c);
  if (on_sent)
    on_sent(c);
}
