/*
 * Builds indented JSON in one growing string. Scalars become JSON text and go through raw(), while
 * open() starts objects and arrays; both first call begin_value(), which places commas and line
 * breaks. _closers and _first grow and shrink together, one entry per open level, and the depth
 * sets the indentation. Inside an object, key() must come before each value; finish() closes
 * whatever is still open.
 */
#include "json_writer.h"

#include <stdio.h>

#include "utf8.h"

namespace Schema
{

std::string quoted(std::string const& text)
{
  std::string out = "\"";
  // Room for the text as it is, quotes, a few escapes: a damaged text may be the whole
  // file long, and growing it step by step copies it again each time.
  out.reserve(text.size() + text.size() / 4 + 2);
  auto const* p = reinterpret_cast<unsigned char const*>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    size_t len = utf8_sequence(p + i, n - i);
    if (len == 0) {
      out += "\xef\xbf\xbd";
      // Advancing one byte, not a whole sequence, judges the next byte afresh: e2 82 before a
      // quote gives two U+FFFD, and the quote is still escaped.
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      static char const digits[] = "0123456789abcdef";
      char const escape[] = {'\\', 'u', '0', '0', digits[c >> 4], digits[c & 15]};
      out.append(escape, sizeof(escape));
    } else {
      out.append(text, i, len);
    }
    i += len;
  }
  return out + "\"";
}

std::string hex(uint64_t value)
{
  char text[24];
  snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

Writer::Writer(char const* document)
{
  open_object();
  key("schema").text(Name);
  key("document").text(document);
}

void Writer::newline()
{
  _out += '\n';
  _out.append(2 * _first.size(), ' ');
}

void Writer::begin_value()
{
  // The value after a key stays on the key's line; key() has already placed the separator.
  if (_after_key) {
    _after_key = false;
    return;
  }
  if (_first.empty())
    return;
  if (!_first.back())
    _out += ',';
  _first.back() = false;
  newline();
}

Writer& Writer::key(char const* name)
{
  begin_value();
  _out += quoted(name) + ": ";
  _after_key = true;
  return *this;
}

Writer& Writer::open(char bracket, char closer)
{
  // Must run before the push, so that comma and indentation belong to the enclosing level.
  begin_value();
  _out += bracket;
  _closers += closer;
  _first.push_back(true);
  return *this;
}

Writer& Writer::open_object()
{
  return open('{', '}');
}

Writer& Writer::open_array()
{
  return open('[', ']');
}

Writer& Writer::close()
{
  bool empty = _first.back();
  // Popped before newline(), so the closing bracket lines up with the line that opened it. An
  // empty level closes at once, as {} or []. At least one level must be open.
  _first.pop_back();
  if (!empty)
    newline();
  _out += _closers.back();
  _closers.pop_back();
  return *this;
}

Writer& Writer::raw(std::string const& json)
{
  begin_value();
  // A document made by another writer starts its lines at the left; here they are
  // indented to this level.
  std::string indent(2 * _first.size(), ' ');
  size_t from = 0;
  for (size_t end; (end = json.find('\n', from)) != std::string::npos; from = end + 1)
    _out.append(json, from, end + 1 - from).append(indent);
  _out.append(json, from, std::string::npos);
  return *this;
}

Writer& Writer::text(std::string const& s)
{
  return raw(quoted(s));
}

Writer& Writer::text_or_null(char const* s)
{
  return s ? text(s) : null();
}

Writer& Writer::number(uint64_t n)
{
  return raw(std::to_string(n));
}

Writer& Writer::address(uint64_t a)
{
  return raw(quoted(hex(a)));
}

Writer& Writer::boolean(bool b)
{
  return raw(b ? "true" : "false");
}

Writer& Writer::null()
{
  return raw("null");
}

Writer& Writer::range(uint64_t first, uint64_t size)
{
  // With first 0x1000 and size 0x200, "last" is 0x11ff.
  key("first").address(first);
  key("last");
  if (size)
    address(first + size - 1);
  else
    null();
  return key("size").number(size);
}

std::string Writer::finish()
{
  while (!_closers.empty())
    close();
  return _out + "\n";
}

} // namespace Schema
