/*
 * Checks how a picture of memory is derived from a boot: the log's failure text is read into a
 * Boot_picture, the picture is laid out as items and stretches, and the layout can be rendered as
 * SVG. Each test but the one on size texts starts from its own copy of the same two-bank picture,
 * changes it and compares address ranges or labels in layout order. Regions carry an inclusive
 * last address, while modules are given as start and size.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "boot_picture.h"
#include "map_layout.h"

namespace
{

// The expected ranges in the tests follow from these bounds: two banks with a wide hole between
// them, and one page in use at the start of the first bank. Moving a bound means working those
// ranges out again.
Boot_picture two_banks()
{
  Boot_picture p;
  p.ram = {{0x48000000, 0x7fffffff, 6, 0, ".ram"}, {0x600000000, 0x63fffffff, 6, 0, ".ram"}};
  p.regions = {{0x48000000, 0x48000fff, 4, 7, ".mbi_rt"}};
  return p;
}

// None of the expected titles contains this text, so reading a log has to look past the prompt for
// the line that names the failure.
std::string prompt = "\r\n\x1b[1mKey press reboots...\x1b[m\r\n";

// The request each failure line names, and where the map draws it: in every bank, none of
// which could hold it.
TEST(Memory_map, FailedRequestsAreDrawnAgainstEveryBank)
{
  struct Drawn {
    uint64_t first, last;
  };
  // In the first case 0x2000000 bytes are wanted from 0x7f000000, but the first bank has only
  // 0x1000000 left there, so the box is cut at 0x7fffffff; in the second bank it ends at
  // 0x600000000 + 0x2000000 - 1 = 0x601ffffff. The information block's 4096 bytes are drawn from
  // each bank's start, although the log names a target for the modules.
  struct Case {
    char const* what;
    std::string log;
    std::string title;
    std::vector<Drawn> drawn;
  } const cases[] = {
      {"modules above the target",
       "  Moving up to 3 modules behind 7f000000\r\nfatal: could not find free RAM region for "
       "modules\r\n       need 2000000 bytes above 7f000000\r\nRegions of list 'RAM'\r\n"
       "    [ 48000000,  7fffffff] { 38000000} Ram    ram\r\n" +
           prompt,
       "the boot stopped: fatal: could not find free RAM region for modules",
       // From the target to the bank's end, and the whole request from the second bank's
       // start.
       {{0x7f000000, 0x7fffffff}, {0x600000000, 0x601ffffff}}},
      {"the module information block",
       "  Moving up to 3 modules behind 49100000\r\nfatal: could not allocate MBI memory: 4096 "
       "bytes\r\n" +
           prompt,
       "the boot stopped: fatal: could not allocate MBI memory: 4096 bytes",
       {{0x48000000, 0x48000fff}, {0x600000000, 0x600000fff}}},
      {"a target beyond every bank",
       "  Moving up to 1 modules behind 700000000\r\nfatal: could not find free RAM region for "
       "modules\r\n       need 1000 bytes above 700000000\r\n" +
           prompt,
       "the boot stopped: fatal: could not find free RAM region for modules",
       // As high as it could lie in each bank, which ends below it, and where it asked.
       {{0x7ffff000, 0x7fffffff}, {0x63ffff000, 0x63fffffff}, {0x700000000, 0x700000fff}}},
      {"an overlap: the new region where it was to go",
       "  New region for list regions:\t    [ 48000800,  48001fff] {     1800} Kern   "
       "boot/kernel\r\n  overlaps with:         \t    [ 48000000,  48000fff] {     1000} Root   "
       "mbi_rt\r\nregion overlap\r\n" +
           prompt,
       "the boot stopped: region overlap",
       {{0x48000800, 0x48001fff}}},
      {"a failure without a request",
       "  Loading boot/kernel\r\nNo KIP found!\r\n" + prompt,
       "the boot stopped: No KIP found!",
       {}},
      {"nothing on the serial port", "", "the boot stopped", {}},
  };
  for (Case const& c : cases) {
    Boot_picture p = two_banks();
    // Has to come before the layout: it sets the title and leaves in the picture the requests that
    // the layout draws.
    read_failure(c.log, p);
    EXPECT_EQ(p.title, c.title) << c.what;
    std::vector<std::pair<uint64_t, uint64_t>> got, want;
    for (Map::Item const& i : Map::layout_of(p).items)
      if (i.kind == "request")
        got.emplace_back(i.first, i.last);
    for (Drawn const& d : c.drawn)
      want.emplace_back(d.first, d.last);
    // The vectors compare by length and order too, so an extra box fails, as does one drawn where
    // the case lists none.
    EXPECT_EQ(got, want) << c.what;
  }
}

TEST(Memory_map, FreePiecesAreWhatNoRegionOrModuleHolds)
{
  Boot_picture p = two_banks();
  // The module holds 0x49100000 to 0x49101fff and splits the first bank's free memory in two. The
  // hole between the banks is not RAM and must not show up as free.
  p.modules = {{0x49100000, 0x2000, 1, "boot/kernel", true}};
  std::vector<std::pair<uint64_t, uint64_t>> free;
  for (Map::Item const& i : Map::layout_of(p).items)
    if (i.kind == "free")
      free.emplace_back(i.first, i.last);
  EXPECT_EQ(free,
            (std::vector<std::pair<uint64_t, uint64_t>>{
                {0x48001000, 0x490fffff}, {0x49102000, 0x7fffffff}, {0x600000000, 0x63fffffff}}));
}

// What lies outside the banks is drawn in stretches of its own, and only the part outside.
TEST(Memory_map, StretchesAreTheBanksAndWhatLiesBesideThem)
{
  Boot_picture p = two_banks();
  // Crosses the end of the first bank: the part up to 0x7fffffff belongs to the bank's stretch,
  // and only 0x80000000 to 0x8000ffff gets one of its own.
  p.regions.push_back({0x7fff0000, 0x8000ffff, 1, 0, "boot/kernel"});
  p.has_module_target = true;
  // A single address outside both banks, so its stretch begins and ends at the same place.
  p.module_target = 0x700000000;
  std::vector<std::tuple<uint64_t, uint64_t, bool>> got;
  for (Map::Stretch const& s : Map::layout_of(p).stretches)
    got.emplace_back(s.first, s.last, s.ram);
  EXPECT_EQ(got,
            (std::vector<std::tuple<uint64_t, uint64_t, bool>>{{0x48000000, 0x7fffffff, true},
                                                               {0x80000000, 0x8000ffff, false},
                                                               {0x600000000, 0x63fffffff, true},
                                                               {0x700000000, 0x700000000, false}}));
}

// A program's segments and its module file are told apart, every box names its size, and
// a long name gives way before the size and the digest verdict do.
TEST(Memory_map, LabelsNameWhatABoxIsAndItsSize)
{
  Boot_picture p = two_banks();
  std::string const long_name = "boot/" + std::string(80, 'k') + "/kernel";
  // The last address counts, so the size is 0x4a40 = 19008 bytes, or 18.56 KiB, shown as 18.6. The
  // module's 0x13480 = 78976 bytes are 77.125 KiB, shown as 77.1.
  p.regions.push_back({0x48200000, 0x48204a3f, 1, 0, long_name});
  p.modules = {{0x49100000, 0x13480, 1, long_name, false}};
  std::vector<std::string> labels;
  for (Map::Item const& i : Map::layout_of(p).items)
    if (i.kind == "Kern" || i.kind == "module" || i.kind == "Root")
      labels.push_back(i.label);
  // The layout keeps names at full length; they are shortened only when the SVG is drawn.
  EXPECT_EQ(labels, (std::vector<std::string>{".mbi_rt, 4 KiB", long_name + " segment, 18.6 KiB",
                                              long_name + ", 77.1 KiB, DIGEST MISMATCH"}));
  std::string svg = map_svg(p);
  // Matching up to the closing tag proves that size and verdict end the label uncut. For the
  // segment even the word behind the name has given way.
  EXPECT_NE(svg.find("kkk..., 77.1 KiB, DIGEST MISMATCH</text>"), std::string::npos) << svg;
  EXPECT_NE(svg.find("kkk..., 18.6 KiB</text>"), std::string::npos) << svg;
  for (char const* legend :
       {">RAM bank</text>", ">kernel</text>", ">module area</text>", ">failed request</text>"})
    EXPECT_NE(svg.find(legend), std::string::npos) << legend;
}

// A unit is used from one whole of it upwards, with one decimal that is dropped when zero: 0x2a228
// = 172584 bytes are 168.54 KiB and read 168.5, while 4096 bytes read 4 KiB.
TEST(Memory_map, SizesInTheirLargestWholeUnit)
{
  struct Case {
    uint64_t bytes;
    char const* text;
  } const cases[] = {{1, "1 byte"},         {600, "600 bytes"},         {4096, "4 KiB"},
                     {0x1a00, "6.5 KiB"},   {0x2a228, "168.5 KiB"},     {1ull << 30, "1 GiB"},
                     {3ull << 30, "3 GiB"}, {(1ull << 40) * 2, "2 TiB"}};
  for (Case const& c : cases)
    EXPECT_EQ(Map::size_text(c.bytes), c.text) << c.bytes;
}

} // namespace
