/*
 * Opens a PE boot image from a path, from standard input or from a vector in memory, and reads it
 * by file offset or by image address. Both constructors end in open_layout, which parses the
 * headers and works out the limits and file-backed runs that later calls depend on. Reads by
 * address are turned into file offsets through that layout, then served from held bytes where
 * possible and from the descriptor otherwise. Const methods still update shared state: read
 * replaces a cached block and find_in_file_data remembers its results. The free functions at the
 * end stream a module through MD5.
 */
#include "image_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "md5/md5.h"
#include "output_file.h"

namespace Bootimage
{

namespace
{

// Far beyond any real PE header: the section table of 65535 sections still fits.
constexpr uint64_t Max_headers = 4 << 20;
// The first read holds the headers; every later read inside it is served from memory.
constexpr uint64_t First_read = 64 << 10;
constexpr uint64_t Block = 64 << 10;
// Reads up to this size go through the cached block, so a series of small neighbouring reads costs
// one file read.
constexpr uint64_t Small_read = 4096;
// Fills all eight bytes of a section name, leaving no room for a terminating NUL, so it is
// compared with memcmp and not as a C string.
constexpr char Modules_section[8] = {'.', 'm', 'o', 'd', 'u', 'l', 'e', 's'};

// Standard input in a file of its own, which the helper programs can open by name too.
int spool_stdin()
{
  int fd = unlinked_temporary_file("bootimage-stdin");
  std::vector<char> buffer(Loaded_image::Chunk);
  for (;;) {
    ssize_t n = read(0, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 || (n > 0 && write(fd, buffer.data(), size_t(n)) != n)) {
      // Saved first because close may change errno.
      int saved = errno;
      close(fd);
      throw Error(std::string("cannot read standard input: ") + strerror(saved));
    }
    if (n == 0)
      return fd;
  }
}

// A file the firmware would not load, in words that say what to do.
std::string unloadable_text(std::string const& reason)
{
  // Must match the start of the message Pe::Error carries; any other wording falls through to the
  // advice for damaged files.
  std::string const not_pe = "not a PE32+ AArch64 image";
  if (reason.compare(0, not_pe.size(), not_pe) == 0)
    return reason + "; give an image that 'bootimage pack' wrote";
  return "damaged or cut short (" + reason + "); copy or pack it again";
}

} // namespace

Loaded_image::Loaded_image(std::string const& path) : _path(path), _openable(path)
{
  if (path == "-") {
    _fd = spool_stdin();
    _path = "standard input";
    // This name works only while _fd stays open, so helpers must finish with it before this object
    // is destroyed.
    _openable = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(_fd);
  } else {
    _fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (_fd < 0)
      throw Error("cannot read '" + path + "': " + strerror(errno));
  }
  struct stat st;
  // The size comes from st_size and reads go by offset, so a pipe or device given by name is
  // refused.
  if (fstat(_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(_fd);
    throw Error("cannot read '" + path + "': not a regular file");
  }
  _file_size = uint64_t(st.st_size);
  try {
    open_layout();
  } catch (...) {
    // The destructor does not run when a constructor throws, so the descriptor is closed here.
    close(_fd);
    throw;
  }
}

// Keeps a pointer to the caller's vector, which must outlive this object and stay unchanged.
Loaded_image::Loaded_image(std::vector<uint8_t> const& file)
    : _memory(&file), _path("the image"), _file_size(file.size())
{
  open_layout();
}

Loaded_image::~Loaded_image()
{
  if (_fd >= 0)
    close(_fd);
}

void Loaded_image::read_file(uint64_t offset, void* out, size_t size) const
{
  // An empty file in memory may have no bytes to point at.
  if (size == 0)
    return;
  if (uint8_t const* held = file_in_memory(offset, size))
    memcpy(out, held, size);
  else
    read_exactly(_fd, _path, offset, out, size);
}

uint8_t const* Loaded_image::file_in_memory(uint64_t offset, uint64_t size) const
{
  // Both vectors start at file offset 0, so one offset serves for either; _headers holds just the
  // beginning of a longer file.
  std::vector<uint8_t> const& held = _memory ? *_memory : _headers;
  // Comparing the remainder, not offset + size, keeps huge values from wrapping round.
  if (offset > held.size() || held.size() - offset < size)
    return nullptr;
  return held.data() + offset;
}

uint8_t const* Loaded_image::placed_in_memory(uint64_t address, uint64_t size) const
{
  std::optional<uint64_t> offset = Pe::placed_file_offset(_layout, address, size);
  return offset ? file_in_memory(*offset, size) : nullptr;
}

// Returns a pointer into held bytes or into buffer, so it is good only until buffer is reused or
// freed. The buffer is allocated once, on first need: capacity must cover the largest size the
// caller will ask for with it.
uint8_t const* Loaded_image::bytes_at(uint64_t address, size_t size,
                                      std::unique_ptr<uint8_t[]>& buffer, size_t capacity) const
{
  if (uint8_t const* held = placed_in_memory(address, size))
    return held;
  if (!buffer)
    buffer.reset(new uint8_t[capacity]);
  read(address, buffer.get(), size);
  return buffer.get();
}

std::vector<uint8_t> Loaded_image::file_bytes(uint64_t offset, uint64_t size) const
{
  // Checked before the vector is allocated, so a damaged size cannot ask for more memory than the
  // file's own length.
  if (offset > _file_size || _file_size - offset < size)
    throw Error("is damaged: offset " + std::to_string(offset) + " (" + std::to_string(size) +
                " bytes) lies outside the file; copy or pack it again");
  std::vector<uint8_t> bytes(size);
  read_file(offset, bytes.data(), bytes.size());
  return bytes;
}

void Loaded_image::open_layout()
{
  // Real headers fit in the first pages; only a damaged or unusual file needs more.
  for (uint64_t size = std::min(_file_size, First_read);;
       size = std::min(_file_size, Max_headers)) {
    // Read past what the last round holds: reads inside it would be served from it.
    std::vector<uint8_t> first(size);
    read_file(0, first.data(), first.size());
    _headers = std::move(first);
    try {
      _layout = Pe::read_layout(_headers);
      Pe::check_placement(_layout, _file_size);
      break;
    } catch (Pe::Error const& e) {
      // No larger read is left to try. A 10 KB file fails in the first round; a 1 MB file is tried
      // with 64 KB, then whole, and then fails.
      if (size == std::min(_file_size, Max_headers))
        throw Error("the image '" + _path + "' is " + unloadable_text(e.what()));
    }
  }
  _image_size = _layout.optional.size_of_image;
  // Without a matching section the loader's limits stay at the ends of the image and file;
  // otherwise they drop to the lowest start among the matching sections.
  _loader_end = _image_size;
  _loader_file_end = _file_size;
  _headers_end = std::min<uint64_t>({_layout.optional.size_of_headers, _file_size, _image_size});
  for (Pe::Section_header const& s : _layout.sections)
    if (memcmp(s.name, Modules_section, sizeof(s.name)) == 0) {
      _loader_end = std::min<uint64_t>(_loader_end, s.virtual_address);
      _loader_file_end = std::min<uint64_t>(_loader_file_end, s.pointer_to_raw_data);
    }
  find_file_runs();
}

// Builds sorted, half-open address ranges backed by file bytes, merging those that touch or
// overlap. For example, 0-0x400, 0x1000-0x1800 and 0x1800-0x2000 become 0-0x400 and 0x1000-0x2000.
void Loaded_image::find_file_runs()
{
  std::vector<std::pair<uint64_t, uint64_t>> runs{{0, _headers_end}};
  for (Pe::Section_header const& s : _layout.sections)
    if (uint64_t raw = Pe::file_bytes_of(s))
      runs.emplace_back(s.virtual_address, uint64_t(s.virtual_address) + raw);
  std::sort(runs.begin(), runs.end());
  for (auto const& r : runs)
    if (!_file_runs.empty() && r.first <= _file_runs.back().second)
      _file_runs.back().second = std::max(_file_runs.back().second, r.second);
    else
      _file_runs.push_back(r);
}

bool Loaded_image::holds_file_bytes(uint64_t address, uint64_t size) const
{
  // One run must hold the whole range; merging has already joined adjacent sections, so a range
  // across their border still passes.
  for (auto const& run : _file_runs)
    if (address >= run.first && address <= run.second && run.second - address >= size)
      return true;
  return false;
}

std::optional<uint64_t> Loaded_image::find_in_file_data(std::string const& magic,
                                                        uint64_t end) const
{
  // Misses are remembered too, as an empty result, so an absent magic is searched for once per
  // end.
  for (Search const& done : _searches)
    if (done.magic == magic && done.end == end)
      return done.found;
  std::optional<uint64_t> found = search_file_data(magic, end);
  _searches.push_back({magic, end, found});
  return found;
}

// Returns the lowest matching address whose whole match lies before end. The magic must not be
// empty, or the overlap would wrap below zero.
std::optional<uint64_t> Loaded_image::search_file_data(std::string const& magic, uint64_t end) const
{
  // A match starts among the file's bytes and may run on into the zeros behind them.
  // Chunks overlap by the magic's length less one, so a match across their border is seen.
  uint64_t overlap = magic.size() - 1, step = Chunk - overlap;
  for (auto const& run : _file_runs) {
    uint64_t first = run.first, last = run.second;
    if (first >= end)
      break;
    // With an 8-byte magic the overlap is 7: a match starting on the run's last byte needs 7 bytes
    // beyond it.
    uint64_t search_end = std::min({end, last + overlap, _image_size});
    if (search_end <= first)
      continue;
    std::unique_ptr<uint8_t[]> buffer;
    // A remainder no longer than the overlap is too short to hold the magic.
    for (uint64_t at = first; at < search_end && search_end - at > overlap; at += step) {
      size_t n = size_t(std::min<uint64_t>(Chunk, search_end - at));
      uint8_t const* chunk =
          bytes_at(at, n, buffer, size_t(std::min<uint64_t>(Chunk, search_end - first)));
      void const* hit = memmem(chunk, n, magic.data(), magic.size());
      if (!hit)
        continue;
      uint64_t found = at + uint64_t(static_cast<uint8_t const*>(hit) - chunk);
      // A later match starts later still: none in this run starts among its file bytes.
      if (found >= last)
        break;
      return found;
    }
  }
  return std::nullopt;
}

void Loaded_image::read_direct(uint64_t address, uint8_t* out, uint64_t size) const
{
  Pe::read_placed(_layout, _file_size, address, out, size,
                  [&](uint64_t offset, uint8_t* to, uint64_t n) { read_file(offset, to, n); });
}

void Loaded_image::check_range(uint64_t address, uint64_t size) const
{
  if (address > _image_size || _image_size - address < size)
    throw Error("is damaged: offset " + std::to_string(address) + " (" + std::to_string(size) +
                " bytes) lies outside the image; copy or pack it again");
}

void Loaded_image::read(uint64_t address, void* out, uint64_t size) const
{
  check_range(address, size);
  if (size == 0)
    return;
  if (uint8_t const* held = placed_in_memory(address, size))
    return void(memcpy(out, held, size));
  // Rounds down to a block start: 0x12345 gives 0x10000.
  uint64_t block_at = address / Block * Block;
  // With the whole file in memory, a block would only copy its bytes once more.
  bool whole_file_held = file_in_memory(0, _file_size);
  // A range crossing a block border cannot come from one block: 0x20 bytes at 0x1FFF0 end at
  // 0x20010, past 0x20000. The sum cannot wrap, as check_range has bounded it.
  if (whole_file_held || size > Small_read || address + size > block_at + Block)
    return read_direct(address, static_cast<uint8_t*>(out), size);
  if (block_at != _block_at) {
    // The image's last block may be shorter than Block.
    _block.resize(std::min(Block, _image_size - block_at));
    read_direct(block_at, _block.data(), _block.size());
    _block_at = block_at;
  }
  memcpy(out, _block.data() + (address - block_at), size);
}

// Passes the range to take in order, in pieces of at most Chunk bytes. The pointer is good only
// during that call, since the next piece may overwrite the buffer; a size of zero never calls
// take.
void Loaded_image::stream(uint64_t address, uint64_t size,
                          std::function<void(uint8_t const*, size_t)> const& take) const
{
  check_range(address, size);
  size_t capacity = size_t(std::min<uint64_t>(size, Chunk));
  std::unique_ptr<uint8_t[]> buffer;
  while (size) {
    size_t n = size_t(std::min<uint64_t>(size, Chunk));
    take(bytes_at(address, n, buffer, capacity), n);
    address += n;
    size -= n;
  }
}

std::string module_md5(Loaded_image const& image, Listed_module const& m)
{
  Md5_context ctx;
  md5_init(&ctx);
  image.stream(m.offset, m.size, [&](uint8_t const* p, size_t n) { md5_update(&ctx, p, n); });
  return md5_hex_final(ctx);
}

// Hashes and writes in the same pass, so the digest is judged only after every byte has gone to
// out. An Error from the digest check therefore leaves the module's bytes already written.
void write_verified_module(Loaded_image const& image, Listed_module m, Output_file& out)
{
  Md5_context ctx;
  md5_init(&ctx);
  image.stream(m.offset, m.size, [&](uint8_t const* p, size_t n) {
    md5_update(&ctx, p, n);
    out.write(p, n);
  });
  // m is a copy, so the caller's entry does not receive this digest.
  m.actual_md5 = md5_hex_final(ctx);
  std::string problem = digest_problem(m);
  if (!problem.empty())
    throw Error(problem);
}

} // namespace Bootimage
