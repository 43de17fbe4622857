#pragma once
// The image tool as a library: packing boot modules into a built loader, and reading a
// packed image back. The command-line front end, the tests and the simulator share it.
#include <stdint.h>

#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "modules/image_format.h"

struct Md5_context;

namespace Bootimage
{

constexpr char const* Tool_version = BOOTSTRAP_VERSION;
// The loader boots at most Loader_max_modules modules; only tests of that limit pack more,
// up to what its module sorter holds.
constexpr unsigned Loader_max_modules = Max_block_modules;
constexpr unsigned Max_modules = Max_table_modules;

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A mistake in how the tool was called, as opposed to an input it refuses: exit status 2.
struct Usage_error : Error {
  using Error::Error;
};

using Attributes = std::vector<std::pair<std::string, std::string>>;

enum class Role { Kernel, Pager0, Roottask, Module };

struct Module_input {
  Role role = Role::Module;
  std::string name;    // also the first word of the command line
  std::string cmdline; // the name followed by the module's arguments
  unsigned type = 0;   // 0 to 7
  Attributes attrs;
  std::vector<uint8_t> data;
  uint64_t size = 0; // for pack_layout: the module's size and MD5 digest
  std::string md5;
};

struct Pack_input {
  std::vector<uint8_t> loader;
  std::string loader_path; // for messages; may be empty
  std::string loader_cmdline;
  std::optional<uint64_t> first_module_offset;
  bool allow_too_many_modules = false; // up to Max_modules, for tests of the loader's limit
  std::vector<Module_input> modules;   // in command-line order
};

// Encodes an attribute block: "ATTR", the records with the narrowest length fields, a
// terminating zero byte.
std::vector<uint8_t> encode_attributes(Attributes const& attrs);

// Whether the loader selects nodes with this "nodes" value without calling any item
// invalid; `problem` names the first bad item otherwise.
bool valid_nodes_value(std::string const& value, std::string* problem);

// The packed loader file. Throws Error for every input the tool refuses.
std::vector<uint8_t> pack(Pack_input const& input);

// Everything of the packed file but the module bytes, from each module's `size` and `md5`
// (`data` is not used), so that modules can be copied into place from their files.
struct Pack_layout {
  std::vector<uint8_t> head;         // the file up to the first module's bytes
  std::vector<size_t> order;         // indices into Pack_input::modules, as the file holds them
  std::vector<uint64_t> offsets;     // where each of them begins in the file
  uint64_t address_shift = 0;        // a module byte's address less its file offset
  uint64_t size = 0;                 // the whole file
  std::optional<size_t> checksum_at; // the PE checksum, to be computed over the whole file
};
Pack_layout pack_layout(Pack_input const& input);

struct Listed_module {
  unsigned index;
  unsigned type;
  std::string name;
  std::string cmdline;
  uint32_t size;
  uint32_t size_alt;
  uint64_t offset; // from the load address
  std::string md5;
  std::string md5_alt;
  Attributes attrs;
  std::string actual_md5; // recomputed from the module's bytes
  uint64_t flags = 0;     // the whole field, of which `type` is bits 0 to 2
  bool magic_ok = true;   // the record begins with the record magic
};

struct Image_contents {
  std::string loader_cmdline;
  Attributes image_attrs;
  std::vector<Listed_module> modules;
  bool is_signed = false;
  std::vector<std::string> signers; // certificate subjects, when known
  std::string signer_note;          // why the subjects are not known
  // The loader the image holds, from its identity record; empty when it has none.
  std::string loader_platform, loader_build;
  std::string loader_note; // why the loader is not known
  bool header_magic_ok = true;
  // Whole records with the record magic right behind the last one the header counts.
  unsigned uncounted_records = 0;
};

// What is wrong with the table as a whole, one finding per line, each naming the record:
// the magics, the module count, the kernel and the root pager and root task of each node.
// The loader boots many such tables; it checks none of this.
std::vector<std::string> table_findings(Image_contents const& contents);

// Reads a packed image as the firmware would load it; every offset is checked.
Image_contents read_image(std::vector<uint8_t> const& file);

void print_list(Image_contents const& contents, std::ostream& out);
// `check_json`, when given, becomes the member "check".
void print_json(Image_contents const& contents, std::ostream& out,
                std::string const& check_json = "");
// One line per finding about the table, then one per module; true when the table has no
// finding and every digest matches the module's bytes.
bool print_verify(Image_contents const& contents, std::ostream& out);

// A module's bytes as the firmware loads them, after checking them against both digests
// of the module table.
std::vector<uint8_t> verified_module_bytes(std::vector<uint8_t> const& file,
                                           Listed_module const& module);

// Whether the file is a PE image that Authenticode signs and verifies cleanly: sections
// in ascending order without overlap, raw data inside the file, nothing behind the last
// section but a certificate table, SizeOfHeaders and SizeOfImage as the sections say.
// Empty when it is; otherwise the first problem found.
std::string signing_problem(std::vector<uint8_t> const& file);
// The same for a file of `file_size` bytes that begins with `headers`.
std::string signing_problem(std::vector<uint8_t> const& headers, uint64_t file_size);
bool is_signed(std::vector<uint8_t> const& file);
// The image checksum of the PE format: the 16-bit one's-complement sum of the file, with
// the checksum field taken as zero, plus the file length.
uint32_t pe_checksum(std::vector<uint8_t> const& file, size_t checksum_offset);
// The same sum over a file handed over in consecutive pieces.
class Pe_checksum
{
public:
  explicit Pe_checksum(size_t checksum_offset) : _skip(checksum_offset) {}
  void add(uint8_t const* data, size_t size);
  uint32_t value() const;

private:
  size_t _skip;
  uint64_t _length = 0, _sum = 0;
};
// The loader a packed image was made from, from the image's file bytes up to its modules'
// section: the bytes pack took, but for the header padding where pack put the section
// header it added, which is left zero. Throws Error, its text to follow the image's name,
// for a file that is not packed.
std::vector<uint8_t> unpacked_loader(std::vector<uint8_t> const& packed);
// The file without its certificate table.
std::vector<uint8_t> drop_signature(std::vector<uint8_t> const& file);
// The certificate subjects of an image's signatures, as sbverify lists them.
std::vector<std::string> signer_subjects(std::string const& path);
// Refuses a PEM key that is encrypted, which sbsign cannot take, with what to do instead.
void refuse_encrypted_key(std::string const& key);
// Signs a packed image with sbsign; `output` may be `image`. Nothing is written when
// signing fails.
void sign_image(std::string const& image, std::string const& output, std::string const& key,
                std::string const& cert);

std::string md5_hex_of(uint8_t const* data, size_t size);
// Ends a digest computed piece by piece, in the same form.
std::string md5_hex_final(Md5_context& ctx);
std::vector<uint8_t> read_file(std::string const& path);
// Writes through a temporary file beside `path`, so a failure leaves no output behind.
void write_file_atomically(std::string const& path, std::vector<uint8_t> const& bytes);

// The command-line tool: returns the exit status.
int run(std::vector<std::string> const& args, std::ostream& out, std::ostream& err);

} // namespace Bootimage
