/*
 * Turns the pages and records that the loader filled in the kernel image into a JSON report, sent
 * out character by character through the caller's put function. write_report walks the filled
 * pages, writes one node for each, and lists the modules once, from the information block of the
 * first such page. Fields are read at byte offsets through the load helpers, and addresses found
 * in them are followed directly, so they must be readable as they stand. The Json object holds the
 * nesting state, hence each open needs its matching close.
 */
#include "report.h"

#include "demo_marks.h"
#include "kernel_info_page.h"
#include "kernel_options_page.h"
#include "md5/md5.h"
#include "module_info_block.h"
#include "type_names.h"
#include "utf8.h"

namespace
{

// The serial description's register base, behind its first 20 bytes.
enum : size_t { Options_uart_base = offsetof(vq_kernel_options_t, uart) + 20 };

// Goes from the highest byte down, so neither alignment nor the processor's byte order matters:
// the bytes 34 12 give 0x12, then 0x1234.
uint64_t load_le(unsigned char const* p, unsigned bytes)
{
  uint64_t v = 0;
  for (unsigned i = bytes; i-- > 0;)
    v = v << 8 | p[i];
  return v;
}

uint64_t load64(unsigned char const* p)
{
  return load_le(p, 8);
}
uint32_t load32(unsigned char const* p)
{
  return static_cast<uint32_t>(load_le(p, 4));
}

unsigned char const* at(uint64_t address)
{
  return reinterpret_cast<unsigned char const*>(static_cast<uintptr_t>(address));
}

uint64_t address_of(void const* p)
{
  return reinterpret_cast<uintptr_t>(p);
}

// The bound is tested before the byte is read, so a field filled to its end without a terminator
// is fine and yields max.
size_t length(unsigned char const* s, size_t max)
{
  size_t n = 0;
  while (n < max && s[n])
    ++n;
  return n;
}

// Pages the loader filled carry the module information block's address; the others still
// hold the zero the kernel image brought.
bool page_filled(unsigned char const* page)
{
  return load64(page + offsetof(vq_kernel_info_t, user_ptr)) != 0;
}

// An unfilled page is skipped and does not end the walk; visit ends it by returning false.
template <typename Visit> void for_each_page(Report_input const& in, Visit visit)
{
  for (size_t off = 0; off + sizeof(vq_kernel_info_t) <= in.kip_size; off += Kip_page_size)
    if (page_filled(in.kip_pages + off))
      if (!visit(in.kip_pages + off))
        return;
}

// Writes JSON with two-blank indentation, one value per line; keys are null inside arrays.
class Json
{
public:
  explicit Json(Report_output const& out) : _out(out) {}

  void open(char const* key, char bracket)
  {
    item(key);
    put(bracket);
    // The item call above has settled the comma on the outer level; the new level starts with
    // nothing written. _first has eight entries, so depth may reach 7; the report's deepest point,
    // a single descriptor, is 5.
    _first[++_depth] = true;
  }

  void close(char bracket)
  {
    // The flag is read at the inner level before the depth drops, so the bracket is indented like
    // its opener. A level without items closes on the same line, as [].
    bool const empty = _first[_depth--];
    if (!empty)
      newline();
    put(bracket);
    if (_depth == 0)
      put('\n');
  }

  void number(char const* key, uint64_t v)
  {
    item(key);
    digits(v, 10, 1);
  }

  // Written as a string because JSON has no hexadecimal numbers; leading zeros are left out, so
  // zero is "0x0".
  void hex(char const* key, uint64_t v)
  {
    item(key);
    puts("\"0x");
    digits(v, 16, 1);
    put('"');
  }

  void hex_bytes(char const* key, unsigned char const* bytes, size_t size)
  {
    item(key);
    put('"');
    for (size_t i = 0; i < size; ++i)
      digits(bytes[i], 16, 2);
    put('"');
  }

  void text(char const* key, unsigned char const* s, size_t size)
  {
    item(key);
    put('"');
    for (size_t i = 0; i < size;) {
      size_t const n = utf8_sequence(s + i, size - i);
      // A byte that starts no valid sequence becomes U+FFFD and only that byte is skipped, so the
      // text after it survives and the output remains valid UTF-8.
      if (n == 0) {
        puts("\xef\xbf\xbd");
        ++i;
        continue;
      }
      if (n == 1)
        escaped(s[i]);
      else
        for (size_t k = 0; k < n; ++k)
          put(static_cast<char>(s[i + k]));
      i += n;
    }
    put('"');
  }

  // A range as the loader's regions give it: first and last byte, and its size.
  void range(uint64_t first, uint64_t size)
  {
    hex("first", first);
    // An empty range has no last byte, and first + size - 1 would name the byte before it. For
    // first 0x1000 and size 0x200 the last byte is 0x11ff.
    if (size)
      hex("last", first + size - 1);
    else
      null("last");
    number("size", size);
  }

  // A missing name still writes its key, with null; a name longer than 16 characters is cut.
  void name(char const* key, char const* s)
  {
    if (s)
      text(key, reinterpret_cast<unsigned char const*>(s),
           length(reinterpret_cast<unsigned char const*>(s), 16));
    else
      null(key);
  }

  void boolean(char const* key, bool v)
  {
    item(key);
    puts(v ? "true" : "false");
  }

  void null(char const* key)
  {
    item(key);
    puts("null");
  }

private:
  void put(char c) { _out.put(c, _out.context); }

  void puts(char const* s)
  {
    while (*s)
      put(*s++);
  }

  void newline()
  {
    put('\n');
    for (int i = 0; i < _depth; ++i)
      puts("  ");
  }

  // Whatever precedes a value is written here: a comma unless it is the level's first, a new line
  // with indentation, and the key. The outermost value gets neither comma nor line break.
  void item(char const* key)
  {
    if (_depth > 0) {
      if (!_first[_depth])
        put(',');
      newline();
    }
    _first[_depth] = false;
    if (key) {
      put('"');
      puts(key);
      puts("\": ");
    }
  }

  void digits(uint64_t v, unsigned base, int min_digits)
  {
    // Twenty digits hold the largest 64-bit value in decimal. They are produced lowest first and
    // printed backwards: 10 in base 16 with two digits is stored as a, 0 and printed as 0a. The do
    // loop gives zero its one digit.
    char buf[20];
    int n = 0;
    do {
      buf[n++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v || n < min_digits);
    while (n > 0)
      put(buf[--n]);
  }

  // One ASCII character; controls and DEL as \u00XX.
  void escaped(unsigned char c)
  {
    if (c == '"' || c == '\\') {
      put('\\');
      put(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      puts("\\u00");
      digits(c, 16, 2);
    } else {
      put(static_cast<char>(c));
    }
  }

  Report_output _out;
  int _depth = 0;
  bool _first[8] = {true};
};

// The branch word must match before the eight characters behind it are compared; an entry of 0
// counts as absent and is not read.
bool has_mark(uint64_t entry, char const* mark)
{
  if (entry == 0)
    return false;
  unsigned char const* p = at(entry);
  if (load32(p) != DEMO_MARK_BRANCH)
    return false;
  for (size_t i = 0; i < 8; ++i)
    if (p[4 + i] != static_cast<unsigned char>(mark[i]))
      return false;
  return true;
}

void write_features(Json& j, unsigned char const* page)
{
  unsigned char const* const end = page + Kip_page_size;
  // The offset byte counts units of 16 bytes, so a value of 0x10 means byte 256 of the page. From
  // there strings follow one another until an empty one or the page's end.
  unsigned char const* s = page + 16 * page[offsetof(vq_kernel_info_t, offset_version_strings)];
  j.open("features", '[');
  while (s < end && *s) {
    size_t const n = length(s, end - s);
    j.text(nullptr, s, n);
    // A string cut off by the page's end leaves s one past end, which the loop's comparison still
    // catches.
    s += n + 1;
  }
  j.close(']');
}

void write_descriptors(Json& j, unsigned char const* page)
{
  j.open("descriptors", '[');
  // mem_descs holds a byte offset from the page's start. The list ends at a descriptor of type 0,
  // or where the next one would no longer fit in the page.
  for (size_t off = load32(page + offsetof(vq_kernel_info_t, mem_descs));
       off + sizeof(vq_mem_desc_t) <= Kip_page_size; off += sizeof(vq_mem_desc_t)) {
    uint64_t const first = load64(page + off + offsetof(vq_mem_desc_t, first));
    uint64_t const type = first & Mem_desc_type_mask;
    if (type == 0)
      break;
    // The low bits of the first word carry type, sub-type and flag, so they are masked off to get
    // the start address. The last address is inclusive: 0x1000 to 0x1fff has size 0x1000.
    uint64_t const start = first & ~Mem_desc_kib_mask;
    j.open(nullptr, '{');
    j.number("type", type);
    j.name("type_name", descriptor_type_name(type));
    j.number("sub_type", first >> Mem_desc_sub_type_shift & Mem_desc_sub_type_mask);
    j.number("flag", first >> Mem_desc_flag_shift & 1);
    j.range(start, load64(page + off + offsetof(vq_mem_desc_t, last)) - start + 1);
    j.close('}');
  }
  j.close(']');
}

void write_options(Json& j, unsigned char const* record)
{
  // The key stays in the report with null, so a node without a record can be told from one whose
  // fields are zero.
  if (!record) {
    j.null("options");
    return;
  }
  j.open("options", '{');
  j.hex("address", address_of(record));
  j.hex("flags", load32(record + offsetof(vq_kernel_options_t, flags)));
  j.number("kmemsize", load32(record + offsetof(vq_kernel_options_t, kmemsize)));
  j.number("tbuf_entries", load32(record + offsetof(vq_kernel_options_t, tbuf_entries)));
  j.number("out_buf", load32(record + offsetof(vq_kernel_options_t, out_buf)));
  unsigned char const* const kmo_cmd = record + offsetof(vq_kernel_options_t, kmo_cmd);
  j.text("kmo_cmd", kmo_cmd, length(kmo_cmd, sizeof(vq_kernel_options_t::kmo_cmd)));
  j.hex_bytes("uart", record + offsetof(vq_kernel_options_t, uart),
              sizeof(vq_kernel_options_t::uart));
  j.hex("value44", load64(record + offsetof(vq_kernel_options_t, platform_value)));
  j.close('}');
}

void write_cpu(Json& j, unsigned char const* page)
{
  j.open("cpu", '{');
  for (vq_cpu_id_slot_t const& slot : vq_cpu_id_slots)
    j.hex(slot.name, load64(page + slot.offset));
  j.close('}');
}

void write_node(Json& j, Report_input const& in, unsigned char const* page)
{
  uint32_t const node = page[offsetof(vq_kernel_info_t, node)];
  uint64_t const pager0 = load64(page + offsetof(vq_kernel_info_t, sigma0_ip));
  uint64_t const roottask = load64(page + offsetof(vq_kernel_info_t, root_ip));
  unsigned char const* const name = page + offsetof(vq_kernel_info_t, platform_name);

  j.open(nullptr, '{');
  j.number("node", node);
  j.hex("kip", address_of(page));
  j.hex("pager0_entry", pager0);
  j.hex("roottask_entry", roottask);
  j.hex("mbi", load64(page + offsetof(vq_kernel_info_t, user_ptr)));
  j.text("platform", name, length(name, 16));
  write_features(j, page);
  write_descriptors(j, page);
  // The record is matched by node number, not by the page's position.
  write_options(j, find_options_record(in, node));
  write_cpu(j, page);
  j.open("marks", '{');
  j.boolean("pager0", has_mark(pager0, DEMO_PAGER0_MARK));
  j.boolean("roottask", has_mark(roottask, DEMO_ROOTTASK_MARK));
  j.close('}');
  j.close('}');
}

bool is_hex_digit(unsigned char c)
{
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool is_digest_word(unsigned char const* word, size_t size)
{
  // 36 is the four characters of "md5=" plus 32 digits. The size is tested first, so the reads of
  // word[0] to word[3] stay inside the word.
  if (size != 36 || word[0] != 'm' || word[1] != 'd' || word[2] != '5' || word[3] != '=')
    return false;
  for (size_t i = 4; i < size; ++i)
    if (!is_hex_digit(word[i]))
      return false;
  return true;
}

// The digest the packer may put into a module's command line as a word "md5=" followed by 32
// lowercase hexadecimal digits; the kernel cannot see the module table's own digest.
unsigned char const* digest_in_cmdline(unsigned char const* s)
{
  while (*s) {
    while (*s == ' ')
      ++s;
    unsigned char const* word = s;
    while (*s && *s != ' ')
      ++s;
    // The first well-formed word wins and a malformed one is passed over. The result points behind
    // "md5=" and is not terminated after its 32 digits.
    if (is_digest_word(word, s - word))
      return word + 4;
  }
  return nullptr;
}

void write_module(Json& j, unsigned char const* entry)
{
  uint64_t const start = load64(entry + offsetof(vqutil_vqmod_entry, mod_start));
  uint64_t const end = load64(entry + offsetof(vqutil_vqmod_entry, mod_end));
  unsigned char const* const cmdline = at(load64(entry + offsetof(vqutil_vqmod_entry, cmdline)));

  unsigned char digest[16];
  // mod_end is one past the last byte, unlike the last address of a descriptor. An end at or below
  // the start counts as empty, and the digest is then that of no bytes.
  md5_digest(at(start), end > start ? end - start : 0, digest);
  char hex[33];
  md5_hex(digest, hex);

  uint64_t const type = load64(entry + offsetof(vqutil_vqmod_entry, flags));
  j.open(nullptr, '{');
  j.number("type", type);
  j.name("type_name", module_type_name(type));
  j.range(start, end > start ? end - start : 0);
  j.text("cmdline", cmdline, cmdline ? length(cmdline, SIZE_MAX) : 0);
  j.text("md5", reinterpret_cast<unsigned char const*>(hex), 32);
  // Without a digest in the command line md5_ok is left out altogether: absence means not checked,
  // false means a mismatch.
  if (unsigned char const* expected = cmdline ? digest_in_cmdline(cmdline) : nullptr) {
    bool same = true;
    for (size_t i = 0; i < 32; ++i)
      same = same && expected[i] == static_cast<unsigned char>(hex[i]);
    j.boolean("md5_ok", same);
  }
  j.close('}');
}

void write_modules(Json& j, unsigned char const* mbi)
{
  j.open("modules", '[');
  // Without an information block the array is still written, but empty.
  if (mbi) {
    unsigned char const* entries = at(load64(mbi + offsetof(vqutil_vqmod_info, mods)));
    uint32_t const count = load32(mbi + offsetof(vqutil_vqmod_info, mods_count));
    for (uint32_t i = 0; i < count; ++i)
      write_module(j, entries + i * sizeof(vqutil_vqmod_entry));
  }
  j.close(']');
}

} // namespace

unsigned char const* find_options_record(Report_input const& in, uint32_t node)
{
  for (size_t off = 0; off + Kernel_options_size <= in.options_size; off += Kernel_options_size)
    if (load32(in.options + off + offsetof(vq_kernel_options_t, node)) == node)
      return in.options + off;
  return nullptr;
}

unsigned char const* first_filled_options(Report_input const& in)
{
  unsigned char const* record = nullptr;
  for_each_page(in, [&](unsigned char const* page) {
    record = find_options_record(in, page[offsetof(vq_kernel_info_t, node)]);
    // Stops after the first filled page even when its node has no record; the result is then null,
    // as it is when no page is filled.
    return false;
  });
  return record;
}

// The record must not be null; kernel_main tests it first and takes a base of 0 as no serial port.
uint64_t options_uart_base(unsigned char const* record)
{
  return load64(record + Options_uart_base);
}

void write_report(Report_input const& in, Report_output const& out)
{
  Json j(out);
  j.open(nullptr, '{');
  static unsigned char const schema[] = "bootset/1", document[] = "report";
  j.text("schema", schema, sizeof(schema) - 1);
  j.text("document", document, sizeof(document) - 1);
  j.hex("kernel_entry", in.kernel_entry);

  unsigned char const* mbi = nullptr;
  j.open("nodes", '[');
  for_each_page(in, [&](unsigned char const* page) {
    write_node(j, in, page);
    // A filled page has a nonzero address here, so the first page visited settles it.
    if (!mbi)
      mbi = at(load64(page + offsetof(vq_kernel_info_t, user_ptr)));
    return true;
  });
  j.close(']');
  write_modules(j, mbi);
  j.close('}');
}
