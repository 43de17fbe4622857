/*
 * Lays out and builds a packed boot image: the loader's PE file with one more section that holds a
 * module table, its strings and the modules. layout_of checks the input, builds the table, gives
 * the modules their places, then updates the loader's info record and headers; it reads the
 * modules' sizes and digests but not their bytes. pack() adds the bytes and the checksum, while
 * another caller can stream them to the same places. Two kinds of position run side by side:
 * offsets from the load address, and file offsets, which are address_shift less.
 */
#include <string.h>

#include <algorithm>

#include "bootimage.h"
#include "env/pe_image.h"
#include "modules/image_format.h"

namespace Bootimage
{

namespace
{

constexpr uint64_t Page = 4096;
constexpr char Section_name[8] = {'.', 'm', 'o', 'd', 'u', 'l', 'e', 's'};

// Works for an `align` that is no power of two, but not for 0, so callers raise alignments read
// from the loader to at least 1. With 4096, 4097 becomes 8192 and 8192 stays.
uint64_t round_up(uint64_t value, uint64_t align)
{
  return (value + align - 1) / align * align;
}

template <typename T> void store(std::vector<uint8_t>& out, uint64_t offset, T const& value)
{
  memcpy(out.data() + offset, &value, sizeof(T));
}

// Returns where the data begins. Growing may move the buffer, which is why the code keeps offsets
// into it and no pointers.
uint64_t append(std::vector<uint8_t>& out, void const* data, size_t size)
{
  uint64_t offset = out.size();
  uint8_t const* bytes = static_cast<uint8_t const*>(data);
  out.insert(out.end(), bytes, bytes + size);
  return offset;
}

uint64_t append_string(std::vector<uint8_t>& out, std::string const& text)
{
  return append(out, text.c_str(), text.size() + 1);
}

void check_module(Module_input const& m)
{
  if (m.size == 0)
    throw Error("module '" + m.name + "' is empty; modules must not have zero size");
  // The table's size fields are filled with 32 bits, so a larger size would be cut off there.
  if (m.size > 0xffffffffu)
    throw Error("module '" + m.name + "' is larger than 4 GiB - 1 bytes");
  if (m.type > 7)
    throw Error("module '" + m.name + "': type " + std::to_string(m.type) + " is not 0 to 7");
  for (auto const& [key, value] : m.attrs) {
    std::string item;
    if (key == "nodes" && !valid_nodes_value(value, &item))
      throw Error("module '" + m.name + "': 'nodes' value '" + value + "' has the invalid item '" +
                  item + "'");
  }
}

void check_module_count(Pack_input const& input)
{
  std::string count = "too many modules: " + std::to_string(input.modules.size());
  if (input.modules.size() > Max_modules)
    throw Error(count + "; the loader's module sorter holds at most " +
                std::to_string(Max_modules));
  if (input.modules.size() > Loader_max_modules && !input.allow_too_many_modules)
    throw Error(count + "; the loader boots at most " + std::to_string(Loader_max_modules));
}

// The kernel's record comes first: the loader takes the kernel's command line from the
// first module of the three root roles.
std::vector<Module_input const*> record_order(std::vector<Module_input> const& modules)
{
  // Two passes keep the given order among the rest: root task, kernel, module becomes kernel, root
  // task, module. The pointers lead into `modules`, and layout_of turns them back into indexes by
  // subtraction.
  std::vector<Module_input const*> order;
  for (Module_input const& m : modules)
    if (m.role == Role::Kernel)
      order.push_back(&m);
  if (order.size() != 1)
    throw Error("an image needs exactly one kernel module");
  for (Module_input const& m : modules)
    if (m.role != Role::Kernel)
      order.push_back(&m);
  return order;
}

bool inside_a_section(Pe::Layout const& l, uint64_t offset, uint64_t size)
{
  // The whole range has to lie in the file data of a single section; one that runs from a section
  // into the next counts as outside.
  for (Pe::Section_header const& s : l.sections)
    if (offset >= s.pointer_to_raw_data &&
        offset + size <= uint64_t(s.pointer_to_raw_data) + s.size_of_raw_data)
      return true;
  return false;
}

// The file offset of the one record of `size` bytes that begins with `magic` and its NUL.
template <size_t N>
size_t find_record(std::vector<uint8_t> const& loader, Pe::Layout const& l, char const (&magic)[N],
                   size_t size, std::string const& what)
{
  // N counts the NUL that ends the literal, so a longer word that starts with the same letters
  // does not match. A record cut short by the end of the file counts as absent.
  auto first = std::search(loader.begin(), loader.end(), magic, magic + N);
  if (first == loader.end() || loader.end() - first < ptrdiff_t(size))
    throw Error("the loader carries no " + what);
  if (std::search(first + 1, loader.end(), magic, magic + N) != loader.end())
    throw Error("the loader carries more than one " + what);
  size_t offset = size_t(first - loader.begin());
  if (!inside_a_section(l, offset, size))
    throw Error("the loader has its " + what + " outside its sections");
  return offset;
}

size_t find_image_info(std::vector<uint8_t> const& loader, Pe::Layout const& l)
{
  size_t offset = find_record(loader, l, IMAGE_INFO_MAGIC, sizeof(Image_info), "image info record");
  // Copied out because the record may lie at an unaligned offset. layout_of sets `processed`, so a
  // packed image given as the loader is stopped here.
  Image_info info;
  memcpy(&info, loader.data() + offset, sizeof(info));
  if (info.processed)
    throw Error(
        "the loader is already packed; give the loader as built (bootstrap-rcar3.efi or "
        "bootstrap-qemu.efi), or get it back with 'bootimage extract IMAGE --loader -o FILE'");
  return offset;
}

// What to give instead of a file that is no loader image.
std::string not_a_loader_hint(std::vector<uint8_t> const& file)
{
  static uint8_t const elf[] = {0x7f, 'E', 'L', 'F'};
  bool is_elf = file.size() >= sizeof(elf) && std::equal(elf, elf + sizeof(elf), file.begin());
  return std::string("; give the built loader, bootstrap-rcar3.efi or bootstrap-qemu.efi") +
         (is_elf ? " (this is an ELF file: the loader's .efi image is made from it)" : "");
}

Pe::Layout loader_layout(std::vector<uint8_t> const& loader)
{
  try {
    Pe::Layout l = Pe::read_layout(loader);
    if (Pe::directory(loader, l, Pe::Certificate_directory).size)
      throw Error("the loader is signed, and packing would break its signature; give "
                  "--drop-signature to pack it anyway, then sign the packed image");
    std::string problem = signing_problem(loader);
    if (!problem.empty())
      throw Error("the loader has a PE layout that would not sign cleanly once packed: " + problem);
    return l;
  } catch (Pe::Error const& e) {
    // The text has to begin with "the loader ", the words after which naming_the_loader puts the
    // file name.
    throw Error(std::string("the loader is ") + e.what() + not_a_loader_hint(loader));
  }
}

// One past the last byte of the loader's own sections, zero-filled data included.
uint64_t sections_end(Pe::Layout const& l)
{
  uint64_t end = 0;
  for (Pe::Section_header const& s : l.sections)
    end = std::max<uint64_t>(end, uint64_t(s.virtual_address) +
                                      (s.virtual_size ? s.virtual_size : s.size_of_raw_data));
  return end;
}

// One past the loader's zero-initialised data, as its own link placed it: the end of its
// sections would take in the relocation tables and the page padding behind the data.
uint64_t loader_data_end(std::vector<uint8_t> const& loader, Pe::Layout const& l)
{
  size_t offset = find_record(loader, l, LOADER_IDENTITY_MAGIC, Loader_identity_v1_size,
                              "loader identity record");
  // Only the version 1 part is copied and used. A longer, later record is accepted as long as all
  // of id.size lies in a section.
  Loader_identity id;
  memcpy(&id, loader.data() + offset, Loader_identity_v1_size);
  if (id.version < 1 || id.size < Loader_identity_v1_size || !inside_a_section(l, offset, id.size))
    throw Error("the loader has a damaged identity record: version " + std::to_string(id.version) +
                ", " + std::to_string(id.size) + " bytes");
  if (!id.data_end || id.data_end > sections_end(l))
    throw Error("the loader has an identity record that puts the end of its data outside its "
                "sections");
  return id.data_end;
}

// The first byte the new section header must not reach: the start of the first section.
uint64_t header_room_end(Pe::Layout const& l)
{
  // The header is mapped at the start of the image as well as stored at the start of the file, so
  // both limits apply. A section without file data sets no limit for the file.
  uint64_t end = ~0ull;
  for (Pe::Section_header const& s : l.sections) {
    end = std::min<uint64_t>(end, s.virtual_address);
    if (s.size_of_raw_data)
      end = std::min<uint64_t>(end, s.pointer_to_raw_data);
  }
  return end;
}

// Returns whether the loader carries a PE checksum, which must then be computed over the
// whole packed file.
bool add_section(std::vector<uint8_t>& file, Pe::Layout const& l, uint64_t va, uint64_t offset,
                 uint64_t size)
{
  // The new entry goes straight behind the existing ones: with three headers of 40 bytes, 120
  // bytes into the table.
  size_t header_at = l.section_table_offset + l.sections.size() * sizeof(Pe::Section_header);
  size_t header_end = header_at + sizeof(Pe::Section_header);
  if (header_end > header_room_end(l))
    throw Error("the loader has no room in its PE header for another section header");
  // The space up to the first section is header padding (crt0 fills it with no-ops);
  // only a data directory could claim part of it.
  for (unsigned d = 0; d < l.optional.number_of_rva_and_sizes; ++d) {
    Pe::Data_directory dir = Pe::directory(file, l, d);
    if (dir.size && dir.virtual_address < header_end &&
        header_at < dir.virtual_address + uint64_t(dir.size))
      throw Error("the loader has data in its PE header where the new section header goes");
  }

  Pe::Section_header s{};
  memcpy(s.name, Section_name, sizeof(s.name));
  s.virtual_size = static_cast<uint32_t>(size);
  s.virtual_address = static_cast<uint32_t>(va);
  s.size_of_raw_data = static_cast<uint32_t>(size);
  s.pointer_to_raw_data = static_cast<uint32_t>(offset);
  s.characteristics = Pe::Scn_initialized_data | Pe::Scn_mem_read | Pe::Scn_mem_write;
  store(file, header_at, s);

  Pe::Coff_header coff = l.coff;
  ++coff.number_of_sections;
  store(file, l.coff_offset, coff);

  Pe::Optional_header opt = l.optional;
  uint64_t image_end = round_up(va + size, std::max<uint64_t>(Page, opt.section_alignment));
  if (image_end > 0xffffffffu)
    throw Error("the packed image would be larger than 4 GiB");
  opt.size_of_image = static_cast<uint32_t>(image_end);
  opt.size_of_initialized_data += static_cast<uint32_t>(size);
  // The stated header size grows only when the new entry crosses it: an end at 1040 with a file
  // alignment of 512 gives 1536. Rounding can reach past the first section even if the entry
  // itself fits, so the room is tested again.
  if (header_end > opt.size_of_headers)
    opt.size_of_headers =
        static_cast<uint32_t>(round_up(header_end, std::max<uint32_t>(opt.file_alignment, 1)));
  if (opt.size_of_headers > header_room_end(l))
    throw Error("the loader has no room in its PE header for another section header");
  bool had_checksum = opt.checksum != 0;
  // The old sum no longer holds, and a new one can only be computed once the modules are in place.
  opt.checksum = 0;
  store(file, l.optional_offset, opt);
  return had_checksum;
}

struct Table {
  std::vector<uint8_t> bytes; // from the section's first byte
  uint64_t header;            // offsets inside `bytes`
  uint64_t records;
};

// The appended data up to the end of the string area; module offsets are patched later.
Table build_table(Pack_input const& input, std::vector<Module_input const*> const& order)
{
  Table t;
  t.bytes = encode_attributes(
      {{"tool", std::string("bootimage ") + Tool_version}, {"target", "aarch64-efi"}});
  t.bytes.resize(round_up(t.bytes.size(), 8), 0);
  t.header = t.bytes.size();
  t.bytes.resize(t.header + sizeof(Modinfo_header), 0);
  t.records = t.bytes.size();
  // Space for the records is taken before the attributes and strings of the modules, so each
  // record's own offset is known when those are appended.
  t.bytes.resize(t.records + order.size() * sizeof(Modinfo_module), 0);

  std::vector<Modinfo_module> records(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    uint64_t at = t.records + i * sizeof(Modinfo_module);
    Modinfo_module& r = records[i];
    memcpy(r.magic, MODINFO_MOD_MAGIC, sizeof(r.magic));
    r.flags = order[i]->type;
    r.size = r.size_alt = static_cast<uint32_t>(order[i]->size);
    if (!order[i]->attrs.empty()) {
      std::vector<uint8_t> attrs = encode_attributes(order[i]->attrs);
      // Offsets in a record count from that record, those in the header from the header:
      // attributes at 500 for a record at 200 are stored as 300.
      r.attr_offset = append(t.bytes, attrs.data(), attrs.size()) - at;
    }
  }

  Modinfo_header h{};
  memcpy(h.magic, MODINFO_HDR_MAGIC, sizeof(h.magic));
  h.num_mods = static_cast<uint32_t>(order.size());
  h.mods_offset = t.records - t.header;
  h.loader_cmdline_offset = append_string(t.bytes, input.loader_cmdline) - t.header;
  store(t.bytes, t.header, h);

  for (size_t i = 0; i < order.size(); ++i) {
    uint64_t at = t.records + i * sizeof(Modinfo_module);
    Modinfo_module& r = records[i];
    r.name_offset = append_string(t.bytes, order[i]->name) - at;
    r.cmdline_offset = append_string(t.bytes, order[i]->cmdline) - at;
    // The digest is stored as a string, so the table's length depends on the digest's length. The
    // provisional pass of pack_into relies on a placeholder as long as a real digest; a shorter
    // one could move the modules.
    r.md5_alt_offset = append_string(t.bytes, order[i]->md5) - at;
    r.md5_offset = append_string(t.bytes, order[i]->md5) - at;
    store(t.bytes, at, r);
  }
  return t;
}

// A message about the loader names its file, as the user gave it.
[[noreturn]] void naming_the_loader(Error const& e, std::string const& path)
{
  // "the loader is signed" becomes "the loader 'a.efi' is signed". A message that does not begin
  // with these words, or an empty path, leaves the text unchanged.
  std::string text = e.what();
  std::string const subject = "the loader ";
  if (!path.empty() && text.compare(0, subject.size(), subject) == 0)
    text.insert(subject.size(), "'" + path + "' ");
  throw Error(text);
}

Pack_layout layout_of(Pack_input const& input)
{
  check_module_count(input);
  for (Module_input const& m : input.modules)
    check_module(m);
  std::vector<Module_input const*> order = record_order(input.modules);

  Pe::Layout layout = loader_layout(input.loader);
  size_t info_at = find_image_info(input.loader, layout);
  uint64_t data_end = loader_data_end(input.loader, layout);
  uint64_t section = round_up(layout.optional.size_of_image,
                              std::max<uint64_t>(Page, layout.optional.section_alignment));
  // The section's file data follows the loader's, so that the file has no gap for a
  // signing tool to refuse; its address stays behind the loader's image.
  uint64_t section_offset =
      round_up(Pe::file_data_end(layout), std::max<uint64_t>(layout.optional.file_alignment, 1));
  // Padding up to the next file alignment is accepted; anything longer would be cut off by the
  // resize to section_offset below.
  if (input.loader.size() > section_offset)
    throw Error("the loader has data behind its image in the file");

  Table table = build_table(input, order);
  uint64_t first = round_up(section + table.bytes.size(), Page);
  if (input.first_module_offset) {
    // Counts from the load address, not from the start of the file; a larger value than needed
    // leaves a gap that is filled with zeros.
    uint64_t wanted = *input.first_module_offset;
    if (wanted % Page || wanted < first)
      throw Error("--first-module-offset " + std::to_string(wanted) +
                  " must be a multiple of 4096 and at least " + std::to_string(first));
    first = wanted;
  }

  Pack_layout out;
  // With the section at 262144 in memory and 200704 in the file the shift is 61440, so a module at
  // 270336 lies at 208896 in the file.
  out.address_shift = section - section_offset;
  uint64_t place = first;
  for (size_t i = 0; i < order.size(); ++i) {
    uint64_t at = table.records + i * sizeof(Modinfo_module);
    // Counted from the record, like its other offsets: a record 200 bytes into a section at 262144
    // and a module at 270336 give 7992.
    int64_t offset = static_cast<int64_t>(place - (section + at));
    store(table.bytes, at + offsetof(Modinfo_module, data_offset), offset);
    out.order.push_back(size_t(order[i] - input.modules.data()));
    out.offsets.push_back(place - out.address_shift);
    place = round_up(place + order[i]->size, Page);
  }
  out.size = place - out.address_shift;

  out.head = input.loader;
  out.head.resize(section_offset, 0);
  out.head.insert(out.head.end(), table.bytes.begin(), table.bytes.end());
  // The head ends exactly where the first module begins; pack_into takes its first place from this
  // length.
  out.head.resize(first - out.address_shift, 0);

  Image_info info;
  // The loader's bytes keep their offsets in the head, so info_at still holds. The positions
  // stored here count from the load address, not from the start of the file.
  memcpy(&info, out.head.data() + info_at, sizeof(info));
  info.processed = 1;
  info.base = 0;
  info.loader_end = data_end;
  info.image_data = section;
  info.extra_addr = 0;
  info.header_offset = section + table.header;
  info.image_attr_offset = section;
  store(out.head, info_at, info);

  if (add_section(out.head, layout, section, section_offset, place - section))
    out.checksum_at = layout.optional_offset + offsetof(Pe::Optional_header, checksum);
  // The head lacks the modules' bytes, so the final file size is passed beside it.
  std::string problem = signing_problem(out.head, out.size);
  if (!problem.empty())
    throw Error("the packed image would not sign cleanly: " + problem);
  return out;
}

} // namespace

Pack_layout pack_layout(Pack_input const& input)
{
  try {
    return layout_of(input);
  } catch (Error const& e) {
    naming_the_loader(e, input.loader_path);
  }
}

std::vector<uint8_t> pack(Pack_input const& input)
{
  // Sizes and digests are taken afresh from the data, whatever the caller had set; the input is
  // const, so this works on a copy.
  Pack_input sized = input;
  for (Module_input& m : sized.modules) {
    m.size = m.data.size();
    m.md5 = md5_hex_of(m.data.data(), m.data.size());
  }
  Pack_layout layout = pack_layout(sized);
  std::vector<uint8_t> out = std::move(layout.head);
  for (size_t i = 0; i < layout.order.size(); ++i) {
    std::vector<uint8_t> const& data = sized.modules[layout.order[i]].data;
    // Offsets rise in table order, so this resize does not cut anything off; it fills the gap
    // behind the previous module with zeros.
    out.resize(layout.offsets[i], 0);
    out.insert(out.end(), data.begin(), data.end());
  }
  out.resize(layout.size, 0);
  if (layout.checksum_at) {
    // Comes last because the sum covers the whole file, final padding included.
    uint32_t sum = pe_checksum(out, *layout.checksum_at);
    memcpy(out.data() + *layout.checksum_at, &sum, sizeof(sum));
  }
  return out;
}

} // namespace Bootimage
