/*
 * Examines memory as it stands at the kernel call and describes it as JSON, filling a Boot_picture
 * alongside if one is given. Memory is reached through Report_input::read, and fields are decoded
 * from the raw bytes by offset. make_report runs a Reporter, which goes from the kernel's ELF
 * headers to each node's info page, from there to the module information block, and on to the
 * modules. All its methods write to one shared JSON writer, so their call order is the order of
 * the output. The free functions at the end need only the Report_input.
 */
#include "report.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "boot_picture.h"
#include "elf/elf.h"
#include "json_writer.h"
#include "kernel_info_page.h"
#include "kernel_options_page.h"
#include "md5/md5.h"
#include "measurements_json.h"
#include "memory/region.h"
#include "module_info_block.h"
#include "type_names.h"

namespace
{

constexpr uint64_t Page = Kip_page_size;
// Both the least room find_page demands for an info page and the distance after which find_options
// looks for the options when no segment names them.
constexpr uint64_t Kip_fixed_part = sizeof(vq_kernel_info_t);
constexpr uint64_t Options_record = sizeof(vq_kernel_options_t);

// Little-endian: the bytes 34 12 with width 2 give 0x1234. Bytes beyond the end count as zero, so
// a short read lowers the value and never reads outside the vector. The cast comes before the
// shift because shifts reach 56 bits.
uint64_t le(std::vector<uint8_t> const& bytes, size_t at, unsigned width)
{
  uint64_t v = 0;
  for (unsigned i = 0; i < width && at + i < bytes.size(); ++i)
    v |= static_cast<uint64_t>(bytes[at + i]) << (8 * i);
  return v;
}

// Ends at a NUL, after max bytes or at the end of the data, whichever comes first, so a field
// filled to its last byte needs no terminator.
std::string c_string(std::vector<uint8_t> const& bytes, size_t at, size_t max)
{
  std::string s;
  for (size_t i = at; i < bytes.size() && i < at + max && bytes[i]; ++i)
    s += static_cast<char>(bytes[i]);
  return s;
}

// A region's name as the loader's region dump prints it: its own labels without the
// leading ".", a module's name as its first word, at most its last 56 characters.
std::string printed_name(std::string const& label)
{
  if (!label.empty() && label[0] == '.')
    return label.substr(1);
  // Without a space, find returns npos and the whole label is the word. A longer word loses its
  // beginning, which keeps the file name at the end of a path.
  std::string word = label.substr(0, label.find(' '));
  return word.size() > 56 ? word.substr(word.size() - 56) : word;
}

struct Elf_segment {
  uint32_t type;
  uint64_t paddr, memsz;
};

// Stays at entry 0 without segments if the file is no ELF image; the lookups then take their
// fallback paths.
struct Kernel_image {
  uint64_t entry = 0;
  std::vector<Elf_segment> segments;
};

Kernel_image parse_kernel(std::vector<uint8_t> const& file)
{
  Kernel_image k;
  if (file.size() < sizeof(Elf64_header) || memcmp(file.data(),
                                                   "\x7f"
                                                   "ELF",
                                                   4) != 0)
    return k;
  k.entry = le(file, offsetof(Elf64_header, entry), 8);
  uint64_t phoff = le(file, offsetof(Elf64_header, phoff), 8);
  uint64_t phentsize = le(file, offsetof(Elf64_header, phentsize), 2);
  uint64_t phnum = le(file, offsetof(Elf64_header, phnum), 2);
  for (uint64_t i = 0; i < phnum; ++i) {
    uint64_t h = phoff + i * phentsize;
    // Stops at the first program header that would run past the end of the file and keeps those
    // read so far. The step is the file's own phentsize, not the size of the struct.
    if (h + sizeof(Elf64_program_header) > file.size())
      break;
    k.segments.push_back(
        {static_cast<uint32_t>(le(file, h + offsetof(Elf64_program_header, type), 4)),
         le(file, h + offsetof(Elf64_program_header, paddr), 8),
         le(file, h + offsetof(Elf64_program_header, memsz), 8)});
  }
  return k;
}

// Returns the first match, or null. The pointer leads into k.segments and holds as long as that
// vector is unchanged.
Elf_segment const* segment_of_type(Kernel_image const& k, uint32_t type)
{
  for (Elf_segment const& s : k.segments)
    if (s.type == type)
      return &s;
  return nullptr;
}

// The digest of [start, end) in memory, read in pieces: a module may be most of the RAM.
std::string md5_of(Report_input const& in, uint64_t start, uint64_t end)
{
  // MD5 is computed incrementally, so the piece size does not affect the digest. 2.5 MiB are read
  // as 1, 1 and 0.5 MiB; an empty or reversed range gives the digest of no data.
  constexpr uint64_t Piece = 1 << 20;
  Md5_context ctx;
  md5_init(&ctx);
  for (uint64_t at = start; at < end; at += Piece) {
    std::vector<uint8_t> bytes = in.read(at, std::min(Piece, end - at));
    md5_update(&ctx, bytes.data(), bytes.size());
  }
  unsigned char digest[16];
  // 32 hexadecimal digits and the terminating NUL.
  char text[33];
  md5_final(&ctx, digest);
  md5_hex(digest, text);
  return text;
}

// Types 1 to 3 keep their bytes even when the flag is set; any other type, 0 included, then counts
// as left out.
bool left_out(Report_input const& in, uint64_t type)
{
  return in.module_bytes_left_out && (type < 1 || type > 3);
}

class Reporter
{
public:
  Reporter(Report_input const& in, Boot_picture* picture)
      : _in(in), _picture(picture), _json("report")
  {
    _kernel = parse_kernel(in.kernel_file);
    // How far the kernel was moved from its linked address. With a linked entry of 0x1000 and a
    // call at 0x5000 it is 0x4000, so a segment at 0x2000 is found at 0x6000. Unsigned wrap-around
    // makes a move downwards work too.
    _offset = in.kernel_entry - _kernel.entry;
  }

  std::string run()
  {
    _json.key("kernel_entry").address(_in.kernel_entry);
    _json.key("module_target").address(_in.module_target);
    regions("ram", _in.ram);
    regions("regions", _in.regions);
    uint64_t mbi = 0;
    _json.key("nodes").open_array();
    for (uint32_t i = 0; i < _in.num_nodes; ++i) {
      // A node without an info page gets no entry in the array, and the others are still reported.
      uint64_t kip = find_page(_in.first_node + i);
      if (!kip)
        continue;
      std::vector<uint8_t> page = _in.read(kip, Page);
      // The first nonzero pointer among the nodes' pages is used for the module list.
      if (!mbi)
        mbi = le(page, offsetof(vq_kernel_info_t, user_ptr), 8);
      node(_in.first_node + i, kip, page);
    }
    _json.close();
    // Called even when no pointer was found; it then writes an empty array.
    modules(mbi);
    if (_in.measurements)
      write_measurements(_json, *_in.measurements);
    if (_picture) {
      // Replaces the region lists and loader data but leaves alone the marks and modules gathered
      // above.
      picture_lists(_in, *_picture);
      _picture->title = "kernel called at " + Schema::hex(_in.kernel_entry);
      mark(_in.kernel_entry, 0, "kernel entry");
    }
    return _json.finish();
  }

private:
  // Ignores address 0 and a missing picture, so callers can pass on whatever they found. They give
  // size 0 for entry points and the real size for pages and records.
  void mark(uint64_t address, uint64_t size, std::string const& label)
  {
    if (_picture && address)
      _picture->marks.push_back({address, size, label});
  }

  void regions(char const* name, std::vector<Report_input::Region_entry> const& list)
  {
    _json.key(name).open_array();
    for (auto const& r : list) {
      // The end is inclusive, while range() is given a start and a size.
      _json.open_object().range(r.begin, r.end - r.begin + 1);
      _json.key("type").number(r.type).key("type_name").text(region_type_name(r.type));
      _json.key("sub_type").number(r.sub_type).key("name").text(printed_name(r.name));
      _json.key("label").text(r.name).close();
    }
    _json.close();
  }

  uint64_t find_page(uint32_t node)
  {
    // With a dedicated segment, its pages are searched for the one whose node byte matches. That
    // field is one byte wide, so numbers from 256 on cannot match.
    if (Elf_segment const* s = segment_of_type(_kernel, Elf_pt_kip)) {
      // Written as a sum so that a segment smaller than the fixed part ends the loop at once,
      // where a subtraction would wrap.
      for (uint64_t d = 0; s->memsz >= d + Kip_fixed_part; d += Page) {
        uint64_t page = s->paddr + _offset + d;
        if (node < 256 && le(_in.read(page + offsetof(vq_kernel_info_t, node), 1), 0, 1) == node)
          return page;
      }
      return 0;
    }
    for (auto const& r : _in.regions) {
      if (r.type != Region::Kern)
        continue;
      // Without the segment, the kernel's regions are scanned for the magic number at page
      // boundaries, and the node number plays no part. The start is rounded up: 0x1234 becomes
      // 0x2000.
      for (uint64_t a = (r.begin + Page - 1) & ~(Page - 1); a < r.end; a += Page)
        if (le(_in.read(a, 4), 0, 4) == Kip_magic)
          return a;
    }
    return 0;
  }

  uint64_t find_options(uint32_t node, uint64_t kip)
  {
    if (Elf_segment const* s = segment_of_type(_kernel, Elf_pt_kernel_options)) {
      // The records lie back to back, one record size apart, unlike the info pages, which are a
      // whole page apart. If none names the node, the result is 0 and options() writes null.
      for (uint64_t d = 0; s->memsz >= d + Options_record; d += Options_record) {
        uint64_t slot = s->paddr + _offset + d;
        if (le(_in.read(slot + offsetof(vq_kernel_options_t, node), 4), 0, 4) == node)
          return slot;
      }
      return 0;
    }
    // The next page boundary after the fixed part: for an info page at 0x10000 and a fixed part of
    // up to one page, that is 0x11000.
    return (kip + Kip_fixed_part + Page - 1) & ~(Page - 1);
  }

  void node(uint32_t number, uint64_t kip, std::vector<uint8_t> const& page)
  {
    std::string n = " (node " + std::to_string(number) + ")";
    uint64_t pager0 = le(page, offsetof(vq_kernel_info_t, sigma0_ip), 8);
    uint64_t roottask = le(page, offsetof(vq_kernel_info_t, root_ip), 8);
    // This object stays open while features(), descriptors() and options() add their keys to it.
    _json.open_object().key("node").number(number).key("kip").address(kip);
    _json.key("pager0_entry").address(pager0).key("roottask_entry").address(roottask);
    _json.key("mbi").address(le(page, offsetof(vq_kernel_info_t, user_ptr), 8));
    _json.key("platform")
        .text(c_string(page, offsetof(vq_kernel_info_t, platform_name),
                       sizeof(vq_kernel_info_t::platform_name)));
    features(page);
    descriptors(page);
    uint64_t options_at = find_options(number, kip);
    options(options_at);
    _json.key("cpu").open_object();
    for (vq_cpu_id_slot_t const& slot : vq_cpu_id_slots)
      _json.key(slot.name).address(le(page, slot.offset, 8));
    // The first close ends "cpu", the second the node.
    _json.close().close();
    mark(kip, Page, "kernel info page" + n);
    mark(options_at, Options_record, "kernel options" + n);
    mark(pager0, 0, "pager0 entry" + n);
    mark(roottask, 0, "roottask entry" + n);
  }

  void features(std::vector<uint8_t> const& page)
  {
    _json.key("features").open_array();
    // The offset is stored in units of 16 bytes, so a stored 0x20 means byte 512. The strings
    // follow one another, each ended by a NUL, and an empty one ends the list.
    for (size_t at = 16u * page[offsetof(vq_kernel_info_t, offset_version_strings)];
         at < page.size() && page[at];) {
      std::string s = c_string(page, at, page.size() - at);
      _json.text(s);
      // Steps over the string and its NUL.
      at += s.size() + 1;
    }
    _json.close();
  }

  void descriptors(std::vector<uint8_t> const& page)
  {
    _json.key("descriptors").open_array();
    constexpr uint64_t Size = sizeof(vq_mem_desc_t);
    // The list ends at a descriptor of type 0 or where a whole descriptor no longer fits in the
    // page.
    for (uint64_t at = le(page, offsetof(vq_kernel_info_t, mem_descs), 4); at + Size <= Page;
         at += Size) {
      uint64_t first = le(page, at + offsetof(vq_mem_desc_t, first), 8);
      uint64_t last = le(page, at + offsetof(vq_mem_desc_t, last), 8);
      uint64_t type = first & Mem_desc_type_mask;
      if (type == 0)
        break;
      // The low bits of the first word hold type, sub-type and flag, so they are cleared to obtain
      // the address.
      uint64_t start = first & ~Mem_desc_kib_mask;
      _json.open_object().key("type").number(type);
      _json.key("type_name").text_or_null(descriptor_type_name(type));
      _json.key("sub_type").number((first >> Mem_desc_sub_type_shift) & Mem_desc_sub_type_mask);
      _json.key("flag").number((first >> Mem_desc_flag_shift) & 1);
      _json.range(start, last - start + 1).close();
    }
    _json.close();
  }

  void options(uint64_t address)
  {
    _json.key("options");
    // The key is already written, so a value must follow even when there are no options.
    if (!address) {
      _json.null();
      return;
    }
    std::vector<uint8_t> r = _in.read(address, Options_record);
    std::string uart;
    constexpr size_t Uart = offsetof(vq_kernel_options_t, uart);
    // The raw bytes in memory order, two hexadecimal digits each; the buffer has room for the
    // digits and the NUL.
    for (size_t i = Uart; i < Uart + sizeof(vq_kernel_options_t::uart); ++i) {
      char byte[4];
      snprintf(byte, sizeof(byte), "%02x", r[i]);
      uart += byte;
    }
    _json.open_object().key("address").address(address);
    _json.key("flags").address(le(r, offsetof(vq_kernel_options_t, flags), 4));
    _json.key("kmemsize").number(le(r, offsetof(vq_kernel_options_t, kmemsize), 4));
    _json.key("tbuf_entries").number(le(r, offsetof(vq_kernel_options_t, tbuf_entries), 4));
    _json.key("out_buf").number(le(r, offsetof(vq_kernel_options_t, out_buf), 4));
    _json.key("kmo_cmd").text(
        c_string(r, offsetof(vq_kernel_options_t, kmo_cmd), sizeof(vq_kernel_options_t::kmo_cmd)));
    _json.key("uart").text(uart);
    _json.key("value44").address(le(r, offsetof(vq_kernel_options_t, platform_value), 8)).close();
  }

  // Takes the address of the information block, whose header gives the place and number of the
  // entries. They are read one at a time, and an address of 0 yields an empty array.
  void modules(uint64_t mbi)
  {
    _json.key("modules").open_array();
    if (mbi) {
      std::vector<uint8_t> header = _in.read(mbi, sizeof(vqutil_vqmod_info));
      uint64_t entries = le(header, offsetof(vqutil_vqmod_info, mods), 8);
      uint64_t count = le(header, offsetof(vqutil_vqmod_info, mods_count), 4);
      constexpr uint64_t Entry = sizeof(vqutil_vqmod_entry);
      for (uint64_t i = 0; i < count; ++i)
        module(_in.read(entries + Entry * i, Entry));
    }
    _json.close();
  }

  void module(std::vector<uint8_t> const& entry)
  {
    uint64_t type = le(entry, offsetof(vqutil_vqmod_entry, flags), 8);
    uint64_t start = le(entry, offsetof(vqutil_vqmod_entry, mod_start), 8);
    uint64_t end = le(entry, offsetof(vqutil_vqmod_entry, mod_end), 8);
    uint64_t cmdline = le(entry, offsetof(vqutil_vqmod_entry, cmdline), 8);
    // A reversed range counts as empty, where the plain difference would wrap to a huge size.
    uint64_t size = end > start ? end - start : 0;
    std::string text = md5_of(_in, start, end);
    bool ok = false;
    std::string name;
    // A module is recognised by its exact start and end. Without a match, its digest counts as
    // failed and its command line serves as the name.
    for (auto const& m : _in.table)
      if (m.start == start && m.end == end) {
        ok = m.md5 == text;
        name = m.name;
      }
    // Reads at most 4096 bytes; a null pointer means an empty command line.
    std::string line = cmdline ? c_string(_in.read(cmdline, 4096), 0, 4096) : "";
    if (name.empty())
      name = line;
    _json.open_object().key("type").number(type);
    _json.key("type_name").text_or_null(module_type_name(type));
    _json.range(start, size).key("cmdline").text(line).key("name").text(printed_name(name));
    _json.key("label").text(name);
    _json.key("md5").text(text).key("md5_ok").boolean(ok).close();
    // Given the full name, while the JSON has it both shortened and in full.
    if (_picture)
      _picture->modules.push_back(
          {start, size, static_cast<unsigned>(type), name, ok, left_out(_in, type)});
  }

  Report_input const& _in;
  // May be null, in which case only the JSON is produced.
  Boot_picture* _picture;
  Kernel_image _kernel;
  uint64_t _offset;
  Schema::Writer _json;
};

} // namespace

void picture_lists(Report_input const& in, Boot_picture& picture)
{
  auto copy = [](std::vector<Report_input::Region_entry> const& from) {
    std::vector<Boot_picture::Region> to;
    for (auto const& r : from)
      to.push_back({r.begin, r.end, r.type, r.sub_type, r.name});
    return to;
  };
  // These are assignments, so a repeated call does not duplicate entries. Marks, modules, requests
  // and the title are left untouched.
  picture.ram = copy(in.ram);
  picture.regions = copy(in.regions);
  picture.run = in.run;
  picture.loader_first = in.loader_first;
  picture.loader_size = in.loader_size;
  // A target of 0 means that there is none.
  picture.has_module_target = in.module_target != 0;
  picture.module_target = in.module_target;
}

void picture_table_modules(Report_input const& in, Boot_picture& picture)
{
  // Takes the modules from the table, without needing an information block in memory. It appends,
  // so using it on a picture that a Reporter has filled would list modules twice.
  for (Report_input::Table_module const& m : in.table)
    picture.modules.push_back({m.start, m.end - m.start, m.type, m.name,
                               md5_of(in, m.start, m.end) == m.md5, left_out(in, m.type)});
}

namespace
{

bool handed_back(Report_input const& in, Report_input::Table_module const& m)
{
  // A module's end is exclusive and a region's inclusive, hence the different comparisons. A
  // module from 0x1000 to 0x2000 does not touch a region starting at 0x2000. One that overlaps no
  // region at all counts as handed back.
  for (Report_input::Region_entry const& r : in.regions)
    if (m.start <= r.end && r.begin < m.end)
      return false;
  return true;
}

} // namespace

std::vector<std::string> digest_mismatches(Report_input const& in)
{
  std::vector<std::string> out;
  for (size_t i = 0; i < in.table.size(); ++i) {
    Report_input::Table_module const& m = in.table[i];
    // Modules whose bytes were left out or whose memory was handed back are skipped, as their
    // contents need not match any more. The index in the message still counts them, so it is the
    // position in the table.
    if (left_out(in, m.type) || handed_back(in, m))
      continue;
    std::string bytes = md5_of(in, m.start, m.end);
    if (bytes != m.md5)
      out.push_back("module " + std::to_string(i) + " '" + printed_name(m.name) +
                    "': its bytes at the kernel call do not match their digest (table " +
                    printed_name(m.md5) + ", bytes " + bytes + ")");
  }
  return out;
}

// picture may be null. Both arguments need to live only for this call.
std::string make_report(Report_input const& in, Boot_picture* picture)
{
  return Reporter(in, picture).run();
}
