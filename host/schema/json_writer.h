#pragma once
// The JSON documents of bootsim and bootimage (the report, the listing, the verdict) share
// one schema, described in tools/bootimage/SCHEMA.md. This writer keeps its conventions in
// one place: addresses as "0x..." strings, sizes as numbers of bytes, every range as its
// first and last byte (inclusive, as the loader's regions are) with its size beside it,
// text as UTF-8.
#include <stdint.h>

#include <string>
#include <vector>

namespace Schema
{

// The value of every document's "schema" field; its number changes with any change that
// could break a reader.
constexpr char const* Name = "bootset/1";

// A JSON string for `text`: valid UTF-8 passes unchanged, quotes, backslashes and control
// characters are escaped, and each byte that is not part of a well-formed UTF-8 sequence
// becomes U+FFFD, so that any bytes give valid JSON.
std::string quoted(std::string const& text);

std::string hex(uint64_t value);

// Writes one JSON value, indented by two blanks per level, one member or item per line.
class Writer
{
public:
  // A document: an object that begins with "schema" and "document".
  explicit Writer(char const* document);

  Writer& key(char const* name);
  Writer& open_object();
  Writer& open_array();
  Writer& close();

  Writer& text(std::string const& s);
  Writer& text_or_null(char const* s);
  Writer& number(uint64_t n);
  Writer& address(uint64_t a);
  Writer& boolean(bool b);
  Writer& null();
  // JSON text that another writer made (without its final line end), placed as one value.
  Writer& raw(std::string const& json);
  // "first", "last" and "size" of `size` bytes from `first`; an empty range has a null
  // "last".
  Writer& range(uint64_t first, uint64_t size);

  // The document, closed, with a final line end.
  std::string finish();

private:
  Writer& open(char bracket, char closer);
  void begin_value();
  void newline();

  std::string _out;
  std::string _closers;     // per open level: the bracket that closes it
  std::vector<bool> _first; // per open level: nothing written in it yet
  bool _after_key = false;
};

} // namespace Schema
