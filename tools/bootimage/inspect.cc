/*
 * Decodes the module table of a packed loader image and prints it as a listing or as a verdict on
 * the digests. Image_view adds typed reads, strings and the search for the info record to
 * Loaded_image; table_of follows that record to the header and on to the module records, and fills
 * an Image_contents. read_image_table puts the file's name before the errors, and
 * read_image_digested also computes the digests that print_verify, digest_matches and
 * digest_problem compare, so these need its result. Names, command lines and attributes pass
 * through printable on their way out.
 */
#include <langinfo.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <iomanip>
#include <ostream>

#include "bootimage.h"
#include "env/pe_image.h"
#include "image_reader.h"
#include "md5/md5.h"
#include "modules/image_format.h"
#include "type_names.h"
#include "utf8.h"

namespace Bootimage
{

namespace
{

// Reads an image as it lies in memory, refusing every access beyond its end.
class Image_view
{
public:
  explicit Image_view(Loaded_image const& image) : _image(image) {}
  uint64_t size() const { return _image.size(); }
  // The table and the modules lie in what the tool wrote; only zeros follow.
  uint64_t data_end() const { return std::min(_image.size(), _image.file_data_end()); }
  void check_range(uint64_t offset, uint64_t size) const { _image.check_range(offset, size); }
  bool holds_file_bytes(uint64_t offset, uint64_t size) const
  {
    return _image.holds_file_bytes(offset, size);
  }

  std::string text(uint64_t offset, uint64_t size) const
  {
    // Checked before the string is made, so that a damaged length throws instead of allocating
    // that many bytes.
    _image.check_range(offset, size);
    std::string out(size, 0);
    _image.read(offset, out.data(), size);
    return out;
  }

  // Copies the bytes straight into a T, so T must be a plain struct or integer laid out exactly as
  // in the image.
  template <typename T> T read(uint64_t offset) const
  {
    T value;
    _image.read(offset, &value, sizeof(T));
    return value;
  }

  // Builds the value from single bytes, lowest first, whatever the host's byte order: the bytes 34
  // 12 with width 2 give 0x1234. The width may be at most 8.
  uint64_t read_le(uint64_t offset, unsigned width) const
  {
    std::string bytes = text(offset, width);
    uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i)
      value |= uint64_t(uint8_t(bytes[i])) << (8 * i);
    return value;
  }

  // Reads up to the NUL in pieces of 256 bytes, as the length is not known beforehand: a string of
  // 300 characters takes 256 from the first piece and 44 from the second.
  std::string string(uint64_t offset) const
  {
    // A start beyond the image would skip the loop and be reported as an unterminated string.
    _image.check_range(offset, 0);
    std::string out;
    char piece[256];
    while (offset < _image.size()) {
      // The last piece is cut at the image's end; a full one would throw for a string that ends
      // properly within the last 255 bytes.
      uint64_t n = std::min<uint64_t>(sizeof(piece), _image.size() - offset);
      _image.read(offset, piece, n);
      char const* nul = static_cast<char const*>(memchr(piece, 0, n));
      out.append(piece, nul ? size_t(nul - piece) : n);
      if (nul)
        return out;
      offset += n;
    }
    throw Error("is damaged: a string at offset " + std::to_string(offset) +
                " runs past the image's end; copy or pack it again");
  }

  // The record lies in the loader's own sections, never among the modules it carries, and
  // among the bytes that come from the file.
  uint64_t find_image_info() const
  {
    static char const magic[] = IMAGE_INFO_MAGIC;
    // The length is passed explicitly so that the whole array is searched for, including any NUL
    // in it.
    std::optional<uint64_t> found =
        _image.find_in_file_data(std::string(magic, sizeof(magic)), _image.loader_part_end());
    if (!found)
      throw Error("carries no image info record: it is no loader image that 'bootimage pack' "
                  "made");
    return *found;
  }

private:
  // Only a reference: the image must outlive the view.
  Loaded_image const& _image;
};

// Returns the error for the caller to throw. The index counts from 0, as callers pass the number
// of attributes decoded so far, and `what` is the verb phrase that " past " follows.
Error attribute_damage(std::string const& owner, size_t index, uint64_t at, std::string const& what,
                       char const* end = "the image's end")
{
  return Error("is damaged: attribute " + std::to_string(index) + " of " + owner + " at offset " +
               std::to_string(at) + " " + what + " past " + end + "; copy or pack it again");
}

// Attributes as the loader walks them: absent unless the block begins with "ATTR". Every
// length is checked against the image's data before a byte is taken for it.
Attributes decode_attributes(Image_view const& v, uint64_t at, std::string const& owner)
{
  Attributes attrs;
  if (v.text(at, 4) != "ATTR")
    return attrs;
  // Each attribute starts with a byte that has its top bit set; the first byte without it closes
  // the list.
  for (at += 4; at < v.size() && v.read<uint8_t>(at) & 0x80;) {
    uint8_t h = v.read<uint8_t>(at);
    // The low two bits give the width of the key's length, the next two that of the value's, as
    // powers of two from 1 to 8 bytes. For 0x84 the key length takes 1 byte and the value length
    // 2, so the key begins at `at` + 4.
    unsigned kw = 1u << (h & 3), vw = 1u << ((h >> 2) & 3);
    uint64_t key = at + 1 + kw + vw;
    // Both length fields must lie in the image before they are read.
    if (key > v.size())
      throw attribute_damage(owner, attrs.size(), at, "runs");
    uint64_t klen = v.read_le(at + 1, kw), vlen = v.read_le(at + 1 + kw, vw);
    std::string lengths =
        "has lengths " + std::to_string(klen) + " and " + std::to_string(vlen) + " that run";
    // Compared by subtraction, because the sum of two 8-byte lengths could wrap around and pass.
    // The key's length is tested first, so the second subtraction cannot go below zero.
    if (klen > v.size() - key || vlen > v.size() - key - klen)
      throw attribute_damage(owner, attrs.size(), at, lengths);
    // Like the modules, keys and values lie in what the tool wrote: a length that runs on
    // into the zeros around it would have the tool copy and print them.
    if (!v.holds_file_bytes(key, klen + vlen))
      throw attribute_damage(owner, attrs.size(), at, lengths, "the file's data");
    attrs.emplace_back(v.text(key, klen), v.text(key + klen, vlen));
    at = key + klen + vlen;
  }
  if (at >= v.size())
    throw Error("is damaged: the attributes of " + owner + " run past the image's end without " +
                "their closing byte; copy or pack it again");
  return attrs;
}

// The magics are exactly 32 characters, without a NUL.
bool has_magic(char const (&field)[32], char const (&magic)[33])
{
  return memcmp(field, magic, sizeof(field)) == 0;
}

// The records that the header's count leaves out: the last one counted would otherwise
// hide a module that the tool packed.
unsigned uncounted_records(Image_view const& v, uint64_t at)
{
  unsigned n = 0;
  for (; at <= v.data_end() && v.data_end() - at >= sizeof(Modinfo_module);
       at += sizeof(Modinfo_module)) {
    // The first record without the magic ends the run; what follows the table need not be a
    // record.
    if (!has_magic(v.read<Modinfo_module>(at).magic, MODINFO_MOD_MAGIC))
      break;
    ++n;
  }
  return n;
}

// The offsets in a record count from the record's own address, not from the header or the image's
// start: a record at 0x5000 with data_offset 0x3000 has its module at 0x8000.
Listed_module read_module(Image_view const& v, uint64_t at, unsigned index)
{
  Modinfo_module r = v.read<Modinfo_module>(at);
  Listed_module m;
  m.index = index;
  m.type = static_cast<unsigned>(r.flags & 7);
  m.flags = r.flags;
  // A wrong magic is only noted, so that the rest of the table can still be read and shown.
  m.magic_ok = has_magic(r.magic, MODINFO_MOD_MAGIC);
  m.name = v.string(at + r.name_offset);
  m.cmdline = v.string(at + r.cmdline_offset);
  m.md5 = v.string(at + r.md5_offset);
  m.md5_alt = v.string(at + r.md5_alt_offset);
  m.size = r.size;
  m.size_alt = r.size_alt;
  m.offset = at + static_cast<uint64_t>(r.data_offset);
  // Offset 0 means no attributes; followed, it would lead back to the record itself.
  m.attrs = r.attr_offset
                ? decode_attributes(v, at + r.attr_offset, "module " + std::to_string(index))
                : Attributes{};
  v.check_range(m.offset, 0);
  std::string where = "is damaged: module " + std::to_string(index) + " at offset " +
                      std::to_string(m.offset) + " (" + std::to_string(m.size) + " bytes) lies ";
  // The start is tested first, so the subtraction cannot wrap, and the size is compared with the
  // room left rather than added to the offset, where a huge size could overflow.
  if (m.offset > v.data_end() || v.data_end() - m.offset < m.size)
    throw Error(where + "outside the image; copy or pack it again");
  // Between the sections lie zeros that the tool never wrote, which verify would digest.
  if (!v.holds_file_bytes(m.offset, m.size))
    throw Error(where + "over bytes that do not come from the file; copy or pack it again");
  return m;
}

// The type as the JSON documents name it: its number, and its name where it has one.
std::string type_text(unsigned type)
{
  char const* name = module_type_name(type);
  return std::to_string(type) + (name ? std::string(" (") + name + ")" : "");
}

// A terminal in a UTF-8 locale shows UTF-8 text as it is meant; anywhere else, and for
// bytes that are no UTF-8, only printable ASCII passes.
bool utf8_locale()
{
  // This answers for the locale that main sets with setlocale; without that call the program would
  // stay in the "C" locale.
  char const* codeset = nl_langinfo(CODESET);
  return codeset && strcmp(codeset, "UTF-8") == 0;
}

// Makes text from the image fit for a terminal: each byte that may not pass becomes a
// four-character escape, so a tab turns into \x09 and a newline cannot fake a line of output.
std::string printable(std::string const& text)
{
  bool utf8 = utf8_locale();
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  auto const* p = reinterpret_cast<unsigned char const*>(text.data());
  for (size_t i = 0; i < text.size();) {
    size_t len = utf8 ? utf8_sequence(p + i, text.size() - i) : 0;
    // U+0080 to U+009F are control characters, as are the ASCII ones.
    bool c1_control = len == 2 && p[i] == 0xc2 && p[i + 1] < 0xa0;
    // A multi-byte sequence is copied whole. Single bytes, and the first byte of a C1 control, go
    // on to the ASCII test below.
    if (len > 1 && !c1_control) {
      out.append(text, i, len);
      i += len;
    } else if (p[i] >= 0x20 && p[i] < 0x7f) {
      out += text[i++];
    } else {
      static char const digits[] = "0123456789abcdef";
      char const escape[] = {'\\', 'x', digits[p[i] >> 4], digits[p[i] & 15]};
      out.append(escape, sizeof(escape));
      ++i;
    }
  }
  return out;
}

// table_of sets only is_signed, so signer names or a note appear only if the caller has filled
// them in before printing.
std::string signature_text(Image_contents const& c)
{
  if (!c.is_signed)
    return "none";
  if (c.signers.empty())
    return "signed" + (c.signer_note.empty() ? "" : " (" + c.signer_note + ")");
  std::string text = "signed by ";
  for (size_t i = 0; i < c.signers.size(); ++i)
    text += (i ? "; " : "") + printable(c.signers[i]);
  return text;
}

void describe_loader(Loaded_image const& image, Image_contents& c)
{
  // A damaged identity record becomes a note, so the modules can still be listed. Other exception
  // types pass through.
  try {
    std::optional<Loader_identity_info> identity = loader_identity(image);
    if (!identity) {
      c.loader_note = "the loader carries no identity record";
      return;
    }
    c.loader_platform = identity->platform;
    c.loader_build = identity->build_line();
  } catch (Pe::Error const& e) {
    c.loader_note = e.what();
  }
}

Image_contents table_of(Loaded_image const& image)
{
  Image_view v(image);
  uint64_t info_at = v.find_image_info();
  Image_info info = v.read<Image_info>(info_at);
  // Checked before header_offset is followed, since a loader that was never packed has no module
  // table to lead to.
  if (!info.processed)
    throw Error("is not packed: it is a loader without modules; pack it first with "
                "'bootimage pack --loader IMAGE -o OUT.efi --kernel FILE ...'");

  uint64_t header_at = info.header_offset;
  Modinfo_header h = v.read<Modinfo_header>(header_at);
  Image_contents c;
  c.is_signed = is_signed(image.headers());
  // The command line and the records are placed relative to the header, whereas the image
  // attributes' offset below counts from the image's start.
  c.loader_cmdline = v.string(header_at + h.loader_cmdline_offset);
  c.image_attrs = decode_attributes(v, info.image_attr_offset, "the image");
  describe_loader(image, c);
  // A damaged count could make a small file list millions of records from the zeros
  // between its sections.
  if (h.num_mods > Max_modules)
    throw Error("is damaged: num_mods " + std::to_string(h.num_mods) + " is more than the " +
                std::to_string(Max_modules) + " modules a table holds; copy or pack it again");
  // With the header at 0x4000 and mods_offset 0x100, the records start at 0x4100. The division
  // below rounds down, so a record that is cut off does not count as present.
  uint64_t records_at = header_at + h.mods_offset;
  if (records_at > v.data_end() ||
      (v.data_end() - records_at) / sizeof(Modinfo_module) < h.num_mods)
    throw Error("is damaged: num_mods " + std::to_string(h.num_mods) + ": the module records at " +
                "offset " + std::to_string(records_at) + " run past the file's data; copy or " +
                "pack it again");
  c.header_magic_ok = has_magic(h.magic, MODINFO_HDR_MAGIC);
  for (unsigned i = 0; i < h.num_mods; ++i)
    c.modules.push_back(read_module(v, records_at + uint64_t(i) * sizeof(Modinfo_module), i));
  c.uncounted_records =
      uncounted_records(v, records_at + uint64_t(h.num_mods) * sizeof(Modinfo_module));
  return c;
}

} // namespace

// The records lie among the bytes that come from the file: what lies beyond is zeros.
std::optional<Loader_identity_info> loader_identity(Loaded_image const& image)
{
  static char const info_magic[] = IMAGE_INFO_MAGIC;
  static char const magic[] = LOADER_IDENTITY_MAGIC;
  uint64_t end = image.loader_part_end();
  if (std::optional<uint64_t> info_at =
          image.find_in_file_data(std::string(info_magic, sizeof(info_magic)), end)) {
    Image_info info;
    // The info record is read only if it fits whole before the end; otherwise the wider end stays.
    // The end set here bounds both the search and the read of the identity record.
    if (end - *info_at >= sizeof(info)) {
      image.read(*info_at, &info, sizeof(info));
      end = Loader_identity_reader::loader_part_end(info, end);
    }
  }
  std::optional<uint64_t> at = image.find_in_file_data(std::string(magic, sizeof(magic)), end);
  if (!at)
    return std::nullopt;
  return read_loader_identity_at(
      [&](uint64_t address, uint8_t* out, size_t size) { image.read(address, out, size); }, *at,
      end);
}

// The messages thrown below this start with a verb, so the name in front completes the sentence:
// 'a.efi' is not packed: ...
Image_contents read_image_table(Loaded_image const& image)
{
  try {
    return table_of(image);
  } catch (Error const& e) {
    throw Error("'" + image.name() + "' " + e.what());
  }
}

Image_contents read_image_digested(Loaded_image const& image)
{
  Image_contents c = read_image_table(image);
  for (Listed_module& m : c.modules)
    m.actual_md5 = module_md5(image, m);
  return c;
}

Image_contents read_image(std::vector<uint8_t> const& file)
{
  return read_image_digested(Loaded_image(file));
}

void print_list(Image_contents const& c, std::ostream& out)
{
  // describe_loader leaves the platform empty when it sets a note instead.
  if (c.loader_platform.empty())
    out << "loader: not known (" << printable(c.loader_note) << ")\n";
  else
    out << "loader: " << printable(c.loader_platform) << ", build " << printable(c.loader_build)
        << "\n";
  out << "loader command line: " << printable(c.loader_cmdline) << "\n";
  for (auto const& [key, value] : c.image_attrs)
    out << "image " << printable(key) << ": " << printable(value) << "\n";
  out << "signature: " << signature_text(c) << "\n";
  out << c.modules.size() << " module" << (c.modules.size() == 1 ? "" : "s") << "\n";
  for (Listed_module const& m : c.modules) {
    // std::hex stays set on the stream; without std::dec the next module's index and size would
    // come out in hexadecimal.
    out << "module " << m.index << ": " << printable(m.name) << "\n"
        << "  type:    " << type_text(m.type) << "\n"
        << "  size:    " << m.size << "\n"
        << "  offset:  0x" << std::hex << m.offset << std::dec << "\n"
        << "  cmdline: " << printable(m.cmdline) << "\n"
        << "  md5:     " << printable(m.md5) << "\n";
    for (auto const& [key, value] : m.attrs)
      out << "  attr:    " << printable(key) << "=" << printable(value) << "\n";
  }
}

// Prints a line for every module even after a mismatch, and returns true only if the table has no
// findings and all digests match.
bool print_verify(Image_contents const& c, std::ostream& out)
{
  std::vector<std::string> findings = table_findings(c);
  for (std::string const& f : findings)
    out << "table: " << printable(f) << "\n";
  bool all = findings.empty();
  for (Listed_module const& m : c.modules) {
    bool ok = digest_matches(m);
    all = all && ok;
    out << "module " << m.index << " " << printable(m.name) << ": "
        << (ok ? "ok" : "MISMATCH (table " + printable(m.md5) + ", bytes " + m.actual_md5 + ")")
        << "\n";
  }
  return all;
}

// Compares text, so the table's digests must be spelled exactly as md5_hex writes them. With
// actual_md5 still empty, as read_image_table leaves it, a proper digest counts as a mismatch.
bool digest_matches(Listed_module const& m)
{
  return m.md5 == m.actual_md5 && m.md5_alt == m.actual_md5;
}

std::string digest_problem(Listed_module const& m)
{
  if (digest_matches(m))
    return "";
  return "module " + std::to_string(m.index) + " '" + printable(m.name) +
         "' does not match its digest (table " + printable(m.md5) + ", bytes " + m.actual_md5 + ")";
}

// Relies on the actual_md5 already in `m` and does not digest the bytes again, so `m` must come
// from a digested reading of this same file.
std::vector<uint8_t> verified_module_bytes(std::vector<uint8_t> const& file, Listed_module const& m)
{
  std::string problem = digest_problem(m);
  if (!problem.empty())
    throw Error(problem);
  Loaded_image image(file);
  std::vector<uint8_t> bytes(m.size);
  image.read(m.offset, bytes.data(), m.size);
  return bytes;
}

// Finishes a digest that was fed in pieces; md5_hex_of does the same for bytes held in one block.
// The 16 digest bytes make 32 hex digits, and the 33rd character is the NUL that the conversion to
// std::string needs.
std::string md5_hex_final(Md5_context& ctx)
{
  unsigned char digest[16];
  char hex[33];
  md5_final(&ctx, digest);
  md5_hex(digest, hex);
  return hex;
}

std::string md5_hex_of(uint8_t const* data, size_t size)
{
  unsigned char digest[16];
  char hex[33];
  md5_digest(data, size, digest);
  md5_hex(digest, hex);
  return hex;
}

} // namespace Bootimage
