/*
 * Gives a simulated boot its surroundings: it maps an image file, copies its sections to simulated
 * RAM, derives RAM, firmware layout and load address from the options, and turns the outcome of a
 * run into messages and an exit status. Mapped_image checks the section layout once, in its
 * constructor, and its later reads rely on that. Addresses inside it count from the start of the
 * image, so whoever places it adds the load address. Trouble with the image is thrown as
 * Pe::Error, while the result of a run is returned as a Sim_status value.
 */
#include "sim_common.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "env/board_ram.h"
#include "env/host_load.h"
#include "env/loader_cmdline.h"
#include "env/pe_image.h"
#include "modules/image_format.h"

namespace
{

// What the guarded firmware memory is filled with.
constexpr uint8_t Guard_byte = 0x5a;

// A byte leaves the line in the time of this many status reads: more than the two that the
// drivers spend on each byte they send, so the transmit FIFO fills.
constexpr unsigned Serial_reads_per_byte = 8;
// TE and RE on, the clock selection CKE1:0 = 10: the external SCIF clock.
constexpr uint16_t Firmware_scscr = 0x0032;

} // namespace

// Sets the port to the state in which the loader finds it, so it has to run before the loader's
// entry function.
void hand_over_serial(Host_scif& scif, Sim_options const& o)
{
  scif.start_control(Firmware_scscr);
  scif.time_transmit(Serial_reads_per_byte);
  if (o.overrun)
    scif.set_line_status(Host_scif::Orer);
}

void hand_over_serial(Host_pl011& pl011)
{
  pl011.time_transmit(Serial_reads_per_byte);
}

std::vector<uint8_t> read_file(std::string const& path)
{
  // A failing stream need not set errno; clearing it keeps the error of some older call out of the
  // message.
  errno = 0;
  // Opening at the end makes tellg() give the file's size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in)
    throw Pe::Error(std::string("cannot read it: ") + strerror(errno));
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size())))
    throw Pe::Error(std::string("cannot read it: ") + strerror(errno));
  return bytes;
}

namespace
{

// The name fills all eight bytes of a section header's name field and leaves no terminating zero,
// hence an array and memcmp instead of a string compare.
constexpr char Modules_section[8] = {'.', 'm', 'o', 'd', 'u', 'l', 'e', 's'};

} // namespace

Mapped_image::Mapped_image(std::string const& path)
{
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw Pe::Error(std::string("cannot read it: ") + strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    throw Pe::Error("cannot read it: not a regular file");
  }
  _file_size = uint64_t(st.st_size);
  // mmap refuses a length of zero, so an empty file keeps a null pointer and reaches the layout
  // reader as an empty header vector.
  void* map = _file_size ? mmap(nullptr, _file_size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
  close(fd);
  if (map == MAP_FAILED)
    throw Pe::Error(std::string("cannot map it: ") + strerror(errno));
  // From here on the member owns the mapping. If one of the layout checks below throws,
  // ~Mapped_image does not run, but the destructor of this finished member does and unmaps the
  // file.
  _map.data = map;
  _map.size = _file_size;
  _file = static_cast<uint8_t const*>(map);
  // The headers are small; the layout reader wants them as a vector.
  std::vector<uint8_t> headers(_file, _file + std::min<uint64_t>(_file_size, 4 << 20));
  _layout = Pe::read_layout(headers);
  Pe::check_placement(_layout, _file_size);
}

Mapped_image::Mapping::~Mapping()
{
  if (data)
    munmap(const_cast<void*>(data), size);
}

Mapped_image::~Mapped_image() = default;

std::vector<uint8_t> Mapped_image::bytes(uint64_t address, uint64_t size) const
{
  // Comparing with what is left after address avoids a sum that could wrap. In an image of 0x1000
  // bytes, 0x20 bytes at 0xff0 are refused because only 0x10 are left. Callers take an empty
  // result as out of range.
  if (address > this->size() || this->size() - address < size)
    return {};
  std::vector<uint8_t> out(size);
  Pe::read_placed(_layout, _file_size, address, out.data(), size,
                  [&](uint64_t offset, uint8_t* to, uint64_t n) { memcpy(to, _file + offset, n); });
  return out;
}

// The file's pages leave the process as soon as they are copied, so that the image is held
// once, in the simulated RAM, and not a second time through the mapping.
void Mapped_image::place(Writer const& write, std::vector<Host_ram::Range> const& left_out) const
{
  constexpr uint64_t Piece = 16 << 20;
  uint64_t const page = uint64_t(sysconf(_SC_PAGESIZE));
  // The parts of [address, address + n) that no left-out range covers.
  auto kept = [&](uint64_t address, uint8_t const* from, uint64_t n) {
    // With the piece [0x1000, 0x2000) and [0x1400, 0x17ff] left out, this writes 0x400 bytes at
    // 0x1000, moves on to 0x1800 and writes the last 0x800 bytes there.
    uint64_t at = address, end = address + n;
    // The position only moves forward, so the ranges have to come in ascending order.
    std::vector<Host_ram::Range> sorted = left_out;
    std::sort(sorted.begin(), sorted.end(),
              [](auto const& a, auto const& b) { return a.first < b.first; });
    for (Host_ram::Range const& r : sorted) {
      if (r.last < at || r.first >= end)
        continue;
      if (r.first > at)
        write(at, from + (at - address), r.first - at);
      // The maximum keeps a range that lies inside an earlier one from moving the position back. A
      // range that runs past the piece leaves nothing for the final write.
      at = std::max(at, r.last + 1);
    }
    if (at < end)
      write(at, from + (at - address), end - at);
  };
  std::vector<uint8_t> piece;
  for (uint64_t address = 0; address < size(); address += Piece) {
    uint64_t n = std::min(Piece, size() - address);
    piece.resize(n);
    Pe::read_placed(_layout, _file_size, address, piece.data(), n,
                    [&](uint64_t offset, uint8_t* to, uint64_t count) {
                      memcpy(to, _file + offset, count);
                      // Only pages copied in full are dropped, so the start rounds up and the end
                      // down: with 4 KiB pages, 0x3000 bytes at 0x1200 release [0x2000, 0x4000).
                      // Within a single page begin can exceed end, and the length would wrap. A
                      // later read brings a dropped page back from the file.
                      uint64_t begin = (offset + page - 1) / page * page;
                      uint64_t end = (offset + count) / page * page;
                      if (begin < end)
                        madvise(const_cast<uint8_t*>(_file) + begin, end - begin, MADV_DONTNEED);
                    });
    kept(address, piece.data(), n);
  }
}

std::vector<uint8_t> Mapped_image::loader_part() const
{
  // Without a modules section the whole image counts as the loader.
  uint64_t loader_end = size();
  for (Pe::Section_header const& s : _layout.sections)
    if (memcmp(s.name, Modules_section, sizeof(s.name)) == 0)
      loader_end = std::min<uint64_t>(loader_end, s.virtual_address);
  return bytes(0, loader_end);
}

std::vector<Host_ram::Range> Mapped_image::plain_module_bytes() const
{
  std::vector<Host_ram::Range> out;
  // Types 1 to 3 are the programs, whose bytes the boot needs; the other values of the three-bit
  // type are plain data.
  for (Module_bytes const& m : module_bytes())
    if (m.type < 1 || m.type > 3)
      out.push_back(m.range);
  return out;
}

std::vector<Mapped_image::Module_bytes> Mapped_image::module_bytes() const
{
  std::vector<Module_bytes> out;
  std::vector<uint8_t> loader = loader_part();
  Image_info const* info = find_image_info(loader.data(), loader.size());
  // Before packing there is no module table to follow, so the list stays empty.
  if (!info || !info->processed)
    return out;
  std::vector<uint8_t> header = bytes(info->header_offset, sizeof(Modinfo_header));
  if (header.empty())
    return out;
  Modinfo_header h;
  memcpy(&h, header.data(), sizeof(h));
  for (uint32_t i = 0; i < h.num_mods; ++i) {
    uint64_t record = info->header_offset + h.mods_offset + uint64_t(i) * sizeof(Modinfo_module);
    std::vector<uint8_t> r = bytes(record, sizeof(Modinfo_module));
    // A record outside the image ends the walk, whatever the header's count says; modules found
    // before it are kept.
    if (r.empty())
      break;
    Modinfo_module m;
    memcpy(&m, r.data(), sizeof(m));
    // The data offset counts from the module's own record, not from the header: a record at 0x5000
    // with offset 0x3000 and size 0x100 gives [0x8000, 0x80ff]. Ranges are inclusive, so an empty
    // module has none, and one that runs past the image is cut at its end.
    uint64_t start = record + static_cast<uint64_t>(m.data_offset);
    if (m.size && start < size())
      out.push_back(
          {{start, std::min(size(), start + m.size) - 1}, static_cast<unsigned>(m.flags & 7)});
  }
  return out;
}

// The image info record lies in the loader's own sections, before the modules.
std::string Mapped_image::loader_cmdline() const
{
  std::vector<uint8_t> loader = loader_part();
  return loader_cmdline_through(loader.data(), loader.size(), [&](uint64_t at, uint64_t n) {
    // bytes() gives nothing for a request that runs past the end, so the length is cut first:
    // 0x100 bytes asked for 0x10 before the end yield 0x10.
    return at > size() ? std::vector<uint8_t>() : bytes(at, std::min(n, size() - at));
  });
}

// The board's own banks come first and the -mem= ranges after them; map_ram() tells the two apart
// by position.
std::vector<Host_ram::Range> ram_of(Sim_options const& o, std::string const& cmdline)
{
  std::vector<Host_ram::Range> ram = board_ram(o.platform, o.prr, firmware_layout_of(o).ram_last);
  std::vector<Host_ram::Range> defined = ram_definitions(cmdline);
  ram.insert(ram.end(), defined.begin(), defined.end());
  return ram;
}

namespace
{

// True while the next firmware character begins a line and needs the prefix. The messages below
// use it to see whether a line is still open.
bool firmware_line_start = true;

} // namespace

void firmware_console(char16_t c)
{
  if (firmware_line_start)
    fputs("[firmware] ", stderr);
  fputc(c < 0x100 ? static_cast<int>(c) : '?', stderr);
  firmware_line_start = c == '\n';
}

namespace
{

// The firmware console may have left a line open: bootsim's own lines start one of their own.
void end_firmware_line()
{
  if (!firmware_line_start)
    fputc('\n', stderr);
  firmware_line_start = true;
}

} // namespace

// An error of 0 means that the write failed without setting errno, which callers clear beforehand.
void cannot_write(std::string const& path, int error)
{
  end_firmware_line();
  fprintf(stderr, "bootsim: cannot write %s: %s\n", path.c_str(),
          error ? strerror(error) : "the write failed");
}

std::string run_description(Sim_options const& o)
{
  char text[160];
  if (o.platform == "rcar3")
    snprintf(text, sizeof(text), "%s, product register 0x%08x, EL%u, image %s loaded at 0x%llx",
             o.platform.c_str(), o.prr, o.el, o.image.c_str(),
             static_cast<unsigned long long>(o.load_address));
  else
    snprintf(text, sizeof(text), "%s, EL%u, image %s loaded at 0x%llx", o.platform.c_str(), o.el,
             o.image.c_str(), static_cast<unsigned long long>(o.load_address));
  return text;
}

// Mismatches are printed in either case, but change the status only with --strict-digests.
int kernel_call_status(Sim_options const& o, std::vector<std::string> const& digest_mismatches)
{
  if (!digest_mismatches.empty())
    end_firmware_line();
  for (std::string const& m : digest_mismatches)
    fprintf(stderr, "bootsim: warning: %s\n", m.c_str());
  return o.strict_digests && !digest_mismatches.empty() ? Digest_mismatch : Kernel_called;
}

std::optional<Loader_identity_info> image_identity(Mapped_image const& image)
{
  return read_loader_identity(image.loader_part());
}

void warn_if_unpacked(Sim_options const& o, Mapped_image const& image)
{
  std::vector<uint8_t> loader = image.loader_part();
  Image_info const* info = find_image_info(loader.data(), loader.size());
  if (info && !info->processed)
    fprintf(stderr,
            "bootsim: warning: '%s' is not packed: it is a loader without modules, which stops "
            "at its start; pack it first with 'bootimage pack --loader %s -o OUT.efi --kernel "
            "FILE ...'\n",
            o.image.c_str(), o.image.c_str());
}

std::vector<Host_ram::Range> left_out(Sim_options const& o, Mapped_image const& image)
{
  return o.skip_module_bytes ? image.plain_module_bytes() : std::vector<Host_ram::Range>{};
}

std::string default_platform(Sim_options const& o, Mapped_image const& image)
{
  // The product register belongs to the rcar3 board, so giving one settles the platform before the
  // image is asked.
  if (o.prr_given)
    return "rcar3";
  try {
    std::optional<Loader_identity_info> identity = image_identity(image);
    if (identity && (identity->platform == "rcar3" || identity->platform == "qemu-virt"))
      return identity->platform;
  } catch (Pe::Error const&) {
    // A damaged record: the rcar3 board, where the host engine warns about it.
  }
  return "rcar3";
}

// Without --platform the board is known only once the image has been read, so the value is checked
// here against no particular one.
void known_firmware(Sim_options const& o)
{
  if (o.platform_given)
    Firmware_layout::parse(o.platform, o.firmware);
  else
    Firmware_layout::check_any(o.firmware);
}

Firmware_layout::Layout firmware_layout_of(Sim_options const& o)
{
  std::string name = o.firmware.empty() ? Firmware_layout::default_name(o.platform) : o.firmware;
  return Firmware_layout::parse(o.platform, name);
}

// Needs the platform settled, since both the bank and the layout depend on it. Only the first RAM
// bank is considered, and an address of 0 from the layout means that no place was found.
uint64_t load_address_for(Sim_options const& o, Mapped_image const& image)
{
  uint64_t size = image.size();
  uint64_t alignment = image.section_alignment();
  Host_ram::Range bank = board_ram(o.platform, o.prr, firmware_layout_of(o).ram_last).front();
  uint64_t address = Firmware_layout::load_address(firmware_layout_of(o), bank, size, alignment);
  if (!address) {
    char text[160];
    snprintf(text, sizeof(text),
             "the image (%#llx bytes) does not fit into the first RAM bank [%#llx, %#llx] beside "
             "the firmware",
             static_cast<unsigned long long>(size), static_cast<unsigned long long>(bank.first),
             static_cast<unsigned long long>(bank.last));
    throw Pe::Error(text);
  }
  return address;
}

Firmware_guard::Firmware_guard(std::vector<Host_ram::Range> ranges, Write const& write)
    : _ranges(std::move(ranges))
{
  // Loops over the member because the parameter has been moved from. The fill overwrites what lies
  // there, so the ranges must not overlap the placed image.
  for (Host_ram::Range const& r : _ranges)
    write(r.first, std::vector<uint8_t>(r.last - r.first + 1, Guard_byte));
}

// A changed byte turns any status into Sim_error, even that of a boot that reached the kernel.
// Only the first damaged range is reported.
int Firmware_guard::checked(int status, Read const& read) const
{
  for (Host_ram::Range const& r : _ranges) {
    std::vector<uint8_t> bytes = read(r.first, r.last - r.first + 1);
    auto changed =
        std::find_if(bytes.begin(), bytes.end(), [](uint8_t b) { return b != Guard_byte; });
    if (changed == bytes.end())
      continue;
    // The backward search finds the last changed byte, and it must find one because the forward
    // search did. In [0x1000, 0x1fff] with changes at 0x1010 and 0x1020, it stops 0xfdf bytes from
    // the end, and 0x1fff - 0xfdf is 0x1020. Bytes between the two reported ends may be untouched.
    auto last =
        std::find_if(bytes.rbegin(), bytes.rend(), [](uint8_t b) { return b != Guard_byte; });
    fprintf(stderr,
            "bootsim: the loader wrote firmware memory [%#llx, %#llx], within [%#llx, %#llx]\n",
            static_cast<unsigned long long>(r.first + (changed - bytes.begin())),
            static_cast<unsigned long long>(r.last - (last - bytes.rbegin())),
            static_cast<unsigned long long>(r.first), static_cast<unsigned long long>(r.last));
    return Sim_error;
  }
  return status;
}
