#pragma once
// Reads the JSON that the simulator writes as its report: objects, arrays, strings,
// numbers and the three literals. Numbers keep their text.
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace Bootimage
{

struct Json_value {
  enum class Kind { Null, Boolean, Number, String, Array, Object } kind = Kind::Null;
  std::string text; // a string's value, a number's digits, "true" or "false"
  std::vector<Json_value> items;
  std::map<std::string, Json_value> members;

  // The member `key` of an object; a null value when there is none.
  Json_value const& operator[](std::string const& key) const;
  // A number, or a string holding a number such as "0x48200000"; throws Error otherwise.
  uint64_t as_u64() const;
};

// Throws Error for anything that is not one well-formed JSON value.
Json_value parse_json(std::string const& text);

} // namespace Bootimage
