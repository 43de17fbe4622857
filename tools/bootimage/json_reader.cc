/*
 * Parses a JSON text into a tree of Json_value by recursive descent. parse_json runs a Parser over
 * the text: value() looks at the next character and hands over to object(), array() or string(),
 * which advance the shared position _at and call value() again for nested parts. Numbers stay as
 * text until as_u64() converts them. Errors found while parsing carry the offset reached so far.
 */
#include "json_reader.h"

#include <stdlib.h>
#include <string.h>

#include "bootimage.h"

namespace Bootimage
{

namespace
{

class Parser
{
public:
  explicit Parser(std::string const& text) : _text(text) {}

  Json_value document()
  {
    Json_value v = value();
    skip_blanks();
    if (_at != _text.size())
      fail("text behind the value");
    return v;
  }

private:
  [[noreturn]] void fail(std::string const& what) const
  {
    throw Error("bad JSON at offset " + std::to_string(_at) + ": " + what);
  }

  void skip_blanks()
  {
    while (_at < _text.size() &&
           (_text[_at] == ' ' || _text[_at] == '\n' || _text[_at] == '\r' || _text[_at] == '\t'))
      ++_at;
  }

  // Skips blanks and returns the next character without consuming it. It throws at the end of the
  // text, so callers can index _text[_at] afterwards.
  char peek()
  {
    skip_blanks();
    if (_at >= _text.size())
      fail("unexpected end");
    return _text[_at];
  }

  void expect(char c)
  {
    if (peek() != c)
      fail(std::string("expected '") + c + "'");
    ++_at;
  }

  Json_value value()
  {
    char c = peek();
    if (c == '{')
      return object();
    if (c == '[')
      return array();
    Json_value v;
    if (c == '"') {
      v.kind = Json_value::Kind::String;
      v.text = string();
      return v;
    }
    // Literals keep their word as text, so a boolean is told by comparing `text` with "true".
    for (char const* word : {"true", "false", "null"}) {
      if (_text.compare(_at, strlen(word), word) == 0) {
        _at += strlen(word);
        v.kind = word[0] == 'n' ? Json_value::Kind::Null : Json_value::Kind::Boolean;
        v.text = word;
        return v;
      }
    }
    // Only collects the characters a number can consist of; their meaning is checked when as_u64()
    // converts them.
    size_t begin = _at;
    while (_at < _text.size() && strchr("+-0123456789.eE", _text[_at]))
      ++_at;
    if (_at == begin)
      fail("no value");
    v.kind = Json_value::Kind::Number;
    v.text = _text.substr(begin, _at - begin);
    return v;
  }

  Json_value object()
  {
    Json_value v;
    v.kind = Json_value::Kind::Object;
    expect('{');
    if (peek() == '}') {
      ++_at;
      return v;
    }
    // After a comma the loop demands another key, so a trailing comma as in {"a":1,} is rejected.
    for (;;) {
      if (peek() != '"')
        fail("expected a key");
      std::string key = string();
      expect(':');
      // A repeated key overwrites the earlier value.
      v.members[key] = value();
      if (peek() == '}') {
        ++_at;
        return v;
      }
      expect(',');
    }
  }

  Json_value array()
  {
    Json_value v;
    v.kind = Json_value::Kind::Array;
    expect('[');
    if (peek() == ']') {
      ++_at;
      return v;
    }
    // A trailing comma fails here too, as value() finds no value at the closing bracket.
    for (;;) {
      v.items.push_back(value());
      if (peek() == ']') {
        ++_at;
        return v;
      }
      expect(',');
    }
  }

  // The report escapes only '"', '\' and single bytes as \u00XX; those are all we undo.
  std::string string()
  {
    expect('"');
    std::string out;
    while (_at < _text.size() && _text[_at] != '"') {
      char c = _text[_at++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (_at >= _text.size())
        break;
      char e = _text[_at++];
      if (e == 'u' && _at + 4 <= _text.size()) {
        out += static_cast<char>(strtoul(_text.substr(_at, 4).c_str(), nullptr, 16));
        _at += 4;
      } else {
        // The two strings are parallel: 'n' at index 0 maps to a newline. A character not in the
        // list, such as a quote or a backslash, stands for itself.
        static std::string const from = "nrtbf", to = "\n\r\t\b\f";
        size_t k = from.find(e);
        out += k == std::string::npos ? e : to[k];
      }
    }
    if (_at >= _text.size())
      fail("unterminated string");
    ++_at;
    return out;
  }

  // Held by reference, so the text must outlive the parser.
  std::string const& _text;
  size_t _at = 0;
};

} // namespace

// A missing key gives a shared null value whose own lookups are null again, so chains like
// v["a"]["b"] need no checks between the steps.
Json_value const& Json_value::operator[](std::string const& key) const
{
  static Json_value const none;
  auto found = members.find(key);
  return found == members.end() ? none : found->second;
}

uint64_t Json_value::as_u64() const
{
  if (kind != Kind::Number && kind != Kind::String)
    throw Error("a number is missing in the report");
  char* end = nullptr;
  // Base 0 lets the prefix decide: "0x10" is 16, "10" is 10 and "010" is 8. Text left over, as in
  // "1.5", is rejected below.
  uint64_t v = strtoull(text.c_str(), &end, 0);
  if (text.empty() || *end)
    throw Error("'" + text + "' is not a number");
  return v;
}

Json_value parse_json(std::string const& text)
{
  return Parser(text).document();
}

} // namespace Bootimage
