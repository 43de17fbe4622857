// The table as a whole, as the tool packs it: the loader trusts all of this and boots a
// table that breaks it, picking the first module of a role and leaving the others unused.
#include <stdio.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "bootimage.h"
#include "modules/image_format.h"

namespace Bootimage
{

namespace
{

using Node_ranges = std::vector<std::pair<uint32_t, uint32_t>>;

// Digits as the loader reads them: modulo 2^32, up to the first byte that is no digit.
size_t parse_decimal(std::string const& text, size_t from, size_t to, uint32_t* value)
{
  *value = 0;
  size_t at = from;
  for (; at < to && text[at] >= '0' && text[at] <= '9'; ++at)
    *value = *value * 10 + uint32_t(text[at] - '0');
  return at - from;
}

// The nodes a "nodes" value admits, item by item as the loader takes them: an invalid item
// ends the list, a NUL or a trailing ':' ends it too.
Node_ranges parse_nodes(std::string const& value)
{
  size_t end = std::min(value.size(), value.find('\0'));
  if (end == 0)
    return {{0, 0xffffffffu}};
  Node_ranges ranges;
  for (size_t at = 0; at < end;) {
    size_t stop = std::min(end, value.find(':', at));
    uint32_t lo, hi;
    size_t p = parse_decimal(value, at, stop, &lo);
    hi = lo;
    if (at + p != stop) {
      if (value[at + p] != '-')
        break;
      size_t q = parse_decimal(value, at + p + 1, stop, &hi);
      if (at + p + 1 + q != stop)
        break;
    }
    ranges.emplace_back(lo, hi);
    at = stop + 1;
  }
  return ranges;
}

Node_ranges nodes_of(Listed_module const& m)
{
  for (auto const& [key, value] : m.attrs)
    if (key == "nodes")
      return parse_nodes(value);
  return {{0, 0xffffffffu}};
}

// The first node that both modules serve.
std::optional<uint32_t> shared_node(Node_ranges const& a, Node_ranges const& b)
{
  std::optional<uint32_t> first;
  for (auto const& [alo, ahi] : a)
    for (auto const& [blo, bhi] : b) {
      uint32_t lo = std::max(alo, blo);
      if (lo <= std::min(ahi, bhi) && (!first || lo < *first))
        first = lo;
    }
  return first;
}

std::string record_name(Listed_module const& m)
{
  return "module record " + std::to_string(m.index) + " '" + m.name + "'";
}

// A second module of a role on a node where an earlier one serves: never booted there.
void find_second_of_role(Image_contents const& c, unsigned type, char const* role,
                         std::vector<std::string>& findings)
{
  for (size_t j = 0; j < c.modules.size(); ++j) {
    if (c.modules[j].type != type)
      continue;
    for (size_t i = 0; i < j; ++i) {
      if (c.modules[i].type != type)
        continue;
      std::optional<uint32_t> node = shared_node(nodes_of(c.modules[i]), nodes_of(c.modules[j]));
      if (node) {
        findings.push_back(record_name(c.modules[j]) + ": a second " + role + " for node " +
                           std::to_string(*node) + "; the loader takes " +
                           record_name(c.modules[i]));
        break;
      }
    }
  }
}

} // namespace

std::vector<std::string> table_findings(Image_contents const& c)
{
  std::vector<std::string> findings;
  if (!c.header_magic_ok)
    findings.push_back("the module-info header: the magic is wrong");
  if (c.uncounted_records)
    findings.push_back(
        "module record " + std::to_string(c.modules.size()) +
        ": not counted, the header's num_mods is " + std::to_string(c.modules.size()) + " but " +
        std::to_string(c.modules.size() + c.uncounted_records) + " module records follow it");
  for (Listed_module const& m : c.modules) {
    if (!m.magic_ok)
      findings.push_back(record_name(m) + ": the magic is wrong");
    if (m.flags > 7) {
      char flags[32];
      snprintf(flags, sizeof(flags), "0x%llx", static_cast<unsigned long long>(m.flags));
      findings.push_back(record_name(m) + ": the flags " + flags +
                         " set bits beyond the type, which is 0 to 7");
    }
  }
  auto kernel = std::find_if(c.modules.begin(), c.modules.end(),
                             [](Listed_module const& m) { return m.type == Kernel; });
  if (kernel == c.modules.end())
    findings.push_back("no module record is a kernel (type 1)");
  else
    for (auto m = kernel + 1; m != c.modules.end(); ++m)
      if (m->type == Kernel)
        findings.push_back(record_name(*m) + ": a second kernel; the loader boots " +
                           record_name(*kernel));
  find_second_of_role(c, Pager0, "root pager", findings);
  find_second_of_role(c, Roottask, "root task", findings);
  return findings;
}

} // namespace Bootimage
