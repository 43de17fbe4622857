/*
 * Turns a command line into one bootimage command: a parser collects the options into variables or
 * a request struct, then the command opens its files, has the image packed, read, checked or
 * signed, and prints the result. pack and replace meet in write_image, which builds the new image
 * in a staging file, checks it there, signs it if asked and publishes it last, so that an earlier
 * failure leaves an old output as it was. Command-line mistakes travel as Usage_error, other
 * failures as Error and a request for help as Help_wanted; run turns the three into text and an
 * exit status.
 */
#include <stdio.h>
#include <unistd.h>

#include <ostream>
#include <set>
#include <sstream>

#include "bootimage.h"
#include "check.h"
#include "env/board_ram.h"
#include "env/firmware_layout.h"
#include "image_reader.h"
#include "json_output.h"
#include "output_file.h"
#include "pack_file.h"
#include "pcr.h"

namespace Bootimage
{

namespace
{

// "-h" or "--help" where an option may stand (not as the value of another option).
struct Help_wanted {
};

// The help texts state rules that the parsers enforce with literals of their own, such as module
// types 0 to 7 and offsets in multiples of 4096. A change to one of those needs the same change
// here.
constexpr char const* Main_help =
    "usage: bootimage COMMAND [OPTIONS]\n"
    "\n"
    "Packs boot modules into a built loader and inspects packed images.\n"
    "\n"
    "commands:\n"
    "  pack     append the kernel, root pager, root task and further modules to a loader\n"
    "  list     show the loader command line, the signature and every module of an image\n"
    "  verify   recompute every module's MD5 digest and compare it with the table\n"
    "  check    tell per product whether the board boots the image, and if not, why\n"
    "  extract  write one module's bytes, or the loader, to a file\n"
    "  replace  change modules of a packed image and keep everything else\n"
    "  sign     sign a packed image for UEFI Secure Boot (with sbsign)\n"
    "  pcr      predict the TPM's PCR 8 and PCR 9 after the loader measured the image\n"
    "\n"
    "'bootimage COMMAND --help' describes a command.\n";

constexpr char const* Pack_help =
    "usage: bootimage pack --loader IN.efi -o OUT.efi [--cmdline TEXT]\n"
    "                      [--first-module-offset N] --kernel FILE[=ARGS]\n"
    "                      [--pager0 FILE[=ARGS]] [--roottask FILE[=ARGS]]\n"
    "                      [--module FILE[=ARGS]]... [--drop-signature]\n"
    "                      [--allow-too-many-modules]\n"
    "                      [--sign-key KEY --sign-cert CERT] [--depfile FILE]\n"
    "                      [--require-bootable | --allow-unbootable | --no-check]\n"
    "                      [--json | --quiet]\n"
    "                      [CHECK OPTIONS]\n"
    "\n"
    "  --loader IN.efi           the built loader (not packed, not signed)\n"
    "  -o, --output OUT.efi      the packed image ('-': standard output); nothing is\n"
    "                            written when packing fails, and an old OUT.efi stays\n"
    "  --cmdline TEXT            the loader's own command line (default: empty)\n"
    "  --first-module-offset N   place the first module file N bytes from the load\n"
    "                            address (a multiple of 4096 behind the module table), so\n"
    "                            the layout does not move when the loader grows\n"
    "  --kernel FILE[=ARGS]      the kernel (type 1); exactly one\n"
    "  --pager0 FILE[=ARGS]      a root pager (type 2)\n"
    "  --roottask FILE[=ARGS]    a root task (type 3)\n"
    "  --module FILE[=ARGS]      any other module (type 0)\n"
    "  --allow-too-many-modules  for tests of the loader's own limit only: pack up to 256\n"
    "                            modules, although the loader stops at more than 128\n"
    "  --drop-signature          pack a signed loader, removing its signature (packing\n"
    "                            would break it anyway); sign the packed image instead\n"
    "  --sign-key KEY            sign the packed image with this PEM key (unencrypted)\n"
    "  --sign-cert CERT          and this PEM certificate, through sbsign\n"
    "  --depfile FILE            write a make-style dependency file: OUT.efi depends on\n"
    "                            the loader, every module file, the key and certificate\n"
    "                            (written before the image takes its place)\n"
    "  --require-bootable        refuse the image (no file written) unless every product\n"
    "                            of the check boots it\n"
    "  --allow-unbootable        exit with 0 although a product cannot boot the image,\n"
    "                            and pack a kernel, root pager or root task that is no\n"
    "                            AArch64 ELF executable (for tests of the loader)\n"
    "  --no-check                do not run the check\n"
    "  --json                    print the output's name and the verdict as JSON\n"
    "  -q, --quiet               print the verdict only when a product cannot boot the\n"
    "                            image or the loader warns (for build systems)\n"
    "\n"
    "These apply to the module given just before them, each at most once:\n"
    "  --name NAME               the module's name (default: the base name of FILE)\n"
    "  --args ARGS               the module's arguments; FILE is then taken whole, so a\n"
    "                            file name may hold '='\n"
    "  --type N                  the module type, 0 to 7 (default: from the role; 1 to 3\n"
    "                            only with --kernel, --pager0 and --roottask)\n"
    "  --attr KEY=VALUE          an attribute, such as nodes=0:2-3 or reloc=1; repeatable,\n"
    "                            once per key\n"
    "\n"
    "A module's command line is its name followed by ARGS. The kernel's record comes\n"
    "first, whatever the order of the options. Each module file starts at a multiple of\n"
    "4096 bytes from the load address. Refused before anything is written: two modules\n"
    "of one name, a name with whitespace, and a root pager or root task behind one of\n"
    "its type without a 'nodes' attribute (that one serves every node).\n"
    "\n"
    "After packing, the image is checked as 'bootimage check' does (see its help for the\n"
    "CHECK OPTIONS) and the verdict is printed. An image that a product cannot boot (NOT\n"
    "BOOTABLE) is written, and pack exits with 3 unless --allow-unbootable is given; a\n"
    "check that cannot decide (NO VERDICT) leaves the exit status 0.\n";

constexpr char const* List_help =
    "usage: bootimage list IMAGE.efi [--json] [--check [CHECK OPTIONS]]\n"
    "\n"
    "IMAGE.efi '-' is standard input (for check and verify too).\n"
    "Shows the loader's command line, the image attributes, whether the image is signed\n"
    "and by which certificate subject, and for every module its index, type, name, size,\n"
    "offset from the load address, command line, attributes and MD5 digest. --json\n"
    "prints the same as one JSON object. --check adds the verdict of 'bootimage check'\n"
    "and exits as it does.\n";

// parse_check_option reads these check options for pack, replace and list as well, and the help of
// those commands points here instead of repeating them.
constexpr char const* Check_help =
    "usage: bootimage check IMAGE.efi [CHECK OPTIONS] [--json | --quiet]\n"
    "\n"
    "Boots the loader that the image holds, instruction by instruction on an emulated\n"
    "board (bootsim), once per product, answering every key wait, and tells for each\n"
    "product:\n"
    "  BOOTABLE       with the kernel entry, the module area and the RAM left free\n"
    "  NOT BOOTABLE   with the step the loader was in and what it printed; also a loader\n"
    "                 built for another platform, an image larger than any RAM bank and\n"
    "                 one the firmware finds no place for\n"
    "  NO VERDICT     with why the simulator could not tell\n"
    "and every warning the loader prints, an unknown product, every finding of verify\n"
    "about the table as a whole, and every module whose bytes do not match their digest.\n"
    "\n"
    "check options (pack, replace and a checking list take them too):\n"
    "  --platform rcar3|qemu-virt\n"
    "                      the board (default: what the image's loader was built for;\n"
    "                      rcar3 with --prr)\n"
    "  --prr VALUE         an R-Car product register value, or r8a7795 or r8a7796;\n"
    "                      repeatable (default: both, 0x00004f10 and 0x00005210)\n"
    "  --load-address ADDR where the firmware loads the image (default: where the\n"
    "                      product's firmware loads it)\n"
    "  --firmware LAYOUT   where the firmware keeps its memory: bootsim's named layout or\n"
    "                      list of ranges FIRST-LAST,... (default: the product's firmware)\n"
    "  --engine emulated|host\n"
    "                      emulated (default): the image's own loader; host: the loader\n"
    "                      core bootsim was built with, faster, with a warning when the\n"
    "                      image holds another build\n"
    "  --bootsim PATH      the simulator (default: bootsim beside bootimage)\n"
    "  --map DIR           draw each product's memory map as DIR/PRODUCT.svg\n"
    "  --strict            a finding about the table, or a module whose bytes do not\n"
    "                      match their digest, makes every product NOT BOOTABLE, not\n"
    "                      only a warning (for CI)\n"
    "\n"
    "  --json              the verdicts as one JSON object\n"
    "  -q, --quiet         print the verdicts only when a product cannot boot the image\n"
    "                      or the loader warns\n"
    "\n"
    "Exit status: 0 every product boots the image, 3 a product cannot boot it, 4 no\n"
    "verdict for a product (and none cannot boot it), 1 an error, 2 a mistake in the\n"
    "command line.\n";

constexpr char const* Extract_help =
    "usage: bootimage extract IMAGE.efi (--index N | --name NAME | --loader) -o FILE\n"
    "\n"
    "  --index N     the module with this index in the table\n"
    "  --name NAME   the module of this name, which must be the only one\n"
    "  --loader      the loader the image was made from, to be packed again\n"
    "  -o, --output FILE\n"
    "                where it goes; '-' is standard output\n"
    "\n"
    "Writes the bytes of one module to FILE after checking them against both digests of\n"
    "the module table; nothing is written when they do not match or the name is not\n"
    "unique. The loader comes back as it was built, but for the header padding where pack\n"
    "put its section header, which is zero.\n";

constexpr char const* Replace_help =
    "usage: bootimage replace IMAGE.efi --module NAME=FILE... [-o OUT.efi]\n"
    "                         [--require-bootable | --allow-unbootable | --no-check]\n"
    "                         [--json | --quiet] [CHECK OPTIONS]\n"
    "\n"
    "  --module NAME=FILE        the new bytes of the module named NAME; repeatable\n"
    "  -o, --output OUT.efi      the new image (default: IMAGE.efi itself, replaced only\n"
    "                            once the new image is complete)\n"
    "  --require-bootable        as for pack\n"
    "  --allow-unbootable        as for pack\n"
    "  --no-check                as for pack\n"
    "  --json                    as for pack\n"
    "  -q, --quiet               as for pack\n"
    "\n"
    "Packs the image again from the loader it holds, with every module, command line, type\n"
    "and attribute as it was but the bytes of the modules named, and checks it as pack does\n"
    "(see 'bootimage check --help' for the CHECK OPTIONS). The modules kept are checked\n"
    "against their digests. A signature is dropped, with a warning: sign the new image.\n";

constexpr char const* Sign_help =
    "usage: bootimage sign IMAGE.efi --key KEY --cert CERT [-o OUT.efi]\n"
    "\n"
    "Signs a packed image for UEFI Secure Boot with sbsign (Debian package sbsigntool).\n"
    "Without -o the image is replaced. KEY is an unencrypted PEM private key, CERT its\n"
    "PEM certificate. One signature covers the loader and every module it carries.\n";

constexpr char const* Verify_help =
    "usage: bootimage verify IMAGE.efi\n"
    "\n"
    "Recomputes the MD5 digest of every module and compares it with both checksums of\n"
    "the module table, and checks the table as a whole: the header's and each record's\n"
    "magic, the module count against the records present, exactly one kernel, at most\n"
    "one root pager and one root task for each node, and types in range. Each finding is\n"
    "a line 'table: ...' that names the record. Exits with 0 only when all digests match\n"
    "and the table has no finding.\n";

constexpr char const* Pcr_help =
    "usage: bootimage pcr IMAGE.efi [--bank sha1|sha256|sha384|sha512|all] [--json]\n"
    "\n"
    "Predicts what PCR 8 and PCR 9 hold after the loader measured the image through the\n"
    "firmware's TPM, starting from zero, in each bank (default all four), and lists the\n"
    "events a verifier replays: PCR 8 the loader's command line and then each module's,\n"
    "PCR 9 each module's bytes, kernel, root pager and root task first.\n";

// Parsers ask this only about arguments in option position. In '--args --help' the second word is
// taken by option_value first and becomes the module's arguments.
bool is_help(std::string const& arg)
{
  return arg == "--help" || arg == "-h";
}

// Reads a whole unsigned 64-bit number. The base follows the prefix, as in C: "4096" and "0x1000"
// give the same value, while "010" is octal and gives 8.
uint64_t parse_number(std::string const& option, std::string const& text)
{
  size_t used = 0;
  uint64_t value = 0;
  try {
    value = std::stoull(text, &used, 0);
  } catch (std::exception const&) {
    // Both a text without digits and a number too large for 64 bits throw. Zero cannot equal the
    // size of a text that has characters, so the test below refuses them.
    used = 0;
  }
  // The count of characters used must reach the end, which refuses "12k" after its 2 digits. An
  // empty text would pass that comparison as 0 == 0 and needs its own test. stoull accepts a
  // leading minus and wraps the value around, so "-1" would otherwise become the largest number.
  if (text.empty() || used != text.size() || text[0] == '-')
    throw Usage_error(option + " needs a number, not '" + text + "'");
  return value;
}

// Both tables are indexed by a Role cast to int, so their order must follow the enumerators. The
// first three entries of Role_options also stand in the order of types 1 to 3, because
// set_module_type looks an option up there by type - 1.
constexpr unsigned Role_types[] = {1, 2, 3, 0};
constexpr char const* Role_options[] = {"--kernel", "--pager0", "--roottask", "--module"};

std::string base_name(std::string const& path)
{
  // A path that ends in '/' gives an empty name, which module_from refuses unless --name supplies
  // one.
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What the command line says about one module, before it becomes a Module_input.
struct Module_request {
  Role role;
  std::string argument; // FILE[=ARGS], or FILE alone when --args is given
  // Optional rather than empty strings, because a given but empty value has a meaning: --args ""
  // still makes the whole argument the file name, and a second --args is still a repetition.
  std::optional<std::string> name, args;
  std::optional<unsigned> type;
  Attributes attrs;
};

// The module's name defaults to the file's base name, so that the same inputs packed from
// different folders give the same bytes.
Module_input module_from(Module_request const& q, std::string* file)
{
  Module_input m;
  m.role = q.role;
  m.type = q.type.value_or(Role_types[static_cast<int>(q.role)]);
  m.attrs = q.attrs;
  // Only the first '=' splits: "app=-x=1" gives the file "app" and the arguments "-x=1". With
  // --args the position is npos, substr takes everything, and "a=b" stays one file name.
  size_t eq = q.args ? std::string::npos : q.argument.find('=');
  *file = q.argument.substr(0, eq);
  if (file->empty())
    throw Usage_error("a module needs a file name");
  std::string args = q.args ? *q.args : eq == std::string::npos ? "" : q.argument.substr(eq + 1);
  m.name = q.name.value_or(base_name(*file));
  // Reached with --name "" or with a path that ends in '/'. The name must not be empty because the
  // command line built next begins with it.
  if (m.name.empty())
    throw Usage_error("the module from '" + *file + "' needs a name; give it with --name");
  m.cmdline = args.empty() ? m.name : m.name + " " + args;
  return m;
}

// Tells whether a module is open to all nodes: no 'nodes' attribute, or one with an empty value,
// sets no limit.
bool admits_every_node(Module_input const& m)
{
  for (auto const& [key, value] : m.attrs)
    if (key == "nodes" && !value.empty())
      return false;
  return true;
}

char const* role_text(unsigned type)
{
  // Anything but 2 reads as a root task, so this suits only types 2 and 3, the two that
  // check_module_set passes.
  return type == 2 ? "root pager" : "root task";
}

// The mistakes that pack would otherwise turn into an image that boots other than meant.
void check_module_set(std::vector<Module_input> const& modules)
{
  // Compared across all types, so a kernel and a plain module may not share a name either.
  // named_module and extract --name rely on a name picking out a single module.
  std::set<std::string> names;
  for (Module_input const& m : modules) {
    if (m.name.find_first_of(" \t\n\r\v\f") != std::string::npos)
      throw Usage_error("the module name '" + m.name +
                        "' holds whitespace; it is the first word of the module's command line");
    if (!names.insert(m.name).second)
      throw Usage_error("two modules are named '" + m.name + "'; give one of them --name");
  }
  // The loader takes the first module of a type that admits the node: one that admits
  // every node hides every later one of its type.
  for (unsigned type : {2u, 3u}) {
    // The first module of this type, in command-line order, that serves every node. Take pagers A
    // with nodes=0, B without nodes and C with nodes=1: A leaves this null, B may follow A and
    // sets it, and C is refused because B hides it.
    Module_input const* everywhere = nullptr;
    for (Module_input const& m : modules) {
      if (m.type != type)
        continue;
      // Tested before the current module can set the pointer, so a lone pager that serves every
      // node passes.
      if (everywhere)
        throw Usage_error(std::string("the ") + role_text(type) + " '" + m.name +
                          "' would never be used: '" + everywhere->name +
                          "' before it has no 'nodes' attribute and serves every node");
      if (admits_every_node(m))
        everywhere = &m;
    }
  }
}

// The value behind the option at args[i]; i moves onto it.
std::string const& option_value(std::vector<std::string> const& args, size_t& i)
{
  // Whatever follows is taken as the value, even if it looks like an option: '-o --json' names the
  // output "--json". Because i ends on the value, the caller's loop steps past it with its own
  // increment. The reference points into args, which must stay unchanged while it is used.
  if (i + 1 >= args.size())
    throw Usage_error(args[i] + " needs a value");
  return args[++i];
}

// The options of the check, shared by check, list --check and pack. Returns false for an
// option that is not one of them.
bool parse_check_option(std::vector<std::string> const& args, size_t& i, Check_options& o)
{
  // Bound to the element and not to the index, so opt still names the option in messages after
  // value() has moved i.
  std::string const& opt = args[i];
  auto value = [&]() -> std::string const& { return option_value(args, i); };
  if (opt == "--platform") {
    o.platform = value();
    if (o.platform != "rcar3" && o.platform != "qemu-virt")
      throw Usage_error("--platform must be rcar3 or qemu-virt, not '" + o.platform + "'");
  } else if (opt == "--prr") {
    std::string const& text = value();
    std::optional<uint32_t> prr = rcar3_prr_of(text);
    if (!prr)
      throw Usage_error("--prr needs a 32-bit number or a product name (r8a7795, r8a7796), not '" +
                        text + "'");
    // Values add up over repeated --prr options, whereas a second --platform or --firmware
    // replaces the first.
    o.prrs.push_back(*prr);
  } else if (opt == "--load-address") {
    o.load_address = parse_number(opt, value());
  } else if (opt == "--firmware") {
    o.firmware = value();
  } else if (opt == "--bootsim") {
    o.bootsim = value();
  } else if (opt == "--engine") {
    o.engine = value();
    if (o.engine != "emulated" && o.engine != "host")
      throw Usage_error("--engine must be emulated or host, not '" + o.engine + "'");
  } else if (opt == "--map") {
    o.map_dir = value();
  } else if (opt == "--strict") {
    o.strict = true;
  } else {
    // i has not moved here, so the caller can still treat args[i] as an option of its own or as
    // the image.
    return false;
  }
  // Repeated after each option recognised here, so the contradiction is found in either order: in
  // '--prr r8a7795 --platform qemu-virt' it is the second option that throws.
  if (o.platform == "qemu-virt" && !o.prrs.empty())
    throw Usage_error("--prr applies to the rcar3 platform only");
  return true;
}

// A layout name is judged once the options are all read: --platform may follow --firmware.
void check_firmware_option(Check_options const& o)
{
  // No --firmware leaves each product with its own default, so there is nothing to judge.
  if (o.firmware.empty())
    return;
  try {
    // Without --platform the board is not known yet, since it may come from the image itself. The
    // text then goes to check_any, and to the parser for one platform only when the platform was
    // named.
    if (o.platform.empty())
      Firmware_layout::check_any(o.firmware);
    else
      Firmware_layout::parse(o.platform, o.firmware);
  } catch (std::invalid_argument const& e) {
    // run has no handler for std::invalid_argument. As a Usage_error it ends in status 2 like
    // other mistakes in the options.
    throw Usage_error(std::string("--firmware: ") + e.what());
  }
}

// What pack and replace hand to write_image. replace fills in the input, the output, the verdict
// flags and the check options; its loader path, files, key, certificate and depfile stay empty.
struct Pack_request {
  std::string loader;
  std::string output;
  Pack_input input;
  // Runs parallel to input.modules: files[i] is the file of modules[i], and pack_inputs depends on
  // it. Whatever adds to one must add to the other.
  std::vector<std::string> files; // per module, in command-line order
  bool drop_signature = false;
  std::string sign_key, sign_cert;
  std::string depfile;
  bool require_bootable = false;
  bool allow_unbootable = false;
  bool no_check = false;
  bool json = false;
  bool quiet = false;
  Check_options check;
};

void set_module_type(Module_request& q, std::string const& option, std::string const& text)
{
  if (q.type)
    throw Usage_error("--type given twice for one module");
  uint64_t type = parse_number(option, text);
  // Compared while still 64 bits wide. Narrowed to unsigned first, 4294967297 would turn into 1
  // and pass.
  if (type > 7)
    throw Usage_error("--type must be 0 to 7, not " + std::to_string(type));
  unsigned role_type = Role_types[static_cast<int>(q.role)];
  std::string role = Role_options[static_cast<int>(q.role)];
  // An explicit type may only confirm a special role: '--kernel F --type 1' passes, '--pager0 F
  // --type 3' does not.
  if (q.role != Role::Module && type != role_type)
    throw Usage_error("--type " + std::to_string(type) + " contradicts " + role + " (type " +
                      std::to_string(role_type) + ")");
  // Types 1 to 3 must come through their own options, because check_module_roles counts kernels by
  // role. A --module of type 1 would be a second kernel that it does not see. For type 2 the
  // message names Role_options[1], which is --pager0.
  if (q.role == Role::Module && type >= 1 && type <= 3)
    throw Usage_error("--type " + std::to_string(type) + " is the type of " +
                      Role_options[type - 1] + "; give the module with that option");
  q.type = static_cast<unsigned>(type);
}

void add_module_attr(Module_request& q, std::string const& kv)
{
  // The first '=' divides key and value, so "x=a=b" gives the key "x" and the value "a=b". "=v" is
  // refused for its empty key, while "reloc=" passes with an empty value.
  size_t eq = kv.find('=');
  if (eq == std::string::npos || eq == 0)
    throw Usage_error("--attr needs KEY=VALUE, not '" + kv + "'");
  std::string key = kv.substr(0, eq), value = kv.substr(eq + 1);
  // A plain search over the list keeps the attributes in the order given, which a map sorted by
  // key would lose.
  for (auto const& existing : q.attrs)
    if (existing.first == key)
      throw Usage_error("attribute '" + key + "' given twice for one module");
  std::string item;
  if (key == "nodes" && !valid_nodes_value(value, &item))
    throw Usage_error("--attr nodes=" + value + ": the item '" + item +
                      "' is invalid; give node numbers and ranges, such as nodes=0:2-3");
  q.attrs.emplace_back(key, value);
}

// What pack and replace do with the verdict; false for an option that is none of these.
bool parse_verdict_option(std::string const& opt, Pack_request& r)
{
  // None of these options takes a value, so the function needs neither the argument list nor the
  // index, and its callers try it before parse_check_option.
  if (opt == "--require-bootable")
    r.require_bootable = true;
  else if (opt == "--allow-unbootable")
    r.allow_unbootable = true;
  else if (opt == "--no-check")
    r.no_check = true;
  else if (opt == "--json")
    r.json = true;
  else if (opt == "--quiet" || opt == "-q")
    r.quiet = true;
  else
    return false;
  return true;
}

void check_verdict_options(Pack_request const& r)
{
  // Called once the options are all read, so the order in which they were given does not matter.
  // --no-check with --allow-unbootable is accepted: there is then no verdict, but the flag still
  // reaches pack_into.
  if (r.require_bootable && r.no_check)
    throw Usage_error("--require-bootable needs the check that --no-check leaves out");
  if (r.require_bootable && r.allow_unbootable)
    throw Usage_error("--require-bootable and --allow-unbootable contradict each other");
  if (r.json && r.quiet)
    throw Usage_error("--json and --quiet exclude each other");
}

// Exactly one kernel, and no more modules than the loader boots.
void check_module_roles(std::vector<Module_request> const& modules, bool allow_too_many)
{
  // Holds the arguments and not just a count, so that the message can name the first two kernels.
  std::vector<std::string> kernels;
  for (Module_request const& q : modules)
    if (q.role == Role::Kernel)
      kernels.push_back(q.argument);
  if (kernels.empty())
    throw Usage_error("pack needs --kernel FILE: an image holds exactly one kernel");
  if (kernels.size() > 1)
    throw Usage_error("--kernel given twice ('" + kernels[0] + "' and '" + kernels[1] +
                      "'): an image holds exactly one kernel; give the others with --module");
  // --allow-too-many-modules raises the limit to Max_modules; it does not remove it.
  unsigned most = allow_too_many ? Max_modules : Loader_max_modules;
  if (modules.size() > most)
    throw Usage_error("too many modules: " + std::to_string(modules.size()) + "; " +
                      (allow_too_many
                           ? "the loader's module sorter holds at most " + std::to_string(most)
                           : "the loader boots at most " + std::to_string(most) +
                                 " (--allow-too-many-modules packs up to " +
                                 std::to_string(Max_modules) + " for tests of that limit)"));
}

Pack_request parse_pack(std::vector<std::string> const& args)
{
  Pack_request r;
  // Requests are kept until the loop ends, because --name, --args, --type and --attr come after
  // the module they change. Only then does module_from see a complete request.
  std::vector<Module_request> modules;
  // A flag of its own, because an empty --cmdline is a valid value and an empty string could not
  // show that the option was given.
  bool have_cmdline = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string const& opt = args[i];
    auto value = [&]() -> std::string const& { return option_value(args, i); };
    // For options whose value must not be empty in the end: an empty field stands for "not given
    // yet". The repetition is reported before the value is looked for.
    auto once = [&](std::string& field) {
      if (!field.empty())
        throw Usage_error(opt + " given twice");
      field = value();
    };
    // Module options belong to the module most recently named, the last in the list. Before the
    // first module there is nothing to apply them to.
    auto current = [&]() -> Module_request& {
      if (modules.empty())
        throw Usage_error(opt + " must follow the module it applies to");
      return modules.back();
    };
    // Takes a pointer to member so that --name and --args share one path. current() runs first, so
    // an option ahead of every module gets that message even when its value is missing too.
    auto once_for_module = [&](std::optional<std::string> Module_request::*field) {
      std::optional<std::string>& f = current().*field;
      if (f)
        throw Usage_error(opt + " given twice for one module");
      f = value();
    };
    if (is_help(opt)) {
      throw Help_wanted();
    } else if (opt == "--loader") {
      once(r.loader);
    } else if (opt == "-o" || opt == "--output") {
      if (!r.output.empty())
        throw Usage_error("-o given twice");
      r.output = value();
    } else if (opt == "--cmdline") {
      if (have_cmdline)
        throw Usage_error("--cmdline given twice");
      have_cmdline = true;
      r.input.loader_cmdline = value();
    } else if (opt == "--first-module-offset") {
      if (r.input.first_module_offset)
        throw Usage_error("--first-module-offset given twice");
      r.input.first_module_offset = parse_number(opt, value());
    } else if (opt == "--kernel" || opt == "--pager0" || opt == "--roottask" || opt == "--module") {
      Role role = opt == "--kernel"     ? Role::Kernel
                  : opt == "--pager0"   ? Role::Pager0
                  : opt == "--roottask" ? Role::Roottask
                                        : Role::Module;
      // The braces follow the field order of Module_request: role, argument, name, args, type,
      // attrs. A field added or moved there must be matched here.
      modules.push_back({role, value(), {}, {}, {}, {}});
    } else if (opt == "--name") {
      once_for_module(&Module_request::name);
    } else if (opt == "--args") {
      once_for_module(&Module_request::args);
    } else if (opt == "--type") {
      Module_request& q = current();
      set_module_type(q, opt, value());
    } else if (opt == "--attr") {
      Module_request& q = current();
      add_module_attr(q, value());
    } else if (opt == "--allow-too-many-modules") {
      r.input.allow_too_many_modules = true;
    } else if (opt == "--drop-signature") {
      r.drop_signature = true;
    } else if (opt == "--sign-key") {
      once(r.sign_key);
    } else if (opt == "--sign-cert") {
      once(r.sign_cert);
    } else if (opt == "--depfile") {
      once(r.depfile);
    } else if (!parse_verdict_option(opt, r) && !parse_check_option(args, i, r.check)) {
      // pack takes no positional argument, so a bare file name ends here as well.
      throw Usage_error("unknown option '" + opt + "' for pack");
    }
  }
  if (r.loader.empty())
    throw Usage_error("pack needs --loader");
  if (r.output.empty())
    throw Usage_error("pack needs -o");
  // True when exactly one of the two is given. Later code can therefore test sign_key alone and
  // count on the certificate.
  if (r.sign_key.empty() != r.sign_cert.empty())
    throw Usage_error("--sign-key and --sign-cert go together");
  check_verdict_options(r);
  if (!r.depfile.empty() && r.depfile == r.output)
    throw Usage_error("--depfile and -o name the same file '" + r.output + "'");
  if (r.input.first_module_offset && *r.input.first_module_offset % 4096)
    throw Usage_error("--first-module-offset must be a multiple of 4096, not " +
                      std::to_string(*r.input.first_module_offset));
  check_firmware_option(r.check);
  check_module_roles(modules, r.input.allow_too_many_modules);
  for (Module_request const& q : modules) {
    // The slot is made first so that module_from can write the file name into it. The pointer is
    // used only during that call, so it does not matter that the vector may move its strings in
    // the next round.
    r.files.emplace_back();
    r.input.modules.push_back(module_from(q, &r.files.back()));
  }
  // Has to wait for module_from, since a name taken from a file's path does not exist before.
  // '--module a/x --module b/x' gives two modules named "x" and is refused here.
  check_module_set(r.input.modules);
  return r;
}

// Make's quoting of a file name in a rule.
std::string make_quoted(std::string const& path)
{
  std::string out;
  for (char c : path) {
    if (c == ' ' || c == '#' || c == '\\')
      out += '\\';
    if (c == '$')
      out += '$';
    out += c;
  }
  return out;
}

std::string depfile_rule(Pack_request const& r)
{
  std::vector<std::string> inputs = {r.loader};
  inputs.insert(inputs.end(), r.files.begin(), r.files.end());
  if (!r.sign_key.empty())
    inputs.insert(inputs.end(), {r.sign_key, r.sign_cert});
  // Drops repeated inputs and keeps first-seen order. One file packed as two modules under
  // different names appears once in the rule.
  std::set<std::string> seen;
  std::string rule = make_quoted(r.output) + ":";
  for (std::string const& f : inputs)
    if (seen.insert(f).second)
      rule += " \\\n  " + make_quoted(f);
  return rule + "\n";
}

// Pairs each input path with a description. pack_command hands the list to Output_file along with
// the output's own path.
std::vector<Named_input> pack_inputs(Pack_request const& r)
{
  std::vector<Named_input> inputs = {{"the loader", r.loader}};
  for (size_t i = 0; i < r.files.size(); ++i)
    inputs.push_back({"module '" + r.input.modules[i].name + "'", r.files[i]});
  if (!r.sign_key.empty())
    inputs.insert(inputs.end(), {{"the key", r.sign_key}, {"the certificate", r.sign_cert}});
  return inputs;
}

// The helper programs see the staging file; the user hears of the output.
std::string as_output(std::string text, Output_file const& image)
{
  std::string const& staged = image.staged_path();
  // The search resumes behind the text just inserted. If the output's path contained the staged
  // path, starting again at the same place would find it anew and never end.
  for (size_t at = 0; (at = text.find(staged, at)) != std::string::npos; at += image.path().size())
    text.replace(at, staged.size(), image.path());
  return text;
}

void name_the_output(std::vector<Verdict>& verdicts, Output_file const& image)
{
  for (Verdict& v : verdicts) {
    v.problem = as_output(v.problem, image);
    for (std::string& line : v.message)
      line = as_output(line, image);
  }
}

std::vector<Module_source> file_sources(std::vector<std::string> const& files)
{
  // An entry with a file and a null image stands for bytes from that file. replace_command fills
  // the other form, with an image pointer and the listed module, for the modules it keeps.
  std::vector<Module_source> sources;
  for (std::string const& f : files)
    sources.push_back({f, nullptr, {}});
  return sources;
}

// Packs, checks, signs and publishes the image, as pack and replace do.
int write_image(Pack_request& r, std::vector<Module_source> const& sources, Output_file& image,
                std::optional<Output_file>& depfile, std::ostream& out, std::ostream& err)
{
  // The image itself may go to standard output; the verdict then goes with the messages.
  std::ostream& report = image.is_stdout() ? err : out;
  // Writes to the staging file only. Until image.publish() below, the check and the signing work
  // on staged_path().
  pack_into(r.input, sources, image, r.allow_unbootable);
  std::vector<Verdict> verdicts;
  // Tells the JSON output whether the check ran to its end. It stays false with --no-check and
  // when check_image threw, the two cases in which verdicts is empty for lack of a check.
  bool checked = false;
  try {
    if (!r.no_check) {
      try {
        // The verdict concerns the image before signing, since sign_image runs later on the same
        // staged file.
        verdicts = check_image(image.staged_path(), r.check);
        checked = true;
      } catch (Error const& e) {
        // A check that cannot run is only a note on the error stream, and the image is still
        // written. --require-bootable needs a real verdict, so there the error goes on to the
        // outer handler and nothing is published.
        if (r.require_bootable)
          throw;
        err << "bootimage: the image was not checked: " << as_output(e.what(), image) << "\n";
      }
      name_the_output(verdicts, image);
      if (!r.json && (!r.quiet || worth_showing(verdicts)))
        print_verdicts(verdicts, report);
      // Leaves before either publish call, so neither the image nor the dependency file takes its
      // place. The JSON passes false where the successful path passes true. A product without a
      // verdict may refuse the image here too, as the option asks for every product to boot it.
      if (r.require_bootable && !all_bootable(verdicts)) {
        if (r.json)
          print_pack_json(r.output, false, checked, verdicts, report);
        err << "bootimage: refused: not every product boots the image; nothing written\n";
        return 1;
      }
    }
    // Input and output are the same staged file, so the signed image replaces the unsigned one
    // before anything is published.
    if (!r.sign_key.empty())
      sign_image(image.staged_path(), image.staged_path(), r.sign_key, r.sign_cert);
  } catch (Error const& e) {
    throw Error(as_output(e.what(), image));
  }
  // The rule first: should publishing it fail, no new image looks up to date.
  if (depfile) {
    std::string rule = depfile_rule(r);
    depfile->write(rule.data(), rule.size());
    depfile->publish();
  }
  report.flush();
  image.publish();
  if (r.json)
    print_pack_json(r.output, true, checked, verdicts, report);
  // The image is already in place at this point, so the status only informs the caller.
  // Some_product_undecided is not passed on: pack returns 0 for it, unlike the check command,
  // which returns 4.
  if (check_status(verdicts) == Some_product_cannot && !r.allow_unbootable) {
    err << "bootimage: " << r.output
        << " is written, but a product cannot boot it (--allow-unbootable accepts that)\n";
    return Some_product_cannot;
  }
  return 0;
}

int pack_command(std::vector<std::string> const& args, std::ostream& out, std::ostream& err)
{
  Pack_request r = parse_pack(args);
  std::vector<Named_input> inputs = pack_inputs(r);
  // Built before the loader is read, so an output that Output_file rejects ends the command before
  // any packing.
  Output_file image("the image", r.output, inputs);
  std::optional<Output_file> depfile;
  if (!r.depfile.empty()) {
    // Joins the list only after the image's own Output_file has been built from it; otherwise the
    // image would stand among its own inputs. The dependency file is thereby told of the image
    // too.
    inputs.push_back({"the image", r.output});
    depfile.emplace("the dependency file", r.depfile, inputs);
  }
  // Done ahead of reading and packing, so that an unusable key does not show up only at the
  // signing step, after all the work.
  if (!r.sign_key.empty())
    refuse_encrypted_key(r.sign_key);
  r.input.loader = read_file(r.loader);
  r.input.loader_path = r.loader;
  // Must come before write_image, because the signature covers the loader's bytes and would not
  // survive the modules packed in behind them.
  if (r.drop_signature)
    r.input.loader = drop_signature(r.input.loader);
  return write_image(r, file_sources(r.files), image, depfile, out, err);
}

// Reads what a command's own loop left over: one image, perhaps --json, perhaps a request for
// help. A caller that passes a null json does not know --json, which is then an unknown option.
// Mistakes in the options the caller took itself are thrown before a --help among the rest is
// seen.
std::string image_argument(std::vector<std::string> const& args, std::string const& command,
                           bool* json)
{
  std::string image;
  for (std::string const& a : args) {
    if (is_help(a))
      throw Help_wanted();
    if (json && a == "--json")
      *json = true;
    else if (a.size() > 1 && a[0] == '-')
      throw Usage_error("unknown option '" + a + "' for " + command);
    else if (!image.empty())
      throw Usage_error(command + " takes one image");
    else
      image = a;
  }
  if (image.empty())
    throw Usage_error(command + " needs an image");
  return image;
}

struct Check_request {
  std::string image;
  bool json = false;
  bool quiet = false;
  bool check = false; // list: --check given
  Check_options options;
};

Check_request parse_check(std::vector<std::string> const& args, std::string const& command)
{
  Check_request r;
  // True from the start for the check command, so the test at the end can stop only a list without
  // --check.
  r.check = command == "check";
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    // Each extra option is tied to its command. 'check --check' and 'list -q' fall through to
    // rest, where image_argument reports them as unknown.
    if (command == "list" && args[i] == "--check")
      r.check = true;
    else if (command == "check" && (args[i] == "--quiet" || args[i] == "-q"))
      r.quiet = true;
    else if (!parse_check_option(args, i, r.options))
      rest.push_back(args[i]);
  }
  r.image = image_argument(rest, command, &r.json);
  check_firmware_option(r.options);
  bool chose = !r.options.prrs.empty() || r.options.load_address || !r.options.bootsim.empty() ||
               !r.options.map_dir.empty() || !r.options.firmware.empty() ||
               !r.options.platform.empty() || r.options.strict;
  if (chose && !r.check)
    throw Usage_error("the check options need --check");
  return r;
}

int list_command(std::vector<std::string> const& args, std::ostream& out)
{
  Check_request r = parse_check(args, "list");
  Loaded_image image(r.image);
  Image_contents c = read_image_table(image);
  if (c.is_signed) {
    // A signature whose subjects cannot be read does not spoil the listing: the error text is kept
    // as a note and the modules are still shown.
    try {
      c.signers = signer_subjects(image.openable_path());
    } catch (Error const& e) {
      c.signer_note = e.what();
    }
  }
  std::vector<Verdict> verdicts;
  // openable_path() gives the check a path it can open, while the output below keeps r.image, the
  // name the user typed, which may be "-".
  if (r.check)
    verdicts = check_image(image.openable_path(), r.options);
  if (r.json) {
    // The verdicts are rendered to a string first because print_json sets them inside its single
    // object. The trailing newlines would break up that object's layout, so they are cut off.
    // Without --check the string is empty.
    std::ostringstream check;
    if (r.check)
      print_verdicts_json(r.image, verdicts, check);
    std::string check_json = check.str();
    while (!check_json.empty() && check_json.back() == '\n')
      check_json.pop_back();
    print_json(c, out, check_json);
  } else {
    print_list(c, out);
    if (r.check)
      print_verdicts(verdicts, out);
  }
  return check_status(verdicts);
}

int verify_command(std::vector<std::string> const& args, std::ostream& out)
{
  // The null pointer makes --json an unknown option for verify.
  Loaded_image image(image_argument(args, "verify", nullptr));
  // Reads the table with digests recomputed, which list leaves out by calling read_image_table. A
  // finding gives status 1, the same as an Error.
  return print_verify(read_image_digested(image), out) ? 0 : 1;
}

int check_command(std::vector<std::string> const& args, std::ostream& out)
{
  Check_request r = parse_check(args, "check");
  if (r.json && r.quiet)
    throw Usage_error("--json and --quiet exclude each other");
  Loaded_image image(r.image);
  std::vector<Verdict> verdicts = check_image(image.openable_path(), r.options);
  if (r.json)
    print_verdicts_json(r.image, verdicts, out);
  else if (!r.quiet || worth_showing(verdicts))
    print_verdicts(verdicts, out);
  return check_status(verdicts);
}

// The loader the image was made from, to be packed again.
std::vector<uint8_t> loader_of(Loaded_image const& image)
{
  // The text of the inner error does not say which image it concerns, so the quoted name is put in
  // front to complete the sentence.
  try {
    return unpacked_loader(image.file_bytes(0, image.loader_file_end()));
  } catch (Error const& e) {
    throw Error("'" + image.name() + "' " + e.what());
  }
}

// The reverse of Role_types. Types outside 1 to 3 all become Role::Module, which loses the number,
// so replace_command copies the type separately: a module of type 5 keeps its 5.
Role role_of(unsigned type)
{
  return type == 1   ? Role::Kernel
         : type == 2 ? Role::Pager0
         : type == 3 ? Role::Roottask
                     : Role::Module;
}

struct Replacement {
  std::string name, file;
};

Replacement replacement_of(std::string const& value)
{
  // Here the left side is a module's name in the image, not a file as in pack. "app=a=b" means the
  // module "app" and the file "a=b"; "=f" and "app=" are refused.
  size_t eq = value.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == value.size())
    throw Usage_error("--module needs NAME=FILE, the module's name in the image and the new "
                      "file, not '" +
                      value + "'");
  return {value.substr(0, eq), value.substr(eq + 1)};
}

// The module of that name, which must be the only one.
Listed_module const& named_module(Image_contents const& c, std::string const& name,
                                  std::string const& image)
{
  // The loop does not stop at a hit, since a second module of the same name must be an error. The
  // names are gathered on the way for the message when none fits. The result refers into c, which
  // has to outlive it.
  Listed_module const* found = nullptr;
  std::string names;
  for (Listed_module const& m : c.modules) {
    names += (names.empty() ? "" : ", ") + m.name;
    if (m.name != name)
      continue;
    if (found)
      throw Error("'" + image + "' holds more than one module named '" + name +
                  "'; pack it again from its files");
    found = &m;
  }
  if (!found)
    throw Error("'" + image + "' has no module named '" + name + "'; its modules are " + names);
  return *found;
}

int replace_command(std::vector<std::string> const& args, std::ostream& out, std::ostream& err)
{
  Pack_request r;
  std::vector<Replacement> replacements;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string const& opt = args[i];
    if (is_help(opt))
      throw Help_wanted();
    else if (opt == "--module")
      replacements.push_back(replacement_of(option_value(args, i)));
    else if (opt == "-o" || opt == "--output")
      r.output = option_value(args, i);
    else if (!parse_verdict_option(opt, r) && !parse_check_option(args, i, r.check))
      rest.push_back(opt);
  }
  std::string path = image_argument(rest, "replace", nullptr);
  if (replacements.empty())
    throw Usage_error("replace needs --module NAME=FILE");
  // Two files for one module would leave the last one in effect without a word, so the repetition
  // is refused.
  std::set<std::string> named;
  for (Replacement const& m : replacements)
    if (!named.insert(m.name).second)
      throw Usage_error("--module " + m.name + " given twice");
  check_verdict_options(r);
  check_firmware_option(r.check);
  if (r.output.empty())
    r.output = path;

  // Lists the new files but not the old image, because without -o the output is that very image.
  std::vector<Named_input> inputs;
  for (Replacement const& m : replacements)
    inputs.push_back({"the new file of module '" + m.name + "'", m.file});
  Output_file image_out("the image", r.output, inputs);
  Loaded_image image(path);
  Image_contents c = read_image_table(image);
  std::vector<Module_source> sources;
  for (Listed_module const& m : c.modules) {
    Module_input in;
    in.role = role_of(m.type);
    in.type = m.type;
    in.name = m.name;
    in.cmdline = m.cmdline;
    in.attrs = m.attrs;
    r.input.modules.push_back(in);
    // At first each module takes its bytes from the old image; the next loop redirects those that
    // get a new file. The pointer requires image to live until write_image returns. Its bytes are
    // read while packing, before publishing can replace the old file.
    sources.push_back({"", &image, m});
  }
  for (Replacement const& m : replacements) {
    Listed_module const& old = named_module(c, m.name, image.name());
    // Relies on a module's index being its position in c.modules, since sources was filled in that
    // order. The record in r.input.modules stays as it is, so the new bytes keep the old name,
    // type, command line and attributes.
    sources[old.index] = {m.file, nullptr, {}};
  }
  r.input.loader = loader_of(image);
  r.input.loader_path = path;
  r.input.loader_cmdline = c.loader_cmdline;
  // An image already above the loader's limit was packed with that permission, so it can be packed
  // again with the same number of modules.
  r.input.allow_too_many_modules = c.modules.size() > Loader_max_modules;
  // The modules stay where they were when they still fit there.
  if (!c.modules.empty())
    r.input.first_module_offset = c.modules.front().offset;
  // The table's order need not be the order in the file, so the smallest offset is the start.
  // Offsets 0x9000, 0x5000 and 0x7000 begin with 0x9000 and end with 0x5000. With no modules the
  // optional stays empty, and the loop body that dereferences it does not run.
  for (Listed_module const& m : c.modules)
    r.input.first_module_offset = std::min(*r.input.first_module_offset, m.offset);
  // replace accepts no key options, so write_image cannot sign here and the user is told which
  // command does.
  if (c.is_signed)
    err << "bootimage: warning: '" << path
        << "' is signed, and the new image carries no signature: sign it with 'bootimage sign "
        << r.output << " --key KEY --cert CERT'\n";
  // write_image takes a reference to an optional; an empty one means that no dependency file is
  // written.
  std::optional<Output_file> no_depfile;
  return write_image(r, sources, image_out, no_depfile, out, err);
}

int extract_command(std::vector<std::string> const& args)
{
  std::string output, name;
  std::optional<uint64_t> index;
  bool loader = false;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string const& opt = args[i];
    auto value = [&]() -> std::string const& { return option_value(args, i); };
    if (opt == "-o" || opt == "--output")
      output = value();
    else if (opt == "--index")
      index = parse_number(opt, value());
    else if (opt == "--name")
      name = value();
    else if (opt == "--loader")
      loader = true;
    else
      rest.push_back(opt);
  }
  std::string path = image_argument(rest, "extract", nullptr);
  if (output.empty())
    throw Usage_error("extract needs -o");
  // Exactly one selector must be given. The index is an optional, so --index 0 counts, while an
  // empty --name counts as absent.
  if (int(index.has_value()) + int(!name.empty()) + int(loader) != 1)
    throw Usage_error("extract needs one of --index, --name and --loader");

  Output_file file(loader ? "the loader" : "the module", output, {{"the image", path}});
  Loaded_image image(path);
  // The loader is rebuilt from the front of the file, without reading the module table.
  if (loader) {
    std::vector<uint8_t> bytes = loader_of(image);
    file.write(bytes.data(), bytes.size());
    file.publish();
    return 0;
  }
  Image_contents c = read_image_table(image);
  Listed_module const* chosen = nullptr;
  for (Listed_module const& m : c.modules) {
    if (index ? m.index != *index : m.name != name)
      continue;
    // The loop continues after a match for this test: a name that fits twice is an error rather
    // than a silent choice of the first.
    if (chosen)
      throw Error("more than one module is named '" + name + "'; choose one with --index");
    chosen = &m;
  }
  if (!chosen)
    throw Error(index ? "the image has no module " + std::to_string(*index)
                      : "the image has no module named '" + name + "'");
  // A digest that does not match throws here, before publish, so the output file does not take its
  // place.
  write_verified_module(image, *chosen, file);
  file.publish();
  return 0;
}

int sign_command(std::vector<std::string> const& args)
{
  std::string key, cert, output;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string const& opt = args[i];
    auto value = [&]() -> std::string const& { return option_value(args, i); };
    if (opt == "--key")
      key = value();
    else if (opt == "--cert")
      cert = value();
    else if (opt == "-o" || opt == "--output")
      output = value();
    else
      rest.push_back(opt);
  }
  std::string image = image_argument(rest, "sign", nullptr);
  if (key.empty() || cert.empty())
    throw Usage_error("sign needs --key and --cert");
  // Without -o the input path is also the output path, so the image is signed in place, as
  // write_image does with its staged file.
  sign_image(image, output.empty() ? image : output, key, cert);
  return 0;
}

int pcr_command(std::vector<std::string> const& args, std::ostream& out)
{
  std::string bank = "all";
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    // Only --bank is taken here. --json, --help and the image go on to image_argument.
    if (args[i] != "--bank") {
      rest.push_back(args[i]);
      continue;
    }
    bank = option_value(args, i);
    // A result of zero marks an unknown name, so a valid bank must map to a nonzero value. Testing
    // inside the loop reports a wrong bank even when the image is missing as well.
    if (!pcr_bank_bits(bank))
      throw Usage_error("--bank takes sha1, sha256, sha384, sha512 or all, not '" + bank + "'");
  }
  bool json = false;
  std::string path = image_argument(rest, "pcr", &json);
  Loaded_image image(path);
  Pcr_log log = predict_measurements(image, read_image_table(image), pcr_bank_bits(bank));
  print_measurements(log, path, json, out);
  return 0;
}

struct Command {
  char const* name;
  char const* help;
};

// The table serves the name lookup and the help in run, while run_command chooses the function by
// comparing names again. A new command needs an entry here and a branch there.
constexpr Command Commands[] = {{"pack", Pack_help},       {"list", List_help},
                                {"verify", Verify_help},   {"check", Check_help},
                                {"extract", Extract_help}, {"replace", Replace_help},
                                {"sign", Sign_help},       {"pcr", Pcr_help}};

int run_command(std::string const& command, std::vector<std::string> const& rest, std::ostream& out,
                std::ostream& err)
{
  if (command == "pack")
    return pack_command(rest, out, err);
  if (command == "list")
    return list_command(rest, out);
  if (command == "verify")
    return verify_command(rest, out);
  if (command == "check")
    return check_command(rest, out);
  if (command == "extract")
    return extract_command(rest);
  if (command == "pcr")
    return pcr_command(rest, out);
  if (command == "replace")
    return replace_command(rest, out, err);
  // The only command left once the names above have been ruled out. An entry in Commands without a
  // branch of its own would end up here and run sign.
  return sign_command(rest);
}

} // namespace

int run(std::vector<std::string> const& args, std::ostream& out, std::ostream& err)
{
  // Help that was asked for goes to standard output with status 0. A call without arguments prints
  // the same text to the error stream and returns 2, so that a script notices the mistake.
  if (args.empty() || is_help(args[0]) || args[0] == "help") {
    (args.empty() ? err : out) << Main_help;
    return args.empty() ? 2 : 0;
  }
  if (args[0] == "--version") {
    out << "bootimage " << Tool_version << "\n";
    return 0;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  Command const* command = nullptr;
  for (Command const& c : Commands)
    if (args[0] == c.name)
      command = &c;
  // The unknown command is thrown inside the try so that it shares the Usage_error handler.
  // command is then null, and the hint becomes 'bootimage --help' instead of, for example,
  // 'bootimage pack --help'.
  try {
    if (!command)
      throw Usage_error("unknown command '" + args[0] + "'");
    return run_command(command->name, rest, out, err);
  } catch (Help_wanted const&) {
    // Help_wanted is thrown only below run_command, which runs after command was found to be set,
    // so the pointer is not null here.
    out << command->help;
    return 0;
  } catch (Usage_error const& e) {
    err << "bootimage: " << e.what() << "\n(see 'bootimage "
        << (command ? std::string(command->name) + " " : "") << "--help')\n";
    return 2;
  } catch (Error const& e) {
    err << "bootimage: " << e.what() << "\n";
    return 1;
  }
}

} // namespace Bootimage
