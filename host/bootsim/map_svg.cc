// The memory map as SVG. Address space runs downwards; each piece between two edges of
// anything drawn gets a height that grows with the logarithm of its size (16 px up to
// 4 KiB, 9 px more per doubling), so that a 4 KiB page and a 1 GiB bank are both
// visible. Breaks between stretches are not to scale; the tooltips give exact ranges.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>

#include "boot_picture.h"
#include "map_layout.h"
#include "utf8.h"

namespace
{

using Map::Item;
using Map::Layout;
using Map::Stretch;

// Pixel sizes. Legend_y is the baseline of the first message line, and each message line moves the
// legend and the top of the drawing down by Message_line alike, so the 84 px of Heading need only
// cover the fixed parts.
constexpr double Heading = 84, Legend_y = 52, Message_line = 13, Axis_width = 150,
                 Break_height = 36, Piece_base = 16, Per_doubling = 9;
// One width per Map::Column, in enum order. Requests comes last, so the constructor can drop its
// width without moving another column.
constexpr double Column_width[Map::Columns] = {130, 120, 210, 270, 230, 220, 330};
constexpr double Char_width = 6.3; // of the 11 px sans-serif labels
constexpr double Area_bar = 8;

// The test for more than one page keeps the logarithm from going negative, so small pieces never
// shrink below the base. 1 GiB is 262144 pages, log2 of that is 18, and the height is 16 + 9 * 18
// = 178 px.
double piece_height(uint64_t size)
{
  double pages = static_cast<double>(size) / 4096.0;
  return Piece_base + (pages > 1 ? Per_doubling * log2(pages) : 0);
}

// Escapes for element text and quoted attributes alike. A byte that starts no valid UTF-8 sequence
// becomes U+FFFD; a newline becomes a character reference so that tooltips keep their line breaks,
// and other control characters become spaces because XML 1.0 forbids most of them.
std::string xml(std::string const& text)
{
  std::string out;
  auto const* p = reinterpret_cast<unsigned char const*>(text.data());
  for (size_t i = 0; i < text.size();) {
    size_t len = utf8_sequence(p + i, text.size() - i);
    char c = text[i];
    if (len == 0)
      out += "\xef\xbf\xbd";
    else if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '"')
      out += "&quot;";
    else if (static_cast<unsigned char>(c) < 0x20)
      out += c == '\n' ? "&#10;" : " ";
    else
      out.append(text, i, len);
    // An invalid byte has length 0 but must still count as one, or the loop would never advance.
    i += len ? len : 1;
  }
  return out;
}

// A label cut to the width: what follows its first ", " (a size, a digest verdict) stays,
// and the name before it is shortened.
std::string fit(std::string const& text, double width)
{
  // The limit is in bytes and rests on an average character width: 222 px give 35. Callers cut
  // first and escape afterwards, so an entity such as &amp; is never cut in half.
  size_t max = static_cast<size_t>(width / Char_width);
  if (text.size() <= max)
    return text;
  // The tail is kept only if one character of the name and the dots fit before it. With a limit of
  // 35 and a 50-byte text whose comma is at 30, the tail takes 20, the name keeps 35 - 20 - 3 =
  // 12, and the result is 35 bytes long.
  size_t comma = text.find(", ");
  if (comma != std::string::npos && text.size() - comma + 4 <= max)
    return text.substr(0, max - (text.size() - comma) - 3) + "..." + text.substr(comma);
  // The test keeps the unsigned subtraction from wrapping in a very narrow column.
  return text.substr(0, max > 3 ? max - 3 : 0) + "...";
}

// Fixed notation with one decimal, so that no coordinate comes out in exponent form.
std::string num(double v)
{
  char text[32];
  snprintf(text, sizeof(text), "%.1f", v);
  return text;
}

// Both ends belong to the range, hence the + 1 in the size: 0x1000 to 0x1fff is 4096 bytes.
std::string range_text(uint64_t first, uint64_t last)
{
  return "[" + Map::hex_address(first) + ", " + Map::hex_address(last) + "] inclusive, " +
         std::to_string(last - first + 1) + " bytes (" + Map::size_text(last - first + 1) + ")";
}

// A module with a failed digest turns red whatever its kind's colour; other bad items keep theirs
// and are told apart by their outline in box(). A kind missing from the table gets a neutral grey.
char const* fill_of(Item const& i)
{
  static std::map<std::string, char const*> const fills = {
      {"bank", "#e4e4e4"},   {"free", "#c6efc6"}, {"Kern", "#f6c28b"},    {"Pager0", "#f3df86"},
      {"Root", "#b7d3f2"},   {"Boot", "#d8c3ef"}, {"module", "#9fd8cf"},  {"area", "#3a9e8f"},
      {"loader", "#efe6ff"}, {"page", "#ffe9a8"}, {"request", "#ffd6d6"}, {"Arch", "#d0d0d0"},
      {"Info", "#d0d0d0"},   {"Gap", "#f0f0f0"},  {"Ram", "#e4e4e4"}};
  if (i.bad && i.kind == "module")
    return "#f4a0a0";
  auto f = fills.find(i.kind);
  return f == fills.end() ? "#dddddd" : f->second;
}

class Svg
{
public:
  // Keeps references only, so the picture and the layout must outlive the object. The column
  // positions and the y of every cut are fixed here, before render() draws anything.
  Svg(Boot_picture const& p, Layout const& l)
      : _p(p), _l(l), _top(Heading + Message_line * static_cast<double>(p.failure_message.size()))
  {
    // The requests' column takes up width only when something is in it: the image is 1398 px wide
    // without it and 1736 px with it.
    bool requests = std::any_of(l.items.begin(), l.items.end(),
                                [](Item const& i) { return i.column == Map::Requests; });
    double x = Axis_width + 10;
    for (int c = 0; c < Map::Columns; ++c) {
      _x[c] = x;
      if (c != Map::Requests || requests)
        x += Column_width[c] + 8;
    }
    _width = ceil(x + 10);
    place();
  }

  // SVG paints in document order, so the boxes go over the axis and the breaks, and the point
  // lines come last to stay visible across the boxes.
  std::string render()
  {
    std::string body;
    header(body);
    for (size_t s = 0; s < _l.stretches.size(); ++s) {
      if (s)
        gap(body, _l.stretches[s - 1], _l.stretches[s]);
      axis(body, _l.stretches[s]);
    }
    for (Item const& i : _l.items)
      if (!i.point)
        box(body, i);
    for (Item const& i : _l.items)
      if (i.point)
        line(body, i);
    std::string w = std::to_string(static_cast<long>(_width)),
                h = std::to_string(static_cast<long>(_height));
    std::string head = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "\" height=\"" +
                       h + "\" viewBox=\"0 0 " + w + " " + h +
                       "\" font-family=\"DejaVu Sans, sans-serif\" font-size=\"11\">\n";
    return head + "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n" + body + "</svg>\n";
  }

private:
  // The y of every cut of every stretch.
  void place()
  {
    // Each stretch gets a map of its own, because two adjacent stretches share one address: the
    // end of the first and the start of the second lie Break_height apart on the page.
    double y = _top;
    for (size_t s = 0; s < _l.stretches.size(); ++s) {
      Stretch const& st = _l.stretches[s];
      if (s)
        y += Break_height;
      _y.emplace_back();
      for (size_t c = 0; c < st.cuts.size(); ++c) {
        // The first cut is the stretch's top edge and adds no height; each later one adds the
        // piece that ends there.
        if (c)
          y += piece_height(st.cuts[c] - st.cuts[c - 1]);
        _y.back()[st.cuts[c]] = y;
      }
    }
    _height = ceil(y + 20);
  }

  // The y of an address at a cut, in the stretch that holds it.
  double y_of(uint64_t address, bool end) const
  {
    // With end set, last + 1 also counts as part of a stretch, which makes it the lower edge. For
    // banks 0 to 0xfff and 0x1000 to 0x1fff, address 0x1000 is 16 px below _top as an end and 52
    // px as a start. An address that is no cut yields _top, so item edges have to be among the
    // cuts.
    for (size_t s = 0; s < _l.stretches.size(); ++s) {
      Stretch const& st = _l.stretches[s];
      if (address >= st.first && (address <= st.last || (end && address == st.last + 1))) {
        auto f = _y[s].find(address);
        if (f != _y[s].end())
          return f->second;
      }
    }
    return _top;
  }

  void header(std::string& out)
  {
    out += "<text x=\"10\" y=\"22\" font-size=\"15\" font-weight=\"bold\">" + xml(_p.title) +
           "</text>\n";
    out += "<text x=\"10\" y=\"38\" fill=\"#555\">" + xml(_p.run) + "</text>\n";
    double y = Legend_y;
    for (std::string const& line : _p.failure_message) {
      out += "<text x=\"10\" y=\"" + num(y) + "\" fill=\"#b00000\">" + xml(line) + "</text>\n";
      y += Message_line;
    }
    // y has moved past the messages by now, so the legend follows the last of them.
    legend(out, y + 4);
    out += "<text x=\"" + num(_x[0]) + "\" y=\"" + num(_top - 6) +
           "\" font-size=\"9\" fill=\"#555\">addresses grow downwards; heights are logarithmic "
           "per piece (16 px up to 4 KiB, +9 px per doubling); breaks are not to scale</text>\n";
  }

  // What each colour stands for, in one row under the heading.
  void legend(std::string& out, double y)
  {
    static char const* const kinds[][2] = {
        {"bank", "RAM bank"},         {"free", "free"},
        {"Kern", "kernel"},           {"Pager0", "root pager"},
        {"Root", "root task, block"}, {"Boot", "loader, firmware"},
        {"module", "module"},         {"area", "module area"},
        {"loader", "loader image"},   {"page", "kernel page"},
        {"request", "failed request"}};
    double x = 10;
    for (auto const& [kind, text] : kinds) {
      // A throwaway item carries the kind, so the legend takes its colours from the same table as
      // the boxes.
      Item swatch{0, 0, Map::Banks, kind, text};
      out += "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"12\" height=\"10\" fill=\"" +
             fill_of(swatch) + "\" stroke=\"#777\"/><text x=\"" + num(x + 16) + "\" y=\"" +
             num(y + 9) + "\" font-size=\"10\">" + text + "</text>\n";
      // Swatch, estimated text width and spacing: "RAM bank" advances x by 16 + 50.4 + 14 = 80.4
      // px.
      x += 16 + Char_width * static_cast<double>(strlen(text)) + 14;
    }
  }

  void axis(std::string& out, Stretch const& st)
  {
    for (uint64_t cut : st.cuts) {
      double y = y_of(cut, true);
      out += "<text x=\"" + num(Axis_width) + "\" y=\"" + num(y + 3) +
             "\" font-size=\"9\" font-family=\"DejaVu Sans Mono, monospace\" text-anchor=\"end\">" +
             Map::hex_address(cut) + "</text>\n";
    }
    if (!st.ram)
      out += "<text x=\"" + num(_x[0] + 4) + "\" y=\"" + num(y_of(st.first, false) + 12) +
             "\" fill=\"#b00000\">outside RAM</text>\n";
  }

  void gap(std::string& out, Stretch const& before, Stretch const& after)
  {
    // The lower edge of one stretch and the upper edge of the next; the flags keep them apart even
    // when the two addresses are equal.
    double y0 = y_of(before.last + 1, true), y1 = y_of(after.first, false);
    double mid = (y0 + y1) / 2;
    std::string zig;
    // A point every 12 px, in turn 4 px above and below the middle.
    for (double x = _x[0]; x < _width - 10; x += 12)
      zig += num(x) + "," + num(mid + (static_cast<int>((x - _x[0]) / 12) % 2 ? 4 : -4)) + " ";
    out += "<polyline points=\"" + zig + "\" fill=\"none\" stroke=\"#999\"/>\n";
    // last is inclusive, so a stretch ending at 0xfff and one starting at 0x3000 leave 0x3000 -
    // 0xfff - 1 = 0x2000 bytes between them.
    std::string text = after.first > before.last + 1
                           ? "gap of " + Map::size_text(after.first - before.last - 1)
                           : "adjacent";
    out += "<g><title>" +
           xml(after.first > before.last + 1 ? range_text(before.last + 1, after.first - 1)
                                             : "no gap") +
           "</title><rect x=\"" + num(_x[0] + 30) + "\" y=\"" + num(mid - 8) +
           "\" width=\"150\" height=\"15\" fill=\"white\"/><text x=\"" + num(_x[0] + 36) +
           "\" y=\"" + num(mid + 4) + "\" fill=\"#555\">" + xml(text) + "</text></g>\n";
  }

  // The module area is a bar at the left of the modules' column, the modules beside it.
  void box(std::string& out, Item const& i)
  {
    // The lower edge is the cut after the last byte, looked up as an end so that it stays in this
    // item's stretch.
    double y0 = y_of(i.first, false), y1 = y_of(i.last + 1, true);
    double x = _x[i.column], w = Column_width[i.column];
    if (i.kind == "area") {
      w = Area_bar;
    } else if (i.column == Map::Modules) {
      x += Area_bar + 2;
      w -= Area_bar + 2;
    }
    bool request = i.column == Map::Requests;
    out += "<g><title>" + xml(i.label + "\n" + range_text(i.first, i.last)) + "</title><rect x=\"" +
           num(x) + "\" y=\"" + num(y0) + "\" width=\"" + num(w) + "\" height=\"" +
           num(std::max(1.0, y1 - y0)) + "\" fill=\"" + fill_of(i) + "\" stroke=\"" +
           (request || i.bad ? "#c00000" : "#777") + "\"" +
           (request || i.kind == "loader" ? " stroke-dasharray=\"5,3\"" : "") + "/>";
    // The area's bar is too thin for text, so its label appears in the tooltip only.
    if (i.kind != "area")
      out += "<text x=\"" + num(x + 4) + "\" y=\"" + num(y0 + 12) + "\"" +
             (i.bad ? " fill=\"#900000\"" : "") + ">" + xml(fit(i.label, w - 8)) + "</text>";
    out += "</g>\n";
  }

  // Runs from the first column to a dot in the marks' column, so that the address can be followed
  // across whatever lies there. Only the item's first address is used.
  void line(std::string& out, Item const& i)
  {
    double y = y_of(i.first, false);
    char const* colour = i.kind == "target" ? "#8000a0" : "#0040a0";
    out += "<g><title>" + xml(i.label + "\n" + Map::hex_address(i.first)) + "</title><line x1=\"" +
           num(_x[0]) + "\" y1=\"" + num(y) + "\" x2=\"" + num(_x[Map::Marks] + 6) + "\" y2=\"" +
           num(y) + "\" stroke=\"" + colour + "\" stroke-dasharray=\"2,2\"/><circle cx=\"" +
           num(_x[Map::Marks] + 6) + "\" cy=\"" + num(y) + "\" r=\"3\" fill=\"" + colour +
           "\"/><text x=\"" + num(_x[Map::Marks] + 14) + "\" y=\"" + num(y + 4) + "\" fill=\"" +
           colour + "\">" + xml(fit(i.label, Column_width[Map::Marks] - 14)) + "</text></g>\n";
  }

  Boot_picture const& _p;
  Layout const& _l;
  // Left edge of each column.
  double _x[Map::Columns];
  double _top; // of the drawing, below the heading and the loader's message
  double _width = 0, _height = 0;
  // For each stretch, under its index in _l.stretches, the y of every cut address; filled by
  // place() and only read afterwards.
  std::vector<std::map<uint64_t, double>> _y;
};

} // namespace

// The layout is a local because Svg keeps a reference to it until render() returns.
std::string map_svg(Boot_picture const& picture)
{
  Layout l = Map::layout_of(picture);
  return Svg(picture, l).render();
}
