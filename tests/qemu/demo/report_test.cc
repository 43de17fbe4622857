/*
 * Builds a loader handover in host memory, runs the report writer over it and checks the JSON that
 * comes out. A test fills a Handover, whose helpers write raw fields at fixed byte offsets, and
 * gives its input() to report(), which collects the characters in a Capture, parses them and
 * returns a tree of Value to index. A page has to be laid out by image_page() and completed by
 * fill_page() before the report lists its node. The addresses in the handover are real host
 * pointers, so the Handover has to outlive the writing of the report.
 */
#include "report.h"

#include "demo_marks.h"
#include "kernel_info_page.h"
#include "md5/md5.h"
#include "module_info_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

// Just enough JSON to read the report back: the parse also proves the text well-formed.
struct Value {
  // The parser fills the one field that goes with the kind and leaves the others at their
  // defaults, so `text` of a number reads as empty.
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool boolean = false;
  uint64_t number = 0;
  std::string text;
  std::vector<Value> items;
  std::map<std::string, Value> members;

  // Throws for an absent key and for a value that is no object, so a missing field ends the test
  // instead of comparing as an empty value.
  Value const& operator[](char const* key) const
  {
    auto it = members.find(key);
    if (kind != Object || it == members.end())
      throw std::runtime_error(std::string("no key ") + key);
    return it->second;
  }
  Value const& operator[](int i) const { return items.at(static_cast<size_t>(i)); }
  bool has(char const* key) const { return members.count(key) != 0; }
};

// Recursive descent over the text with one cursor, `_pos`. Every syntax error throws through
// fail(), so a caller gets either a complete tree or an exception.
class Parser
{
public:
  explicit Parser(std::string const& s) : _s(s) {}

  Value document()
  {
    Value v = value();
    skip_blanks();
    // Anything but blanks behind the top-level value is an error; otherwise a report written twice
    // in a row would pass.
    if (_pos != _s.size())
      fail("text after the document");
    return v;
  }

private:
  [[noreturn]] void fail(char const* what)
  {
    throw std::runtime_error(std::string(what) + " at offset " + std::to_string(_pos));
  }

  void skip_blanks()
  {
    // Tabs and carriage returns are no blanks here, which holds the report to plain "\n" line
    // ends.
    while (_pos < _s.size() && (_s[_pos] == ' ' || _s[_pos] == '\n'))
      ++_pos;
  }

  // Consumes `c` if it comes next. Blanks in front are skipped even when the answer is false, so
  // value() can try one bracket after another.
  bool take(char c)
  {
    skip_blanks();
    if (_pos < _s.size() && _s[_pos] == c) {
      ++_pos;
      return true;
    }
    return false;
  }

  void expect(char c)
  {
    if (!take(c))
      fail("unexpected character");
  }

  bool word(char const* w)
  {
    // At the end of the text the compared piece is empty, so the words do not match and nothing is
    // read past the end.
    if (_s.compare(_pos, std::strlen(w), w) != 0)
      return false;
    _pos += std::strlen(w);
    return true;
  }

  Value value()
  {
    skip_blanks();
    Value v;
    if (take('{')) {
      v.kind = Value::Object;
      if (take('}'))
        return v;
      do {
        skip_blanks();
        std::string key = string();
        expect(':');
        // value() runs before the insertion is judged, so the offset in a "duplicate key" message
        // lies behind the second value.
        if (!v.members.emplace(key, value()).second)
          fail("duplicate key");
      } while (take(','));
      expect('}');
    } else if (take('[')) {
      v.kind = Value::Array;
      if (take(']'))
        return v;
      do
        v.items.push_back(value());
      while (take(','));
      expect(']');
    } else if (_pos < _s.size() && _s[_pos] == '"') {
      v.kind = Value::String;
      v.text = string();
    } else if (word("true") || word("false")) {
      v.kind = Value::Bool;
      // word() has already moved past the match, so the kind of word shows in the letters before
      // `_pos`: "true" ends in 'u', 'e' and "false" in 's', 'e'.
      v.boolean = _s[_pos - 1] == 'e' && _s[_pos - 2] == 'u';
    } else if (word("null")) {
      v.kind = Value::Null;
    } else if (_pos < _s.size() && std::isdigit(static_cast<unsigned char>(_s[_pos]))) {
      v.kind = Value::Number;
      // Unsigned decimal digits are the whole number syntax. A sign fails as "no value", and in
      // "1.5" the parse stops at the point, which the caller then rejects. Values above 64 bits
      // would wrap.
      while (_pos < _s.size() && std::isdigit(static_cast<unsigned char>(_s[_pos])))
        v.number = v.number * 10 + (_s[_pos++] - '0');
    } else {
      fail("no value");
    }
    return v;
  }

  // Strings come back as bytes: UTF-8 as it stands, \u00XX for the control character XX.
  std::string string()
  {
    if (_s[_pos++] != '"')
      fail("no string");
    std::string out;
    while (_pos < _s.size() && _s[_pos] != '"') {
      char c = _s[_pos++];
      // JSON forbids raw bytes below 0x20 in a string, so the writer has to escape them. Byte 0x7f
      // is legal and passes, which is why its escaping is checked on the raw text elsewhere.
      if (static_cast<unsigned char>(c) < 0x20)
        fail("raw control character in a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      c = _s[_pos++];
      if (c == 'u') {
        if (_s.compare(_pos, 2, "00") != 0)
          fail("escape beyond Latin-1");
        out += static_cast<char>(std::stoi(_s.substr(_pos + 2, 2), nullptr, 16));
        _pos += 4;
      } else if (c == '"' || c == '\\') {
        out += c;
      } else {
        fail("unknown escape");
      }
    }
    if (_pos >= _s.size())
      fail("unterminated string");
    ++_pos;
    return out;
  }

  // A reference, not a copy: the text must outlive the parser. The resulting Value owns its
  // strings and may outlive both.
  std::string const& _s;
  size_t _pos = 0;
};

// The form expected of addresses in the report: lowercase, no leading zeros, so 0 gives "0x0".
std::string hex(uint64_t v)
{
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string hex(void const* p)
{
  return hex(reinterpret_cast<uintptr_t>(p));
}

// 16 digest bytes make 32 hex digits, and the 33rd byte of `out` holds the NUL.
std::string md5_of(void const* data, size_t size)
{
  unsigned char digest[16];
  md5_digest(data, size, digest);
  char out[33];
  md5_hex(digest, out);
  return out;
}

// memcpy because the targets need not be aligned: the 8-byte field at offset 44 of an options
// record is not on an 8-byte boundary.
void put64(unsigned char* p, uint64_t v)
{
  std::memcpy(p, &v, 8);
}
void put32(unsigned char* p, uint32_t v)
{
  std::memcpy(p, &v, 4);
}

// A kernel image's two pages and two options records as the loader leaves them, and the blocks
// they point to, all in host memory.
struct Handover {
  // The zeroed arrays matter: unset pointers read as null, and the strings and descriptors written
  // into a page are followed by zeros that end them. `options` lies directly behind the second
  // page, which the page-end test relies on.
  alignas(4096) unsigned char kip[2 * 4096] = {};
  unsigned char options[2 * 192] = {};
  unsigned char mbi[4096] = {};
  // Room for a program's first 12 bytes: a 4-byte branch word and 8 bytes of mark, as mark()
  // writes them.
  unsigned char pager0[12] = {};
  unsigned char roottask[12] = {};

  Report_input input() const { return {0x48200000, kip, sizeof kip, options, sizeof options}; }

  unsigned char* page(int i) { return kip + 4096 * i; }

  // A page as the kernel image brings it: node byte, strings at 768, descriptors at 1024.
  void image_page(int i, std::vector<char const*> const& strings)
  {
    // Byte 16 holds the string offset in units of 16, so 768 is stored as 48, while the word at
    // 172 holds the descriptor offset in bytes. The strings are packed one behind the other and
    // have the 256 bytes up to offset 1024 to fit in.
    unsigned char* p = page(i);
    put32(p, Kip_magic);
    put32(p + 8, 0x87014444);
    p[16] = 768 / 16;
    p[25] = static_cast<unsigned char>(i);
    put32(p + 172, 1024);
    unsigned char* s = p + 768;
    for (char const* str : strings) {
      std::strcpy(reinterpret_cast<char*>(s), str);
      s += std::strlen(str) + 1;
    }
  }

  // Adds what the loader writes at run time. Tests pass 0 for both entry points and still expect
  // the node in the report, so a zero entry does not make a page count as unfilled.
  void fill_page(int i, uint64_t pager0_entry, uint64_t roottask_entry)
  {
    unsigned char* p = page(i);
    put64(p + 72, pager0_entry);
    put64(p + 136, roottask_entry);
    put64(p + 448, reinterpret_cast<uintptr_t>(mbi));
    std::strcpy(reinterpret_cast<char*>(p + 480), "qemu-virt");
  }

  // Slot and node number are separate so that a test can put records out of order. Other fields of
  // the record stay as they are.
  unsigned char* record(int slot, uint32_t node)
  {
    unsigned char* r = options + 192 * slot;
    std::memcpy(r, "CKqV", 4);
    put32(r + 4, 4);
    put32(r + 188, node);
    return r;
  }

  // Copies exactly 8 characters without a NUL, so `text` must have at least that many.
  void mark(unsigned char* program, char const* text)
  {
    put32(program, DEMO_MARK_BRANCH);
    std::memcpy(program + 4, text, 8);
  }
};

struct Capture {
  std::string text;
  // Static, to fit the plain function pointer in Report_output; the Capture itself travels through
  // `context`.
  static void put(char c, void* self) { static_cast<Capture*>(self)->text += c; }
};

std::string report_text(Report_input const& in)
{
  Capture capture;
  write_report(in, Report_output{Capture::put, &capture});
  return capture.text;
}

Value report(Report_input const& in)
{
  std::string const text = report_text(in);
  try {
    return Parser(text).document();
  } catch (std::exception const& e) {
    // Puts the whole report into the failure message, then rethrows, since there is no Value to go
    // on with.
    ADD_FAILURE() << e.what() << " in:\n" << text;
    throw;
  }
}

TEST(Demo_report, ShowsEveryFieldOfAFilledPage)
{
  auto h = std::make_unique<Handover>();
  h->image_page(0, {"demo-kernel 1.0", "demo:json-report", "utest_opts=abcXXXXX", "arm:hyp"});
  h->image_page(1, {"demo-kernel 1.0"});
  h->mark(h->pager0, DEMO_PAGER0_MARK);
  h->mark(h->roottask, DEMO_PAGER0_MARK); // the wrong program's mark
  h->fill_page(0, reinterpret_cast<uintptr_t>(h->pager0), reinterpret_cast<uintptr_t>(h->roottask));

  // Each descriptor is two 8-byte words, the first address with attributes in its low bits and the
  // last address. 0x4900017e splits into type 0xe (14), sub-type 7, flag 1 and address 0x49000000.
  unsigned char* d = h->page(0) + 1024;
  put64(d, 0x48000001); // RAM
  put64(d + 8, 0x7fffffff);
  put64(d + 16, 0x4900017e); // Root, sub-type 7, with the flag
  put64(d + 24, 0x4900ffff);
  put64(d + 32, 0x48000002); // Kern
  put64(d + 40, 0x481237ff);
  put64(d + 56, 0x12345);              // behind the type-0 end: never read
  put64(h->page(0) + 504, 0x410fd083); // MIDR_EL1
  put64(h->page(0) + 544, 0xdeadbeef); // a slot the loader leaves alone
  put64(h->page(0) + 752, 0x10);       // ID_AA64PFR1_EL1

  // The record of node 0 sits in the second slot: records are found by number, not by place.
  h->record(0, 1);
  unsigned char* r = h->record(1, 0);
  put32(r + 8, 0x700004);
  put32(r + 12, 4096);
  std::strcpy(reinterpret_cast<char*>(r + 52), "go");
  put32(r + 180, 7);
  put32(r + 184, 9);
  // The 28 bytes at 16 to 43 all differ, so a shifted or shortened copy shows in the "uart"
  // digits. The next field starts right behind them at 44.
  for (int i = 0; i < 28; ++i)
    r[16 + i] = static_cast<unsigned char>(0xa0 + i);
  put64(r + 44, 0x1122334455667788);

  Value const v = report(h->input());
  EXPECT_EQ(v["kernel_entry"].text, "0x48200000");
  // Page 1 has its magic, node byte and string, yet no loader fields, and must be left out.
  ASSERT_EQ(v["nodes"].items.size(), 1u) << "node 1's page was not filled by the loader";
  Value const& n = v["nodes"][0];
  EXPECT_EQ(n["node"].number, 0u);
  EXPECT_EQ(n["kip"].text, hex(h->page(0)));
  EXPECT_EQ(n["pager0_entry"].text, hex(h->pager0));
  EXPECT_EQ(n["roottask_entry"].text, hex(h->roottask));
  EXPECT_EQ(n["mbi"].text, hex(h->mbi));
  EXPECT_EQ(n["platform"].text, "qemu-virt");

  std::vector<std::string> features;
  for (auto const& f : n["features"].items)
    features.push_back(f.text);
  EXPECT_EQ(features, (std::vector<std::string>{"demo-kernel 1.0", "demo:json-report",
                                                "utest_opts=abcXXXXX", "arm:hyp"}));

  struct Descriptor {
    uint64_t type, sub_type, flag;
    char const* first;
    char const* last;
    uint64_t size;
    char const* type_name;
  };
  // The last address is inclusive, so the size is last - first + 1: 0x481237ff - 0x48000000 + 1 =
  // 0x123800.
  Descriptor const expected[] = {{1, 0, 0, "0x48000000", "0x7fffffff", 0x38000000, "Ram"},
                                 {14, 7, 1, "0x49000000", "0x4900ffff", 0x10000, "Root"},
                                 {2, 0, 0, "0x48000000", "0x481237ff", 0x123800, "Kern"}};
  ASSERT_EQ(n["descriptors"].items.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    Value const& got = n["descriptors"][i];
    EXPECT_EQ(got["type"].number, expected[i].type) << i;
    EXPECT_EQ(got["sub_type"].number, expected[i].sub_type) << i;
    EXPECT_EQ(got["flag"].number, expected[i].flag) << i;
    EXPECT_EQ(got["first"].text, expected[i].first) << i;
    EXPECT_EQ(got["last"].text, expected[i].last) << i;
    EXPECT_EQ(got["size"].number, expected[i].size) << i;
    EXPECT_EQ(got["type_name"].text, expected[i].type_name) << i;
  }

  Value const& o = n["options"];
  EXPECT_EQ(o["address"].text, hex(r));
  EXPECT_EQ(o["flags"].text, "0x700004");
  EXPECT_EQ(o["kmemsize"].number, 4096u);
  EXPECT_EQ(o["tbuf_entries"].number, 7u);
  EXPECT_EQ(o["out_buf"].number, 9u);
  EXPECT_EQ(o["kmo_cmd"].text, "go");
  EXPECT_EQ(o["uart"].text, "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babb");
  EXPECT_EQ(o["value44"].text, "0x1122334455667788");

  EXPECT_EQ(n["cpu"].members.size(), 27u);
  EXPECT_EQ(n["cpu"]["midr_el1"].text, "0x410fd083");
  EXPECT_EQ(n["cpu"]["id_aa64pfr1_el1"].text, "0x10");
  // Slot 544 holds 0xdeadbeef, so a register read from that offset would be caught here whatever
  // its name.
  for (auto const& [name, value] : n["cpu"].members)
    EXPECT_NE(value.text, "0xdeadbeef") << name << " read an unwritten slot";

  EXPECT_TRUE(n["marks"]["pager0"].boolean);
  // The roottask carries a well-formed mark, but the pager's, so the report has to compare against
  // the mark of each program.
  EXPECT_FALSE(n["marks"]["roottask"].boolean);
}

TEST(Demo_report, ListsEveryModuleWithItsDigestAndChecksTheDigestItCarries)
{
  auto h = std::make_unique<Handover>();
  h->image_page(0, {"v"});
  h->fill_page(0, 0, 0);
  h->record(0, 0);

  // i * 7 alone repeats every 256 bytes; adding i / 256 makes the blocks differ, with byte 0 being
  // 0 and byte 256 being 1. The 10000 bytes also leave a 16-byte tail behind MD5's 64-byte blocks.
  std::vector<unsigned char> blob(10000);
  for (size_t i = 0; i < blob.size(); ++i)
    blob[i] = static_cast<unsigned char>(i * 7 + i / 256);
  std::string const blob_md5 = md5_of(blob.data(), blob.size());
  static char const text[] = "hello";

  // The entries start at `mods`, wherever that is, not right behind the header.
  unsigned char* entries = h->mbi + 256;
  put64(h->mbi + 16, reinterpret_cast<uintptr_t>(entries));
  put32(h->mbi + 24, 4);
  // One digest that matches the blob, one of the right form that does not, and one line without
  // any.
  std::string const lines[] = {"boot/kernel -wait md5=" + blob_md5,
                               "blob md5=" + std::string(32, '0') + " x", "plain"};
  char* strings = reinterpret_cast<char*>(h->mbi + 1024);
  struct Entry {
    uint64_t flags;
    void const* start;
    size_t size;
    char const* cmdline;
  };
  // The last entry has neither bytes nor a command line. The 5 bytes of `text` leave out its NUL.
  Entry const table[] = {{1, blob.data(), blob.size(), lines[0].c_str()},
                         {0, blob.data(), blob.size(), lines[1].c_str()},
                         {0, text, 5, lines[2].c_str()},
                         {3, text, 0, nullptr}};
  // An entry is 32 bytes: flags, start, end and command line. The end is exclusive, one behind the
  // last byte. Without a command line the pointer stays 0.
  for (size_t i = 0; i < 4; ++i) {
    unsigned char* e = entries + 32 * i;
    put64(e, table[i].flags);
    put64(e + 8, reinterpret_cast<uintptr_t>(table[i].start));
    put64(e + 16, reinterpret_cast<uintptr_t>(table[i].start) + table[i].size);
    if (table[i].cmdline) {
      std::strcpy(strings, table[i].cmdline);
      put64(e + 24, reinterpret_cast<uintptr_t>(strings));
      strings += 128;
    }
  }

  // A copy on purpose: the tree that report() returns is a temporary, and a reference into it
  // would dangle after this statement.
  Value const m = report(h->input())["modules"];
  ASSERT_EQ(m.items.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(m[i]["type"].number, table[i].flags) << i;
    EXPECT_EQ(m[i]["first"].text, hex(table[i].start)) << i;
    EXPECT_EQ(m[i]["size"].number, table[i].size) << i;
    if (table[i].size)
      EXPECT_EQ(m[i]["last"].text,
                hex(reinterpret_cast<uintptr_t>(table[i].start) + table[i].size - 1))
          << i;
    else
      EXPECT_EQ(m[i]["last"].kind, Value::Null) << "an empty module has no last byte";
    EXPECT_EQ(m[i]["md5"].text, md5_of(table[i].start, table[i].size)) << i;
  }
  EXPECT_EQ(m[0]["cmdline"].text, lines[0]);
  EXPECT_EQ(m[3]["cmdline"].text, "") << "a null command line reads as empty";
  EXPECT_TRUE(m[0]["md5_ok"].boolean);
  EXPECT_FALSE(m[1]["md5_ok"].boolean);
  EXPECT_FALSE(m[2].has("md5_ok")) << "no digest to compare with";
  EXPECT_FALSE(m[3].has("md5_ok"));
}

TEST(Demo_report, DigestWordsMustBeWholeAndLowercase)
{
  std::string const digest = md5_of("abc", 3);
  std::string upper = digest;
  for (auto& c : upper)
    c = static_cast<char>(std::toupper(c));
  struct Case {
    std::string cmdline;
    bool compared;
  };
  // The word must start the line or follow a blank and have exactly 32 lowercase digits: 33
  // digits, 31 digits, a letter in front and capitals are each ignored, not reported as a
  // mismatch.
  Case const cases[] = {
      {"md5=" + digest, true},        {"name  md5=" + digest + "  tail", true},
      {"md5=" + digest + "0", false}, {"md5=" + digest.substr(1), false},
      {"xmd5=" + digest, false},      {"md5=" + upper, false},
  };
  for (auto const& c : cases) {
    auto h = std::make_unique<Handover>();
    h->image_page(0, {"v"});
    h->fill_page(0, 0, 0);
    unsigned char* e = h->mbi + 48;
    put64(h->mbi + 16, reinterpret_cast<uintptr_t>(e));
    put32(h->mbi + 24, 1);
    std::strcpy(reinterpret_cast<char*>(h->mbi + 256), c.cmdline.c_str());
    static char const abc[] = "abc";
    put64(e + 8, reinterpret_cast<uintptr_t>(abc));
    put64(e + 16, reinterpret_cast<uintptr_t>(abc) + 3);
    put64(e + 24, reinterpret_cast<uintptr_t>(h->mbi + 256));
    Value const m = report(h->input())["modules"][0];
    EXPECT_EQ(m.has("md5_ok"), c.compared) << c.cmdline;
    if (c.compared) {
      EXPECT_TRUE(m["md5_ok"].boolean) << c.cmdline;
    }
  }
}

TEST(Demo_report, EscapesQuotesBackslashesAndControlsAndKeepsUtf8)
{
  auto h = std::make_unique<Handover>();
  std::string const odd = "a\"b\\c\td\x01na\xc3\xafve\x7f z";
  // 0xef opens a three-byte UTF-8 sequence, but 'v' cannot continue one, so this byte alone is
  // replaced and "ve" survives.
  std::string const latin1 = "na\xefve";
  h->image_page(0, {"v", odd.c_str(), latin1.c_str()});
  h->fill_page(0, 0, 0);
  std::string const text = report_text(h->input());
  // Checked on the raw text, because the parser would give the same string for an unescaped 0x7f.
  EXPECT_NE(text.find("\"a\\\"b\\\\c\\u0009d\\u0001na\xc3\xafve\\u007f z\""), std::string::npos)
      << text;
  Value const features = Parser(text).document()["nodes"][0]["features"];
  EXPECT_EQ(features[1].text, odd);
  EXPECT_EQ(features[2].text, "na\xef\xbf\xbdve") << "a byte outside UTF-8 becomes U+FFFD";
}

// A page whose string area or descriptor array lacks its end is read up to the page's end and
// not beyond: the bytes behind the last page would read as more text and another descriptor.
TEST(Demo_report, StopsAtThePageEnd)
{
  auto h = std::make_unique<Handover>();
  std::memset(h->options, 'y', sizeof h->options);
  h->image_page(1, {});
  h->fill_page(1, 0, 0);
  unsigned char* p = h->page(1);
  // 4080 / 16 is 255, the highest offset the byte can hold. It leaves 16 bytes for strings, all
  // filled with 'x', so no NUL ends the text inside the page.
  p[16] = 4080 / 16;
  std::memset(p + 4080, 'x', 16);
  // The array starts at 4056, 40 bytes before the end. Descriptors at 4056 and 4072 fit; a third
  // at 4088 would begin with 'x' bytes, which are no end mark, and take its second word from the
  // options behind the page.
  put32(p + 172, 4096 - 3 * 16 + 8); // room for two descriptors and a half
  for (int i = 4096 - 40; i < 4080; i += 16)
    put64(p + i, 0x1001);

  Value const n = report(h->input())["nodes"][0];
  ASSERT_EQ(n["features"].items.size(), 1u);
  EXPECT_EQ(n["features"][0].text, std::string(16, 'x'));
  EXPECT_EQ(n["descriptors"].items.size(), 2u);
}

TEST(Demo_report, TheSerialPortIsTheOneOfTheFirstFilledNode)
{
  auto h = std::make_unique<Handover>();
  h->image_page(0, {"v"});
  h->image_page(1, {"v"});
  // Offset 36 is the last 8 bytes of the 28-byte serial description. The two bases differ so that
  // the result tells which record was used.
  put64(h->record(0, 0) + 36, 0x1000);
  put64(h->record(1, 1) + 36, 0x09000000);

  EXPECT_EQ(first_filled_options(h->input()), nullptr) << "no page filled yet";
  // Without a filled page the report is still a complete document with empty lists.
  Value const empty = report(h->input());
  EXPECT_TRUE(empty["nodes"].items.empty());
  EXPECT_TRUE(empty["modules"].items.empty());

  h->fill_page(1, 0, 0);
  unsigned char const* record = first_filled_options(h->input());
  ASSERT_EQ(record, h->options + 192);
  EXPECT_EQ(options_uart_base(record), 0x09000000u);
  EXPECT_EQ(find_options_record(h->input(), 2), nullptr);
}

} // namespace
