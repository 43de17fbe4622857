// Writes the seed corpora of the attribute, module-table and options targets into
// DIR/attributes, DIR/module_table and DIR/options. The ELF and whole-boot targets take
// their seeds from the fixture programs and packed images instead (scripts/fuzz). Given
// PARTS and FIXTURES, it also writes into PARTS what the small packed seeds are packed
// from: a loader file of four pages and the fixture programs of FIXTURES without their
// padding.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "elf/elf.h"
#include "env/pe_image.h"
#include "modules/image_format.h"
#include "support/boot_set.h"
#include "support/elf_file.h"
#include "support/fake_loader.h"

namespace
{

using Bytes = std::vector<uint8_t>;

void write_seed(std::string const& dir, unsigned n, Bytes const& bytes)
{
  mkdir(dir.c_str(), 0755);
  std::ofstream out(dir + "/seed-" + std::to_string(n), std::ios::binary);
  out.write(reinterpret_cast<char const*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// The records of a block without its "ATTR".
Bytes records_of(Bytes block)
{
  return Bytes(block.begin() + 4, block.end());
}

std::vector<Bytes> attribute_seeds()
{
  std::vector<Bytes> seeds = {
      records_of(attr_block({})),
      records_of(attr_block({{"nodes", "0"}})),
      records_of(attr_block({{"nodes", "1-3"}, {"reloc", "1"}})),
      records_of(attr_block({{"nodes", "0:4-5"}})),
      records_of(attr_block({{"nodes", "2-x"}})),
      records_of(attr_block({{"nodesx", "1"}, {"node", "1"}, {"nodes", "7:"}})),
      records_of(attr_block({{"nodes", std::string("1\0", 2)}})),
  };
  // Wider length fields: two-byte and eight-byte key and value lengths.
  seeds.push_back({0x85, 5, 0, 3, 0, 'n', 'o', 'd', 'e', 's', '1', '-', '2', 0});
  Bytes wide = {0x8f, 5, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  for (char c : std::string("nodes0"))
    wide.push_back(static_cast<uint8_t>(c));
  wide.push_back(0);
  seeds.push_back(wide);
  return seeds;
}

// A boot set laid out in a buffer from the image info record on, as the image tool lays
// it out behind the loader: the table, then the module files at 4 KiB steps.
Bytes table_seed(std::string const& cmdline, std::vector<Test_module> modules)
{
  Bytes image(0x3000 + 0x1000 * modules.size());
  uint64_t base = reinterpret_cast<uint64_t>(image.data());
  Test_boot_set set;
  set.load_address = base;
  set.header_offset = 0x100;
  set.loader_cmdline = cmdline;
  uint64_t address = base + 0x2000;
  for (Test_module& m : modules) {
    m.address = address;
    address += 0x1000;
  }
  uint64_t end = address;
  set.modules = modules;
  write_boot_set(set);
  image.resize(end - base);
  return image;
}

Test_module module(char const* name, uint64_t type, size_t size, Bytes attrs = {})
{
  Test_module m;
  m.name = name;
  m.cmdline = std::string(name) + " -x";
  m.flags = type;
  m.bytes = pattern_bytes(size, static_cast<unsigned>(type) + 1);
  m.attrs = attrs;
  return m;
}

std::vector<Bytes> module_table_seeds()
{
  return {
      table_seed("", {module("rom/kernel", 1, 0x400)}),
      table_seed("-modaddr 0x100",
                 {module("rom/kernel", 1, 0x6090 & 0xfff), module("rom/pager0", 2, 300),
                  module("rom/roottask", 3, 2000, attr_block({{"nodes", "0"}})),
                  module("rom/config", 0, 17)}),
      table_seed("-wait", {module("rom/kernel", 1, 64, attr_block({{"reloc", "1"}})),
                           module("rom/pager0", 2, 64, attr_block({{"nodes", "0:1"}})),
                           module("rom/pager0-b", 2, 64, attr_block({{"nodes", "1-2"}})),
                           module("rom/data", 5, 4096)}),
  };
}

std::vector<Bytes> option_seeds()
{
  char const* const lines[] = {
      "",
      "-noserial -wait -maxmem=512",
      "-mem=256M@1G -mem=0x10000000@0x48000000 -mem=1k@0",
      "-modaddr 0x01100000 -presetmem=0x1ff",
      "-modaddr=0xffffffffb7fff000",
      "boot/kernel -wait -esc -serial_esc -escape -kmemsize=0x1000 -tbuf_entries 64",
      "boot/kernel -out_buf=010 -kmo_cmd=go -comspeed 115200",
      "boot/kernel -utest_opts=abc def -nohlt -apic -loadcnt -watchdog -irq0 -nosfn",
      "boot/kernel -kmo_never_stop -noscreen -nokmo -noserial -utest_opts=abcdefghijkl",
  };
  std::vector<Bytes> seeds;
  for (char const* line : lines)
    seeds.push_back(Bytes(line, line + std::string(line).size()));
  return seeds;
}

void write_corpus(std::string const& dir, std::vector<Bytes> const& seeds)
{
  for (unsigned i = 0; i < seeds.size(); ++i)
    write_seed(dir, i, seeds[i]);
}

void write_file(std::string const& path, Bytes const& bytes)
{
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<char const*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A loader file as the build makes one, as far as the image tool reads it: an identity
// record of the current version whose platform and build line strings lie in its data
// page (the compiler's too long for a string's inline storage), a PE checksum, which pack
// then computes anew, and code and data sections whose file bytes run past their virtual
// sizes, as file alignment leaves them, so that gaps part the file data.
Bytes small_loader()
{
  constexpr uint32_t Strings = Fake_loader_identity_offset + 0x100;
  Bytes file = fake_loader(1);
  Pe::Layout layout = Pe::read_layout(file);
  Pe::Optional_header opt = layout.optional;
  opt.checksum = 1;
  memcpy(file.data() + layout.optional_offset, &opt, sizeof(opt));
  for (unsigned i : {0, 1}) {
    Pe::Section_header section = layout.sections[i];
    section.virtual_size = 0xe00;
    memcpy(file.data() + layout.section_table_offset + i * sizeof(section), &section,
           sizeof(section));
  }

  Loader_identity id;
  memcpy(&id, file.data() + Fake_loader_identity_offset, sizeof(id));
  id.version = Loader_identity_version;
  id.size = sizeof(Loader_identity);
  // The strings' link addresses, which are their places in the image: the image base is 0.
  auto place = [&](char const* text, uint32_t at) {
    memcpy(file.data() + at, text, strlen(text) + 1);
    return at;
  };
  id.platform = place("rcar3", Strings);
  id.build_number = place("1", Strings + 0x20);
  id.build_date = place("Jan  2 2027 04:35:02", Strings + 0x40);
  id.build_compiler = place("aarch64-linux-gnu-g++ 12.2.0", Strings + 0x60);
  memcpy(file.data() + Fake_loader_identity_offset, &id, sizeof(id));
  return file;
}

// The program with its segments' file bytes one behind the other after the program header
// table, and no section headers: the linker pads every segment to its own 64 KiB page in
// the file, which a fuzzer would carry and copy in every run. Segments that lie inside a
// loadable one keep their place in it; addresses, sizes and alignments stay as linked.
Bytes without_padding(Bytes const& program)
{
  Elf_file in{program};
  Elf64_header header = in.header();
  size_t table = header.phnum * size_t(header.phentsize);
  header.phoff = sizeof(header);
  header.shoff = header.shnum = header.shstrndx = 0;
  Elf_file result{Bytes(sizeof(header) + table)};
  memcpy(result.bytes.data(), &header, sizeof(header));
  memcpy(result.bytes.data() + sizeof(header), program.data() + in.header().phoff, table);
  std::vector<uint64_t> old_offsets;
  for (unsigned i = 0; i < header.phnum; ++i)
    old_offsets.push_back(in.ph(i).offset);
  for (unsigned i = 0; i < header.phnum; ++i) {
    Elf64_program_header& ph = result.ph(i);
    if (ph.type != Elf_pt_load)
      continue;
    ph.offset = result.bytes.size();
    result.bytes.insert(result.bytes.end(), program.begin() + long(old_offsets[i]),
                        program.begin() + long(old_offsets[i] + ph.filesz));
  }
  for (unsigned i = 0; i < header.phnum; ++i) {
    Elf64_program_header& ph = result.ph(i);
    for (unsigned j = 0; j < header.phnum && ph.type != Elf_pt_load; ++j) {
      Elf64_program_header const& load = result.ph(j);
      if (load.type == Elf_pt_load && old_offsets[i] >= old_offsets[j] &&
          old_offsets[i] + ph.filesz <= old_offsets[j] + load.filesz)
        ph.offset = load.offset + (old_offsets[i] - old_offsets[j]);
    }
  }
  return result.bytes;
}

void write_parts(std::string const& parts, std::string const& fixtures)
{
  mkdir(parts.c_str(), 0755);
  write_file(parts + "/loader.efi", small_loader());
  for (char const* name : {"kernel", "kernel-hyp", "pager0", "roottask"})
    write_file(parts + "/" + name + ".elf",
               without_padding(Elf_file::read(fixtures + "/" + name + ".elf").bytes));
}

} // namespace

int main(int argc, char** argv)
{
  if (argc != 2 && argc != 4) {
    fprintf(stderr, "usage: fuzz_seeds DIR [PARTS FIXTURES]\n");
    return 1;
  }
  std::string dir = argv[1];
  mkdir(dir.c_str(), 0755);
  write_corpus(dir + "/attributes", attribute_seeds());
  write_corpus(dir + "/module_table", module_table_seeds());
  write_corpus(dir + "/options", option_seeds());
  if (argc == 4)
    write_parts(argv[2], argv[3]);
  return 0;
}
