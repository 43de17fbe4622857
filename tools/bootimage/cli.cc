#include <stdio.h>
#include <unistd.h>

#include <ostream>
#include <set>
#include <sstream>

#include "bootimage.h"
#include "check.h"
#include "json_output.h"

namespace Bootimage
{

namespace
{

// A mistake in how the tool was called, as opposed to an input it refuses.
struct Usage_error : Error {
  using Error::Error;
};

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
    "  extract  write one module's bytes to a file, checked against its digest\n"
    "  sign     sign a packed image for UEFI Secure Boot (with sbsign)\n"
    "\n"
    "'bootimage COMMAND --help' describes a command.\n";

constexpr char const* Pack_help =
    "usage: bootimage pack --loader IN.efi -o OUT.efi [--cmdline TEXT]\n"
    "                      [--first-module-offset N] --kernel FILE[=ARGS]\n"
    "                      [--pager0 FILE[=ARGS]] [--roottask FILE[=ARGS]]\n"
    "                      [--module FILE[=ARGS]]... [--drop-signature]\n"
    "                      [--allow-too-many-modules]\n"
    "                      [--sign-key KEY --sign-cert CERT] [--depfile FILE]\n"
    "                      [--require-bootable | --no-check] [--json | --quiet]\n"
    "                      [CHECK OPTIONS]\n"
    "\n"
    "  --loader IN.efi           the built loader (not packed, not signed)\n"
    "  -o, --output OUT.efi      the packed image; nothing is written when packing fails\n"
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
    "  --require-bootable        refuse the image (no file written) unless every product\n"
    "                            of the check boots it\n"
    "  --no-check                do not run the check\n"
    "  --json                    print the output's name and the verdict as JSON\n"
    "  -q, --quiet               print the verdict only when a product cannot boot the\n"
    "                            image or the loader warns (for build systems)\n"
    "\n"
    "These apply to the module given just before them:\n"
    "  --name NAME               the module's name (default: FILE as given)\n"
    "  --type N                  the module type, 0 to 7 (default: from the role)\n"
    "  --attr KEY=VALUE          an attribute, such as nodes=0:2-3 or reloc=1; repeatable\n"
    "\n"
    "A module's command line is its name followed by ARGS. The kernel's record comes\n"
    "first, whatever the order of the options. Each module file starts at a multiple of\n"
    "4096 bytes from the load address.\n"
    "\n"
    "After packing, the image is checked as 'bootimage check' does (see its help for the\n"
    "CHECK OPTIONS) and the verdict is printed; only --require-bootable makes an image\n"
    "that does not boot an error.\n";

constexpr char const* List_help =
    "usage: bootimage list IMAGE.efi [--json] [--check [CHECK OPTIONS]]\n"
    "\n"
    "Shows the loader's command line, the image attributes, whether the image is signed\n"
    "and by which certificate subject, and for every module its index, type, name, size,\n"
    "offset from the load address, command line, attributes and MD5 digest. --json\n"
    "prints the same as one JSON object. --check adds the verdict of 'bootimage check'\n"
    "and exits with 0 only when every product boots the image.\n";

constexpr char const* Check_help =
    "usage: bootimage check IMAGE.efi [--platform rcar3|qemu-virt] [--prr VALUE]...\n"
    "                       [--load-address ADDR] [--firmware LAYOUT] [--bootsim PATH]\n"
    "                       [--map DIR] [--json | --quiet]\n"
    "\n"
    "Boots the image with the loader's own code on the host (bootsim), once per product,\n"
    "answering every key wait, and tells for each product:\n"
    "  BOOTABLE       with the kernel entry, the module area and the RAM left free\n"
    "  NOT BOOTABLE   with the step the loader was in and what it printed\n"
    "and every warning the loader prints.\n"
    "\n"
    "  --platform P        rcar3 (default) or qemu-virt\n"
    "  --prr VALUE         an R-Car product register value; repeatable (default: the\n"
    "                      r8a7795 and the r8a7796, 0x00004f10 and 0x00005210)\n"
    "  --load-address ADDR where the firmware loads the image (default: bootsim's, where\n"
    "                      the product's firmware loads it)\n"
    "  --firmware LAYOUT   where the firmware keeps its memory: bootsim's named layout or\n"
    "                      list of ranges FIRST-LAST,... (default: the product's firmware)\n"
    "  --bootsim PATH      the simulator (default: bootsim beside bootimage)\n"
    "  --map DIR           draw each product's memory map as DIR/PRODUCT.svg\n"
    "  --json              the verdicts as one JSON object\n"
    "  -q, --quiet         print the verdicts only when a product cannot boot the image\n"
    "                      or the loader warns\n"
    "\n"
    "Exits with 0 only when every product boots the image, 1 otherwise.\n";

constexpr char const* Extract_help =
    "usage: bootimage extract IMAGE.efi (--index N | --name NAME) -o FILE\n"
    "\n"
    "Writes the bytes of one module to FILE after checking them against both digests of\n"
    "the module table; nothing is written when they do not match or the name is not\n"
    "unique.\n";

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
    "the module table. Exits with 0 only when all of them match.\n";

bool wants_help(std::vector<std::string> const& args)
{
  for (std::string const& a : args)
    if (a == "--help" || a == "-h")
      return true;
  return false;
}

uint64_t parse_number(std::string const& option, std::string const& text)
{
  size_t used = 0;
  uint64_t value = 0;
  try {
    value = std::stoull(text, &used, 0);
  } catch (std::exception const&) {
    used = 0;
  }
  if (text.empty() || used != text.size() || text[0] == '-')
    throw Usage_error(option + " needs a number, not '" + text + "'");
  return value;
}

Module_input module_from(Role role, std::string const& argument)
{
  static unsigned const role_types[] = {1, 2, 3, 0};
  Module_input m;
  m.role = role;
  m.type = role_types[static_cast<int>(role)];
  size_t eq = argument.find('=');
  m.name = argument.substr(0, eq);
  if (m.name.empty())
    throw Usage_error("a module needs a file name");
  if (eq != std::string::npos)
    m.cmdline = argument.substr(eq + 1);
  return m;
}

// The value behind the option at args[i]; i moves onto it.
std::string const& option_value(std::vector<std::string> const& args, size_t& i)
{
  if (i + 1 >= args.size())
    throw Usage_error(args[i] + " needs a value");
  return args[++i];
}

// The options of the check, shared by check, list --check and pack. Returns false for an
// option that is not one of them.
bool parse_check_option(std::vector<std::string> const& args, size_t& i, Check_options& o)
{
  std::string const& opt = args[i];
  auto value = [&]() -> std::string const& { return option_value(args, i); };
  if (opt == "--platform") {
    o.platform = value();
    if (o.platform != "rcar3" && o.platform != "qemu-virt")
      throw Usage_error("--platform must be rcar3 or qemu-virt, not '" + o.platform + "'");
  } else if (opt == "--prr") {
    uint64_t prr = parse_number(opt, value());
    if (prr > 0xffffffffu)
      throw Usage_error("--prr needs a 32-bit value");
    o.prrs.push_back(static_cast<uint32_t>(prr));
  } else if (opt == "--load-address") {
    o.load_address = parse_number(opt, value());
  } else if (opt == "--firmware") {
    o.firmware = value();
  } else if (opt == "--bootsim") {
    o.bootsim = value();
  } else if (opt == "--map") {
    o.map_dir = value();
  } else {
    return false;
  }
  if (o.platform == "qemu-virt" && !o.prrs.empty())
    throw Usage_error("--prr applies to the rcar3 platform only");
  return true;
}

struct Pack_request {
  std::string loader;
  std::string output;
  Pack_input input;
  std::vector<std::string> files; // per module, in command-line order
  std::vector<std::string> args;  // per module
  bool drop_signature = false;
  std::string sign_key, sign_cert;
  std::string depfile;
  bool require_bootable = false;
  bool no_check = false;
  bool json = false;
  bool quiet = false;
  Check_options check;
};

Pack_request parse_pack(std::vector<std::string> const& args)
{
  Pack_request r;
  bool have_cmdline = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string const& opt = args[i];
    auto value = [&]() -> std::string const& { return option_value(args, i); };
    auto once = [&](std::string& field) {
      if (!field.empty())
        throw Usage_error(opt + " given twice");
      field = value();
    };
    auto current = [&]() -> Module_input& {
      if (r.input.modules.empty())
        throw Usage_error(opt + " must follow the module it applies to");
      return r.input.modules.back();
    };
    auto add = [&](Role role) {
      Module_input m = module_from(role, value());
      r.files.push_back(m.name);
      r.args.push_back(m.cmdline);
      r.input.modules.push_back(std::move(m));
    };
    if (opt == "--loader") {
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
    } else if (opt == "--kernel") {
      add(Role::Kernel);
    } else if (opt == "--pager0") {
      add(Role::Pager0);
    } else if (opt == "--roottask") {
      add(Role::Roottask);
    } else if (opt == "--module") {
      add(Role::Module);
    } else if (opt == "--name") {
      Module_input& m = current();
      m.name = value();
    } else if (opt == "--type") {
      Module_input& m = current();
      uint64_t type = parse_number(opt, value());
      if (type > 7)
        throw Usage_error("--type must be 0 to 7, not " + std::to_string(type));
      m.type = static_cast<unsigned>(type);
    } else if (opt == "--attr") {
      Module_input& m = current();
      std::string const& kv = value();
      size_t eq = kv.find('=');
      if (eq == std::string::npos || eq == 0)
        throw Usage_error("--attr needs KEY=VALUE, not '" + kv + "'");
      std::string key = kv.substr(0, eq);
      for (auto const& existing : m.attrs)
        if (existing.first == key)
          throw Usage_error("attribute '" + key + "' given twice for module '" + m.name + "'");
      m.attrs.emplace_back(key, kv.substr(eq + 1));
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
    } else if (opt == "--require-bootable") {
      r.require_bootable = true;
    } else if (opt == "--no-check") {
      r.no_check = true;
    } else if (opt == "--json") {
      r.json = true;
    } else if (opt == "--quiet" || opt == "-q") {
      r.quiet = true;
    } else if (!parse_check_option(args, i, r.check)) {
      throw Usage_error("unknown option '" + opt + "' for pack");
    }
  }
  if (r.loader.empty())
    throw Usage_error("pack needs --loader");
  if (r.output.empty())
    throw Usage_error("pack needs -o");
  if (r.sign_key.empty() != r.sign_cert.empty())
    throw Usage_error("--sign-key and --sign-cert go together");
  if (r.require_bootable && r.no_check)
    throw Usage_error("--require-bootable needs the check that --no-check leaves out");
  if (r.json && r.quiet)
    throw Usage_error("--json and --quiet exclude each other");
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

void write_depfile(Pack_request const& r)
{
  std::vector<std::string> inputs = {r.loader};
  inputs.insert(inputs.end(), r.files.begin(), r.files.end());
  if (!r.sign_key.empty())
    inputs.insert(inputs.end(), {r.sign_key, r.sign_cert});
  std::set<std::string> seen;
  std::string rule = make_quoted(r.output) + ":";
  for (std::string const& f : inputs)
    if (seen.insert(f).second)
      rule += " \\\n  " + make_quoted(f);
  rule += "\n";
  write_file_atomically(r.depfile, std::vector<uint8_t>(rule.begin(), rule.end()));
}

// The temporary file beside the output that pack checks and signs before it takes the
// output's name; removed on every way out.
class Staged_file
{
public:
  explicit Staged_file(std::string const& output)
      : _path(output + ".tmp." + std::to_string(getpid()))
  {
  }
  ~Staged_file() { remove(_path.c_str()); }
  std::string const& path() const { return _path; }

  void publish(std::string const& output)
  {
    if (rename(_path.c_str(), output.c_str()) != 0)
      throw Error("cannot write '" + output + "'");
  }

private:
  std::string _path;
};

int pack_command(std::vector<std::string> const& args, std::ostream& out, std::ostream& err)
{
  if (wants_help(args)) {
    out << Pack_help;
    return 0;
  }
  Pack_request r = parse_pack(args);
  r.input.loader = read_file(r.loader);
  if (r.drop_signature)
    r.input.loader = drop_signature(r.input.loader);
  for (size_t i = 0; i < r.input.modules.size(); ++i) {
    Module_input& m = r.input.modules[i];
    m.data = read_file(r.files[i]);
    m.cmdline = r.args[i].empty() ? m.name : m.name + " " + r.args[i];
  }
  std::vector<uint8_t> image = pack(r.input);

  Staged_file staged(r.output);
  write_file_atomically(staged.path(), image);
  std::vector<Verdict> verdicts;
  bool checked = false;
  if (!r.no_check) {
    try {
      verdicts = check_image(staged.path(), r.check);
      checked = true;
    } catch (Error const& e) {
      if (r.require_bootable)
        throw;
      err << "bootimage: the image was not checked: " << e.what() << "\n";
    }
    if (!r.json && (!r.quiet || worth_showing(verdicts)))
      print_verdicts(verdicts, out);
    if (r.require_bootable && !all_bootable(verdicts)) {
      if (r.json)
        print_pack_json(r.output, false, checked, verdicts, out);
      err << "bootimage: refused: not every product boots the image; nothing written\n";
      return 1;
    }
  }
  if (!r.sign_key.empty())
    sign_image(staged.path(), staged.path(), r.sign_key, r.sign_cert);
  staged.publish(r.output);
  if (!r.depfile.empty())
    write_depfile(r);
  if (r.json)
    print_pack_json(r.output, true, checked, verdicts, out);
  return 0;
}

std::string image_argument(std::vector<std::string> const& args, std::string const& command,
                           bool* json)
{
  std::string image;
  for (std::string const& a : args) {
    if (json && a == "--json")
      *json = true;
    else if (!a.empty() && a[0] == '-')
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
  r.check = command == "check";
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    if (command == "list" && args[i] == "--check")
      r.check = true;
    else if (command == "check" && (args[i] == "--quiet" || args[i] == "-q"))
      r.quiet = true;
    else if (!parse_check_option(args, i, r.options))
      rest.push_back(args[i]);
  }
  r.image = image_argument(rest, command, &r.json);
  bool chose = !r.options.prrs.empty() || r.options.load_address || !r.options.bootsim.empty() ||
               !r.options.firmware.empty() || !r.options.map_dir.empty() ||
               r.options.platform != "rcar3";
  if (chose && !r.check)
    throw Usage_error("the check options need --check");
  return r;
}

int list_command(std::vector<std::string> const& args, std::ostream& out)
{
  if (wants_help(args)) {
    out << List_help;
    return 0;
  }
  Check_request r = parse_check(args, "list");
  Image_contents c = read_image(read_file(r.image));
  if (c.is_signed) {
    try {
      c.signers = signer_subjects(r.image);
    } catch (Error const& e) {
      c.signer_note = e.what();
    }
  }
  std::vector<Verdict> verdicts;
  if (r.check)
    verdicts = check_image(r.image, r.options);
  if (r.json) {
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
  return !r.check || all_bootable(verdicts) ? 0 : 1;
}

int verify_command(std::vector<std::string> const& args, std::ostream& out)
{
  if (wants_help(args)) {
    out << Verify_help;
    return 0;
  }
  Image_contents c = read_image(read_file(image_argument(args, "verify", nullptr)));
  return print_verify(c, out) ? 0 : 1;
}

int check_command(std::vector<std::string> const& args, std::ostream& out)
{
  if (wants_help(args)) {
    out << Check_help;
    return 0;
  }
  Check_request r = parse_check(args, "check");
  if (r.json && r.quiet)
    throw Usage_error("--json and --quiet exclude each other");
  std::vector<Verdict> verdicts = check_image(r.image, r.options);
  if (r.json)
    print_verdicts_json(r.image, verdicts, out);
  else if (!r.quiet || worth_showing(verdicts))
    print_verdicts(verdicts, out);
  return all_bootable(verdicts) ? 0 : 1;
}

int extract_command(std::vector<std::string> const& args, std::ostream& out)
{
  if (wants_help(args)) {
    out << Extract_help;
    return 0;
  }
  std::string output, name;
  std::optional<uint64_t> index;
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
    else
      rest.push_back(opt);
  }
  std::string image = image_argument(rest, "extract", nullptr);
  if (output.empty())
    throw Usage_error("extract needs -o");
  if (index.has_value() == !name.empty())
    throw Usage_error("extract needs either --index or --name");

  std::vector<uint8_t> file = read_file(image);
  Image_contents c = read_image(file);
  Listed_module const* chosen = nullptr;
  for (Listed_module const& m : c.modules) {
    if (index ? m.index != *index : m.name != name)
      continue;
    if (chosen)
      throw Error("more than one module is named '" + name + "'; choose one with --index");
    chosen = &m;
  }
  if (!chosen)
    throw Error(index ? "the image has no module " + std::to_string(*index)
                      : "the image has no module named '" + name + "'");
  write_file_atomically(output, verified_module_bytes(file, *chosen));
  return 0;
}

int sign_command(std::vector<std::string> const& args, std::ostream& out)
{
  if (wants_help(args)) {
    out << Sign_help;
    return 0;
  }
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
  sign_image(image, output.empty() ? image : output, key, cert);
  return 0;
}

} // namespace

int run(std::vector<std::string> const& args, std::ostream& out, std::ostream& err)
{
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    (args.empty() ? err : out) << Main_help;
    return args.empty() ? 2 : 0;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  try {
    if (args[0] == "pack")
      return pack_command(rest, out, err);
    if (args[0] == "list")
      return list_command(rest, out);
    if (args[0] == "verify")
      return verify_command(rest, out);
    if (args[0] == "check")
      return check_command(rest, out);
    if (args[0] == "extract")
      return extract_command(rest, out);
    if (args[0] == "sign")
      return sign_command(rest, out);
    throw Usage_error("unknown command '" + args[0] + "'");
  } catch (Usage_error const& e) {
    err << "bootimage: " << e.what() << "\n(see 'bootimage --help')\n";
    return 2;
  } catch (Error const& e) {
    err << "bootimage: " << e.what() << "\n";
    return 1;
  }
}

} // namespace Bootimage
