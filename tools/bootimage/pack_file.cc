#include "pack_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "elf/elf.h"
#include "md5/md5.h"

namespace Bootimage
{

namespace
{

constexpr size_t Chunk = 1 << 20;
constexpr char const* Unknown_digest = "00000000000000000000000000000000";

class Input_file
{
public:
  explicit Input_file(std::string const& path) : _path(path)
  {
    _fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (_fd < 0)
      throw Error("cannot read '" + path + "': " + strerror(errno));
  }
  ~Input_file() { close(_fd); }
  Input_file(Input_file const&) = delete;
  Input_file& operator=(Input_file const&) = delete;

  // Reads up to `size` bytes; 0 at the end of the file.
  size_t read_some(uint8_t* out, size_t size)
  {
    for (;;) {
      ssize_t n = read(_fd, out, size);
      if (n >= 0)
        return size_t(n);
      if (errno != EINTR)
        throw Error("cannot read '" + _path + "': " + strerror(errno));
    }
  }

private:
  std::string _path;
  int _fd;
};

// Copies one module to `offset` in the output, returning its size and digest. Any kind
// of file will do, a FIFO too: it is read once.
void copy_module(Module_source const& source, uint64_t offset, Output_file& out, Module_input& m,
                 std::vector<uint8_t>& buffer)
{
  Md5_context ctx;
  md5_init(&ctx);
  m.size = 0;
  auto take = [&](uint8_t const* data, size_t n) {
    md5_update(&ctx, data, n);
    out.write_at(offset + m.size, data, n);
    m.size += n;
  };
  if (source.image) {
    source.image->stream(source.module.offset, source.module.size, take);
  } else {
    Input_file in(source.path);
    for (size_t n; (n = in.read_some(buffer.data(), buffer.size())) > 0;)
      take(buffer.data(), n);
  }
  m.md5 = md5_hex_final(ctx);
  if (!source.image)
    return;
  Listed_module copied = source.module;
  copied.actual_md5 = m.md5;
  std::string problem = digest_problem(copied);
  if (!problem.empty())
    throw Error(problem + " in '" + source.image->name() +
                "', so it cannot be kept: replace it too, or pack the image again from its files");
}

char const* program_role(Role role)
{
  return role == Role::Kernel   ? "the kernel"
         : role == Role::Pager0 ? "the root pager"
                                : "the root task";
}

// The loader stops at the registration of a program whose header it rejects, with this
// reason; packing it would only make an image that cannot boot.
void refuse_unless_elf(Output_file& out, uint64_t offset, Module_input const& m,
                       Module_source const& source)
{
  uint8_t header[sizeof(Elf64_header)] = {};
  size_t n = size_t(std::min<uint64_t>(m.size, sizeof(header)));
  read_exactly(out.fd(), out.staged_path(), offset, header, n);
  uint64_t start = reinterpret_cast<uint64_t>(header);
  char const* error = elf_header_error({start, start + n, 0, 0});
  if (!error)
    return;
  throw Error(std::string(program_role(m.role)) + " " + source.name() +
              " is not an AArch64 ELF executable: the loader would stop with \"Could not "
              "gather load section infos (" +
              error +
              ")\"; give the program's linked ELF file (--allow-unbootable packs it "
              "anyway)");
}

void fill_checksum(Output_file& out, uint64_t size, size_t at, std::vector<uint8_t>& buffer)
{
  Pe_checksum sum(at);
  for (uint64_t done = 0; done < size;) {
    size_t n = size_t(std::min<uint64_t>(buffer.size(), size - done));
    read_exactly(out.fd(), out.staged_path(), done, buffer.data(), n);
    sum.add(buffer.data(), n);
    done += n;
  }
  uint32_t value = sum.value();
  out.write_at(at, &value, sizeof(value));
}

} // namespace

std::string Module_source::name() const
{
  return image ? "module '" + module.name + "' of '" + image->name() + "'" : "'" + path + "'";
}

void pack_into(Pack_input input, std::vector<Module_source> const& sources, Output_file& out,
               bool allow_unbootable)
{
  // The table's length does not depend on the modules' sizes or digests, so the module
  // files can be copied to their places before the table is known.
  for (Module_input& m : input.modules) {
    m.size = 1;
    m.md5 = Unknown_digest;
  }
  Pack_layout provisional = pack_layout(input);
  std::vector<uint8_t> buffer(Chunk);
  // Modules start at multiples of 4096 from the load address, not in the file.
  uint64_t shift = provisional.address_shift;
  uint64_t place = provisional.head.size() + shift;
  for (size_t i : provisional.order) {
    Module_input& m = input.modules[i];
    copy_module(sources[i], place - shift, out, m, buffer);
    if (m.role != Role::Module && !allow_unbootable)
      refuse_unless_elf(out, place - shift, m, sources[i]);
    place = (place + m.size + 4095) / 4096 * 4096;
  }

  Pack_layout layout = pack_layout(input);
  out.write_at(0, layout.head.data(), layout.head.size());
  if (ftruncate(out.fd(), off_t(layout.size)) != 0)
    throw Error("cannot write '" + out.path() + "': " + strerror(errno));
  if (layout.checksum_at)
    fill_checksum(out, layout.size, *layout.checksum_at, buffer);
}

} // namespace Bootimage
