#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <sstream>

#include "bootimage.h"
#include "env/pe_image.h"
#include "image_reader.h"
#include "output_file.h"
#include "process.h"

namespace Bootimage
{

namespace
{

constexpr unsigned Tool_timeout_seconds = 120;
// The certificate table begins on an 8-byte boundary behind the last section.
constexpr uint64_t Certificate_alignment = 8;

// An alignment of 0 leaves the value as it is instead of dividing by zero.
uint64_t round_up(uint64_t value, uint64_t align)
{
  return align ? (value + align - 1) / align * align : value;
}

uint64_t virtual_extent(Pe::Section_header const& s)
{
  return s.virtual_size ? s.virtual_size : s.size_of_raw_data;
}

std::string section_name(Pe::Section_header const& s)
{
  // A name that fills its whole field has no NUL, so the length has to be bounded.
  return std::string(s.name, strnlen(s.name, sizeof(s.name)));
}

// Returns the first problem found, or an empty string. Sections must rise in table order both in
// memory and in the file; gaps between them are accepted, overlaps are not.
std::string problem_of_sections(Pe::Layout const& l, uint64_t file_size)
{
  uint64_t headers_end = l.section_table_offset + l.sections.size() * sizeof(Pe::Section_header);
  uint64_t headers = l.optional.size_of_headers;
  if (headers < headers_end || headers % std::max<uint32_t>(l.optional.file_alignment, 1))
    return "SizeOfHeaders does not cover the headers rounded up to the file alignment";
  uint64_t va_end = headers, raw_end = headers;
  for (Pe::Section_header const& s : l.sections) {
    std::string name = "section '" + section_name(s) + "' ";
    if (s.virtual_address < va_end)
      return name + "overlaps the headers or the section before it in memory";
    va_end = uint64_t(s.virtual_address) + virtual_extent(s);
    // A section without file bytes takes up memory only, so its file pointer is not looked at.
    if (!s.size_of_raw_data)
      continue;
    if (s.pointer_to_raw_data < raw_end)
      return name + "overlaps the headers or the section before it in the file";
    raw_end = uint64_t(s.pointer_to_raw_data) + s.size_of_raw_data;
    if (raw_end > file_size)
      return name + "has raw data beyond the end of the file";
  }
  // A last section at 0x6000 with 0x2100 bytes ends at 0x8100, so an alignment of 0x1000 calls for
  // 0x9000.
  if (l.optional.size_of_image != round_up(va_end, l.optional.section_alignment))
    return "SizeOfImage is not the end of the last section rounded up to the section alignment";
  return "";
}

Pe::Layout layout_of(std::vector<uint8_t> const& file)
{
  try {
    return Pe::read_layout(file);
  } catch (Pe::Error const& e) {
    throw Error(e.what());
  }
}

std::string tool_failure(std::string const& tool, Process_result const& r)
{
  if (!r.started)
    return tool + " is not installed (Debian package sbsigntool)";
  if (r.timed_out)
    return tool + " did not finish";
  // The error stream is preferred; ordinary output is quoted when the tool wrote nothing there.
  std::string said = r.err.empty() ? r.out : r.err;
  while (!said.empty() && said.back() == '\n')
    said.pop_back();
  return tool + " failed" + (said.empty() ? "" : ": " + said);
}

// sbsign names none of its write errors; a file system without room for the signed image,
// which is longer than the unsigned one, is told by its free space.
std::string sign_failure(Process_result const& r, Output_file const& out, uint64_t image_size)
{
  std::optional<uint64_t> room = room_for(out.staged_path());
  if (!r.started || r.timed_out || !room || *room >= image_size)
    return tool_failure("sbsign", r);
  return "cannot write the signed image '" + out.path() + "': the file system of '" +
         directory_of(out.staged_path()) + "' is full (" + std::to_string(*room) +
         " bytes free, the signed image takes more than " + std::to_string(image_size) + ")";
}

} // namespace

// Bytes at odd file offsets are the high halves of the 16-bit words.
void Pe_checksum::add(uint8_t const* data, size_t size)
{
  // The sum is folded once, in value(): 64 bits hold the words of far more than any file.
  uint8_t const* end = data + size;
  while (data < end) {
    if (_length >= _skip && _length < _skip + 4) {
      ++data, ++_length;
      continue;
    }
    // The run up to the checksum field or the end, a byte at a time only where it starts
    // or ends inside a 16-bit word.
    size_t n = size_t(end - data);
    if (_length < _skip)
      n = size_t(std::min<uint64_t>(n, _skip - _length));
    uint8_t const* stop = data + n;
    if (_length & 1)
      _sum += uint32_t(*data++) << 8, ++_length;
    for (; stop - data >= 2; data += 2, _length += 2)
      _sum += data[0] | uint32_t(data[1]) << 8;
    if (data < stop)
      _sum += *data++, ++_length;
  }
}

uint32_t Pe_checksum::value() const
{
  // One fold may not be enough: 0x1ffff becomes 0x10000 and only then 1. The length is added after
  // folding, so the result can exceed 16 bits.
  uint64_t sum = _sum;
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint32_t>(sum + _length);
}

uint32_t pe_checksum(std::vector<uint8_t> const& file, size_t checksum_offset)
{
  Pe_checksum sum(checksum_offset);
  sum.add(file.data(), file.size());
  return sum.value();
}

std::string signing_problem(std::vector<uint8_t> const& headers, uint64_t file_size)
{
  Pe::Layout l = layout_of(headers);
  std::string problem = problem_of_sections(l, file_size);
  if (!problem.empty())
    return problem;
  Pe::Data_directory cert = Pe::directory(headers, l, Pe::Certificate_directory);
  uint64_t end = Pe::file_data_end(l);
  if (!cert.size)
    return file_size == end ? "" : "the file has data behind its last section";
  if (cert.virtual_address != round_up(end, Certificate_alignment) ||
      uint64_t(cert.virtual_address) + cert.size != file_size)
    return "the certificate table is not the only data behind the last section";
  return "";
}

std::string signing_problem(std::vector<uint8_t> const& file)
{
  return signing_problem(file, file.size());
}

bool is_signed(std::vector<uint8_t> const& file)
{
  Pe::Layout l = layout_of(file);
  return Pe::directory(file, l, Pe::Certificate_directory).size != 0;
}

std::vector<uint8_t> drop_signature(std::vector<uint8_t> const& file)
{
  Pe::Layout l = layout_of(file);
  Pe::Data_directory cert = Pe::directory(file, l, Pe::Certificate_directory);
  if (!cert.size)
    return file;
  std::string problem = signing_problem(file);
  if (!problem.empty())
    throw Error("cannot drop the signature: " + problem);
  std::vector<uint8_t> out(file.begin(), file.begin() + ptrdiff_t(Pe::file_data_end(l)));
  Pe::Data_directory empty{0, 0};
  memcpy(out.data() + l.directory_offset(Pe::Certificate_directory), &empty, sizeof(empty));
  // The signing tool filled in the checksum; it must now describe the shorter file.
  if (l.optional.checksum) {
    size_t at = l.optional_offset + offsetof(Pe::Optional_header, checksum);
    uint32_t sum = pe_checksum(out, at);
    memcpy(out.data() + at, &sum, sizeof(sum));
  }
  return out;
}

std::vector<std::string> signer_subjects(std::string const& path)
{
  Process_result r = run_process({"sbverify", "--list", path}, Tool_timeout_seconds);
  // This also catches a tool that did not start or ran out of time, since the status is then -1.
  if (r.status != 0)
    throw Error(tool_failure("sbverify", r));
  std::vector<std::string> subjects;
  std::istringstream lines(r.out);
  std::string line;
  std::string const key = "subject:";
  while (std::getline(lines, line)) {
    // Takes lines such as " - subject: /CN=Test", which gives "/CN=Test". A subject with nothing
    // behind the colon is kept as an empty string.
    size_t at = line.find(key);
    if (at == std::string::npos || line.compare(0, 3, " - ") != 0)
      continue;
    size_t begin = line.find_first_not_of(' ', at + key.size());
    subjects.push_back(begin == std::string::npos ? "" : line.substr(begin));
  }
  return subjects;
}

// sbsign would ask for the passphrase on the terminal and fail with the library's own
// lines; the key's PEM header tells before it runs.
void refuse_encrypted_key(std::string const& key)
{
  std::vector<uint8_t> bytes = read_file(key);
  std::string text(bytes.begin(), bytes.end());
  if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") == std::string::npos &&
      text.find("Proc-Type: 4,ENCRYPTED") == std::string::npos)
    return;
  throw Error("the key '" + key +
              "' is encrypted, and sbsign takes an unencrypted PEM key: decrypt it into a "
              "private temporary file with 'openssl pkey -in " +
              key + " -out plain.key' and give that file");
}

void sign_image(std::string const& image, std::string const& output, std::string const& key,
                std::string const& cert)
{
  refuse_encrypted_key(key);
  read_image_table(Loaded_image(image));
  std::vector<uint8_t> file = read_file(image);
  if (is_signed(file))
    throw Error("'" + image + "' is already signed");
  std::string problem = signing_problem(file);
  if (!problem.empty())
    throw Error("'" + image + "' cannot be signed: " + problem);

  Output_file out("the signed image", output, {{"the key", key}, {"the certificate", cert}});
  Process_result r =
      run_process({"sbsign", "--key", key, "--cert", cert, "--output", out.staged_path(), image},
                  Tool_timeout_seconds);
  if (r.status != 0)
    throw Error(sign_failure(r, out, file.size()));
  out.publish();
}

} // namespace Bootimage
