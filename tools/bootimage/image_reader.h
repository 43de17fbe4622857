#pragma once
// A packed image as the firmware lays it out in memory, read from the file on demand: the
// headers once, the module table in small pieces, module bytes in bounded chunks. Listing
// a 1 GiB image reads a few pages; verifying it holds one chunk at a time.
#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bootimage.h"
#include "env/loader_identity_reader.h"
#include "env/pe_image.h"

namespace Bootimage
{

class Loaded_image
{
public:
  // "-" is standard input, copied to an unlinked file in TMPDIR first.
  explicit Loaded_image(std::string const& path);
  // A file already in memory; it must outlive the object.
  explicit Loaded_image(std::vector<uint8_t> const& file);
  ~Loaded_image();
  Loaded_image(Loaded_image const&) = delete;
  Loaded_image& operator=(Loaded_image const&) = delete;

  // SizeOfImage: the bytes the firmware places from the load address.
  uint64_t size() const { return _image_size; }
  // Bytes at `address` from the load address; throws for a range beyond the image.
  void read(uint64_t address, void* out, uint64_t size) const;
  // Throws as `read` does for a range beyond the image, before anything is allocated for it.
  void check_range(uint64_t address, uint64_t size) const;
  // Hands the range over in chunks of at most Chunk bytes; throws as `read` does before the
  // first for a range beyond the image.
  void stream(uint64_t address, uint64_t size,
              std::function<void(uint8_t const*, size_t)> const& take) const;
  // Bytes of the file itself, at file offsets.
  std::vector<uint8_t> file_bytes(uint64_t offset, uint64_t size) const;
  // The file's first bytes, holding every PE header.
  std::vector<uint8_t> const& headers() const { return _headers; }
  // The loader's part of the image: everything before the ".modules" section.
  uint64_t loader_part_end() const { return _loader_end; }
  // The same in the file: where the ".modules" section's file data begins.
  uint64_t loader_file_end() const { return _loader_file_end; }
  // One past the image's last byte that comes from the file; zeros follow up to size().
  uint64_t file_data_end() const { return _file_runs.back().second; }
  // Whether every byte of the range comes from the file (an empty range: whether its
  // address lies in or right behind such bytes). The tool's records and modules do; a
  // damaged length that runs on into the zeros around them would have the tool digest,
  // copy and print up to SizeOfImage of zeros for a small file.
  bool holds_file_bytes(uint64_t address, uint64_t size) const;
  // The address of the first occurrence of `magic` (whose first byte is not zero) below
  // `end`. Only the bytes that come from the file are searched, each chunk of them once,
  // so a damaged header that spreads a small file over gigabytes costs no more than the
  // file's size.
  std::optional<uint64_t> find_in_file_data(std::string const& magic, uint64_t end) const;
  // The file as the user named it ("standard input" for "-"), for messages.
  std::string const& name() const { return _path; }
  // A name the helper programs can open, also for standard input.
  std::string const& openable_path() const { return _openable; }

  static constexpr size_t Chunk = 1 << 20;

private:
  void open_layout();
  void read_file(uint64_t offset, void* out, size_t size) const;
  void read_direct(uint64_t address, uint8_t* out, uint64_t size) const;
  // The file's bytes [offset, offset + size) where they are held in memory (a file given in
  // memory, or the first bytes read at the start), else null.
  uint8_t const* file_in_memory(uint64_t offset, uint64_t size) const;
  // The image's bytes at `address` where they come from one stretch of the file held in
  // memory, else null.
  uint8_t const* placed_in_memory(uint64_t address, uint64_t size) const;
  // The image's bytes at `address`: in place where placed_in_memory has them, else read into
  // `buffer`, made `capacity` (at least `size`) bytes long at its first use.
  uint8_t const* bytes_at(uint64_t address, size_t size, std::unique_ptr<uint8_t[]>& buffer,
                          size_t capacity) const;

  std::vector<uint8_t> const* _memory = nullptr;
  int _fd = -1;
  std::string _path, _openable;
  uint64_t _file_size = 0;
  std::vector<uint8_t> _headers;
  Pe::Layout _layout;
  uint64_t _image_size = 0, _loader_end = 0, _loader_file_end = 0;
  // The end of the headers' bytes from the file, which the firmware places from address 0.
  uint64_t _headers_end = 0;
  std::optional<uint64_t> search_file_data(std::string const& magic, uint64_t end) const;
  void find_file_runs();
  // The address ranges that hold the file's bytes, merged, in ascending order; the headers'
  // range, from address 0, is always one of them.
  std::vector<std::pair<uint64_t, uint64_t>> _file_runs;
  // The searches made: the records are looked up again by every reading path.
  struct Search {
    std::string magic;
    uint64_t end;
    std::optional<uint64_t> found;
  };
  mutable std::vector<Search> _searches;
  // The last block that a small read touched: the table is read in many small pieces.
  mutable std::vector<uint8_t> _block;
  mutable uint64_t _block_at = ~0ull;
};

// The identity record of the loader the image holds; none when it carries none, Pe::Error
// for a damaged one.
std::optional<Loader_identity_info> loader_identity(Loaded_image const& image);

// The module table as list shows it; `actual_md5` stays empty.
Image_contents read_image_table(Loaded_image const& image);
// The module table with every module's `actual_md5` recomputed from its bytes.
Image_contents read_image_digested(Loaded_image const& image);
// A module's MD5 digest recomputed from its bytes.
std::string module_md5(Loaded_image const& image, Listed_module const& module);
// Whether both digests of the table match `actual_md5`.
bool digest_matches(Listed_module const& module);
// Empty when the digests match; otherwise what is wrong.
std::string digest_problem(Listed_module const& module);

class Output_file;
// Writes a module's bytes to `out`, computing its digest on the way; throws, and leaves
// `out` unpublished, when the digest does not match the table.
void write_verified_module(Loaded_image const& image, Listed_module module, Output_file& out);

} // namespace Bootimage
