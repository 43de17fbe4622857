#include <ostream>

#include "bootimage.h"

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
    "  list     show the loader command line and every module of a packed image\n"
    "  verify   recompute every module's MD5 digest and compare it with the table\n"
    "\n"
    "'bootimage COMMAND --help' describes a command.\n";

constexpr char const* Pack_help =
    "usage: bootimage pack --loader IN.efi -o OUT.efi [--cmdline TEXT]\n"
    "                      [--first-module-offset N] --kernel FILE[=ARGS]\n"
    "                      [--pager0 FILE[=ARGS]] [--roottask FILE[=ARGS]]\n"
    "                      [--module FILE[=ARGS]]...\n"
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
    "\n"
    "These apply to the module given just before them:\n"
    "  --name NAME               the module's name (default: FILE as given)\n"
    "  --type N                  the module type, 0 to 7 (default: from the role)\n"
    "  --attr KEY=VALUE          an attribute, such as nodes=0:2-3 or reloc=1; repeatable\n"
    "\n"
    "A module's command line is its name followed by ARGS. The kernel's record comes\n"
    "first, whatever the order of the options. Each module file starts at a multiple of\n"
    "4096 bytes from the load address.\n";

constexpr char const* List_help = "usage: bootimage list IMAGE.efi [--json]\n"
                                  "\n"
                                  "Shows the loader's command line, the image attributes "
                                  "and, for every module,\n"
                                  "its index, type, name, size, offset from the load "
                                  "address, command line,\n"
                                  "attributes and MD5 digest. --json prints the same as "
                                  "one JSON object.\n";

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

struct Pack_request {
  std::string loader;
  std::string output;
  Pack_input input;
  std::vector<std::string> files; // per module, in command-line order
  std::vector<std::string> args;  // per module
};

Pack_request parse_pack(std::vector<std::string> const& args)
{
  Pack_request r;
  bool have_cmdline = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string const& opt = args[i];
    auto value = [&]() -> std::string const& {
      if (i + 1 >= args.size())
        throw Usage_error(opt + " needs a value");
      return args[++i];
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
      if (!r.loader.empty())
        throw Usage_error("--loader given twice");
      r.loader = value();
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
    } else {
      throw Usage_error("unknown option '" + opt + "' for pack");
    }
  }
  if (r.loader.empty())
    throw Usage_error("pack needs --loader");
  if (r.output.empty())
    throw Usage_error("pack needs -o");
  return r;
}

int pack_command(std::vector<std::string> const& args, std::ostream& out)
{
  if (wants_help(args)) {
    out << Pack_help;
    return 0;
  }
  Pack_request r = parse_pack(args);
  r.input.loader = read_file(r.loader);
  for (size_t i = 0; i < r.input.modules.size(); ++i) {
    Module_input& m = r.input.modules[i];
    m.data = read_file(r.files[i]);
    m.cmdline = r.args[i].empty() ? m.name : m.name + " " + r.args[i];
  }
  write_file_atomically(r.output, pack(r.input));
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

int list_command(std::vector<std::string> const& args, std::ostream& out)
{
  if (wants_help(args)) {
    out << List_help;
    return 0;
  }
  bool json = false;
  Image_contents c = read_image(read_file(image_argument(args, "list", &json)));
  if (json)
    print_json(c, out);
  else
    print_list(c, out);
  return 0;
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
      return pack_command(rest, out);
    if (args[0] == "list")
      return list_command(rest, out);
    if (args[0] == "verify")
      return verify_command(rest, out);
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
