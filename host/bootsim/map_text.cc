// The text twin of the memory map, for logs: every item in address order, containers
// before what they hold, with the gaps between the stretches.
#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "boot_picture.h"
#include "map_layout.h"

namespace
{

// Only the fixed columns go through the buffer; the last text can have any length and is appended
// outside it.
std::string row(std::string const& first, std::string const& last, std::string const& size,
                std::string const& kind, std::string const& what)
{
  char text[160];
  snprintf(text, sizeof(text), "%-18s  %-18s  %12s  %-7s  ", first.c_str(), last.c_str(),
           size.c_str(), kind.c_str());
  return text + what + "\n";
}

// Carriage returns and trailing spaces go, so that a line holding nothing else becomes empty and
// read_failure can skip it.
std::vector<std::string> lines_of(std::string const& text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
      line.pop_back();
    std::replace(line.begin(), line.end(), '\t', ' ');
    lines.push_back(line);
  }
  return lines;
}

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool starts_with(std::string const& text, char const* prefix)
{
  return text.rfind(prefix, 0) == 0;
}

// std::stoull throws when there is no digit or the value exceeds 64 bits; the patterns in
// read_failure ensure at least one digit.
uint64_t hex_value(std::string const& digits)
{
  return std::stoull(digits, nullptr, 16);
}

} // namespace

std::string map_text(Boot_picture const& picture)
{
  Map::Layout l = Map::layout_of(picture);
  std::vector<Map::Item> items = l.items;
  // At the same start the longer range comes first, and equal ranges follow the column order, so a
  // bank precedes a free range of the same extent. Full ties keep the layout's order.
  std::stable_sort(items.begin(), items.end(), [](Map::Item const& a, Map::Item const& b) {
    if (a.first != b.first)
      return a.first < b.first;
    if (a.last != b.last)
      return a.last > b.last;
    return a.column < b.column;
  });
  std::string out = "memory map: " + picture.title + "\n" + picture.run + "\n";
  for (std::string const& line : picture.failure_message)
    out += "  " + line + "\n";
  out += row("first", "last", "size", "kind", "what");
  size_t stretch = 0;
  for (Map::Item const& i : items) {
    // Relies on the items being sorted by start. It loops because an item may lie several
    // stretches further on. From a stretch ending at 0xfff to one starting at 0x3000 it prints
    // 0x1000 to 0x2fff; adjacent stretches print nothing.
    while (stretch + 1 < l.stretches.size() && i.first > l.stretches[stretch].last) {
      uint64_t from = l.stretches[stretch].last + 1, to = l.stretches[stretch + 1].first;
      if (to > from)
        out += row(Map::hex_address(from), Map::hex_address(to - 1), Map::size_text(to - from),
                   "gap", "no RAM");
      ++stretch;
    }
    if (i.point)
      out += row(Map::hex_address(i.first), "", "", i.kind, i.label);
    else
      out += row(Map::hex_address(i.first), Map::hex_address(i.last),
                 Map::size_text(i.last - i.first + 1), i.kind, i.label);
  }
  return out;
}

void read_failure(std::string const& log, Boot_picture& picture, bool waiting)
{
  picture.failed = true;
  // Whatever follows the key prompt is cut off; without a prompt, find returns npos and the whole
  // log is kept.
  std::vector<std::string> lines = lines_of(log.substr(0, log.find("Key press reboots")));
  std::vector<std::string> message;
  for (std::string const& line : lines) {
    // A progress line is indented by exactly two spaces. Two kinds of line look the same but
    // belong to an error message, so they are excepted.
    bool progress = line.size() > 2 && starts_with(line, "  ") && line[2] != ' ' &&
                    !starts_with(line, "  New region for list") &&
                    !starts_with(line, "  overlaps with:");
    // Each progress line discards what was gathered, which leaves only the text after the last
    // one. Headings and rows of region dumps are dropped, as are lines made up solely of spaces
    // and the characters of the bold escape sequence.
    if (progress)
      message.clear();
    else if (!line.empty() && !starts_with(line, "Regions of list '") &&
             !starts_with(line, "    [") && line.find_first_not_of(" \x1b[1m") != std::string::npos)
      message.push_back(line);
  }
  picture.failure_message = message;
  // The loader's own words stand unindented; indented lines give details.
  auto words = std::find_if(message.begin(), message.end(),
                            [](std::string const& l) { return l[0] != ' '; });
  std::string const stopped =
      waiting ? "the loader waits for a key, and the keys of --keys ran out" : "the boot stopped";
  // The title quotes the first unindented line, or the first line of all if every one is indented.
  picture.title = message.empty()          ? stopped
                  : words != message.end() ? stopped + ": " + *words
                                           : stopped + ": " + message[0];

  static std::regex const above("need ([0-9a-f]+) bytes above ([0-9a-f]+)");
  static std::regex const mbi("could not allocate MBI memory: ([0-9]+) bytes");
  static std::regex const overlap("New region for list ([^:]*):\\s*\\[ *([0-9a-f]+), "
                                  "*([0-9a-f]+)\\] \\{ *[0-9a-f]+\\} (\\S+) *(.*)");
  std::smatch m;
  // Goes through all lines and not just the message, so a request printed before the last progress
  // line is found too. The first pattern that matches a line decides.
  for (std::string const& line : lines) {
    Boot_picture::Request r;
    if (std::regex_search(line, m, above)) {
      r.size = hex_value(m[1]);
      r.above = hex_value(m[2]);
      r.text = "request: 0x" + m[1].str() + " bytes above 0x" + m[2].str();
    } else if (std::regex_search(line, m, mbi)) {
      // This size is printed in decimal, unlike the hexadecimal ones in the other two messages.
      r.size = std::stoull(m[1]);
      r.text = "request: " + m[1].str() + " bytes for the module information block";
    } else if (std::regex_search(line, m, overlap)) {
      r.fixed = true;
      r.first = hex_value(m[2]);
      // The printed end is inclusive: [1000, 1fff] gives 0x1000 bytes.
      r.size = hex_value(m[3]) - r.first + 1;
      r.text = "request: a new " + m[4].str() + " region '" + m[5].str() + "' overlaps the " +
               m[1].str() + " list";
    } else {
      continue;
    }
    picture.requests.push_back(r);
  }
}

// The path "-" selects the text on standard output; any other path gets the SVG.
bool write_map(Boot_picture const& picture, std::string const& path)
{
  if (path == "-") {
    fputs(("\n" + map_text(picture)).c_str(), stdout);
    return fflush(stdout) == 0;
  }
  std::ofstream out(path);
  out << map_svg(picture);
  // Flushed before the state is tested, so that an error while writing buffered data is reported
  // as well as a failed open.
  out.flush();
  return static_cast<bool>(out);
}
