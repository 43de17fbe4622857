// What the image tool writes and where: outputs of every kind, outputs that are inputs,
// interruptions, and the mistakes pack refuses before it writes anything.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "bootimage.h"
#include "env/pe_image.h"
#include "support/boot_set.h"
#include "support/fake_loader.h"

namespace fs = std::filesystem;

namespace
{

// The exit status and the two output streams of one run, kept apart so that a test can tell a
// report on standard output from a message on standard error.
struct Result {
  int status;
  std::string out, err;
};

// Runs the tool inside the test process with string streams for its output. What needs a standard
// output of its own, or is to be killed by a signal, goes through Child instead.
Result run_tool(std::vector<std::string> const& args)
{
  std::ostringstream out, err;
  int status = Bootimage::run(args, out, err);
  return {status, out.str(), err.str()};
}

// Reads to the end of the file. On a FIFO that means blocking until a writer opens it and the last
// writer closes it, which the reader threads below depend on. A file that cannot be opened reads
// as empty, so a missing output fails a comparison with the image instead of throwing.
std::string text_of(std::string const& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test a folder of its own with a loader, a kernel and one module in it, and points
// TMPDIR into that folder so that leftovers() can find staging files there too.
class Output_test : public ::testing::Test
{
public:
  void SetUp() override
  {
    // The process id and the test name keep tests that run at the same time out of each other's
    // folders.
    dir = fs::temp_directory_path() /
          ("bootimage_output_test." + std::to_string(getpid()) + "." +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that was cut short may have left a folder of this very
    // name.
    fs::remove_all(dir);
    fs::create_directories(dir / "tmp");
    setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    loader = write("loader.efi", fake_loader());
    kernel = write("kernel.elf", program_bytes(0x2345, 1));
    config = write("config.txt", pattern_bytes(0x777, 4));
  }

  void TearDown() override
  {
    // Must go before the next SetUp: temp_directory_path() there consults TMPDIR, which would
    // still name the folder removed below.
    unsetenv("TMPDIR");
    // Removing entries needs write and search permission on the folder, so the owner's bits are
    // put back first in case a test took them away.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir);
  }

  // Creates or overwrites a file under the test's folder and returns its full path. A name such as
  // "sub/target.efi" needs its folder to exist already, as a stream creates none. The stream is a
  // temporary, so the file is closed before the return.
  std::string write(std::string const& name, std::vector<uint8_t> const& bytes)
  {
    std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
  }

  // The order matters to callers. The list ends with the config module, so module options appended
  // to it apply to config.txt and not to the kernel, and MessagesNameTheOutputNotItsStagingFile
  // removes "--no-check" by its position, 5.
  std::vector<std::string> pack_to(std::string const& output)
  {
    return {"pack",       "--loader", loader, "-o",       output,
            "--no-check", "--kernel", kernel, "--module", config};
  }

  // The bytes pack writes for this boot set, as a plain new file.
  std::string reference()
  {
    std::string path = (dir / "reference.efi").string();
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot stand
    // in a function that returns a string.
    EXPECT_EQ(run_tool(pack_to(path)).status, 0);
    std::string bytes = text_of(path);
    fs::remove(path);
    return bytes;
  }

  // Staging files left anywhere the tool may create them.
  std::vector<std::string> leftovers()
  {
    std::vector<std::string> found;
    // The listing is not recursive, so each folder is named here. "sub" exists in just one test
    // and is skipped elsewhere.
    for (fs::path d : {dir, dir / "tmp", dir / "sub"})
      if (fs::is_directory(d))
        for (auto const& e : fs::directory_iterator(d))
          if (e.path().filename().string().find("bootimage") != std::string::npos)
            found.push_back(e.path().string());
    return found;
  }

  fs::path dir;
  std::string loader, kernel, config;
};

// The tool as a separate process, so that standard output and signals are its own.
struct Child {
  pid_t pid;
  int status = 0;

  // Returns in the parent right after the fork, while the tool is still running. No destructor
  // reaps the process, so the caller has to call wait().
  Child(std::vector<std::string> const& args, std::string const& stdin_path,
        std::string const& stdout_path)
  {
    pid = fork();
    if (pid == 0) {
      // Under nohup or a shell's background job the test itself may ignore these; the tool
      // keeps an ignored signal ignored, and the signal tests need it to arrive.
      for (int sig : {SIGINT, SIGTERM, SIGHUP})
        signal(sig, SIG_DFL);
      // These opens happen in the child on purpose: opening a FIFO for writing blocks until a
      // reader has it open, and here that holds up the child and not the test.
      int in = open(stdin_path.c_str(), O_RDONLY);
      int out = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in, 0);
      dup2(out, 1);
      // The pointers lead into the strings of args and the path literal, which stay in place in
      // the child's memory until execv replaces it.
      std::vector<char*> argv = {const_cast<char*>(BOOTIMAGE_PATH)};
      for (std::string const& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only if execv fails. _exit skips the exit handlers and stream buffers copied from
      // the test process, and the nonzero status makes the caller's check fail.
      _exit(127);
    }
  }

  // Returns the raw wait status. Zero means a normal exit with 0; to tell another exit code from a
  // signal, use the WIFSIGNALED family of macros.
  int wait()
  {
    waitpid(pid, &status, 0);
    return status;
  }
};

// Each case prepares an output, packs to it, and checks both the bytes and the nature of the path
// afterwards. A tool that simply renamed a new file over the path would lose the mode, the link
// or, where permitted, the device.
TEST_F(Output_test, EveryKindOfOutputGetsTheImageAndKeepsWhatItIs)
{
  std::string const image = reference();
  std::string const old = "the old contents";
  fs::create_directories(dir / "sub");
  struct Case {
    char const* what;
    std::function<std::string()> make; // returns the output to name
    std::function<void(std::string const&)> expect;
  } cases[] = {
      {"new file", [&] { return (dir / "new.efi").string(); },
       [&](std::string const& out) {
         EXPECT_EQ(text_of(out), image);
         // Just the owner's write bit is checked, since the other bits of a new file can depend on
         // the umask of whoever runs the test.
         EXPECT_EQ(fs::status(out).permissions() & fs::perms::owner_write, fs::perms::owner_write);
       }},
      {"regular file keeps its mode",
       [&] {
         std::string out = write("old.efi", std::vector<uint8_t>(old.begin(), old.end()));
         // Mode 0640 differs from the 0644 that a new file commonly gets, so an output replaced
         // without copying its mode shows up below.
         fs::permissions(out,
                         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
         return out;
       },
       [&](std::string const& out) {
         EXPECT_EQ(text_of(out), image);
         EXPECT_EQ(fs::status(out).permissions(),
                   fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
       }},
      {"symbolic link stays a link to the new image",
       [&] {
         // The target lies in another folder than the link, so a staging file may appear beside
         // either; leftovers() looks in both.
         std::string target = write("sub/target.efi", std::vector<uint8_t>(old.begin(), old.end()));
         fs::create_symlink(target, dir / "link.efi");
         return (dir / "link.efi").string();
       },
       [&](std::string const& out) {
         EXPECT_TRUE(fs::is_symlink(out));
         EXPECT_EQ(text_of((dir / "sub/target.efi").string()), image);
       }},
      {"/dev/null stays a device", [] { return std::string("/dev/null"); },
       [](std::string const& out) { EXPECT_TRUE(fs::is_character_file(out)); }},
  };
  for (Case const& c : cases) {
    std::string out = c.make();
    Result r = run_tool(pack_to(out));
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    c.expect(out);
    EXPECT_EQ(leftovers(), std::vector<std::string>()) << c.what;
  }
}

// These outputs cannot be replaced by a finished file, so the image has to arrive through the
// opened path itself.
TEST_F(Output_test, FifoAndStandardOutputAreWrittenThrough)
{
  std::string const image = reference();
  std::string fifo = (dir / "pipe").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // The reader has to run on its own thread. run_tool blocks this one when it opens the FIFO,
  // until somebody has the other end open.
  std::thread reader([&] { received = text_of(fifo); });
  Result r = run_tool(pack_to(fifo));
  // The join comes before any look at received: it returns once the tool has closed the FIFO, and
  // the string is complete and no longer shared.
  reader.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(received, image);
  EXPECT_TRUE(fs::is_fifo(fifo));

  std::string captured = (dir / "captured").string();
  Child pack(pack_to("-"), "/dev/null", captured);
  EXPECT_EQ(pack.wait(), 0);
  EXPECT_EQ(text_of(captured), image);

  // /dev/stdout on a pipe leads to no file at all.
  std::string pipe = (dir / "stdout-pipe").string();
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  std::string piped;
  std::thread pipe_reader([&] { piped = text_of(pipe); });
  // The child's open of the pipe waits for pipe_reader, and pipe_reader's text ends when the child
  // exits and its descriptors close. Waiting for the child and then joining therefore cannot hang
  // on a child that has ended after opening the pipe.
  Child to_stdout(pack_to("/dev/stdout"), "/dev/null", pipe);
  EXPECT_EQ(to_stdout.wait(), 0);
  pipe_reader.join();
  EXPECT_EQ(piped, image);

  // "-" is standard input for the commands that read an image.
  std::string packed = write("packed.efi", std::vector<uint8_t>(image.begin(), image.end()));
  std::string listed = (dir / "listed").string();
  Child verify({"verify", "-"}, packed, listed);
  EXPECT_EQ(verify.wait(), 0);
  // Modules are listed in command line order, with the kernel as number 0, and under their base
  // names, not their paths.
  EXPECT_EQ(text_of(listed), "module 0 kernel.elf: ok\nmodule 1 config.txt: ok\n");
  EXPECT_EQ(leftovers(), std::vector<std::string>());
}

// The cases share one set of files, so the contents of the old output, the loader and the kernel
// are compared after every case. Damage done by one refusal is then reported under that case's
// name.
TEST_F(Output_test, OutputsThatCannotBeWrittenAreRefusedNamingThePathAndTheReason)
{
  std::string const old = "the old contents";
  std::string existing = write("out.efi", std::vector<uint8_t>(old.begin(), old.end()));
  std::string const loader_bytes = text_of(loader), kernel_bytes = text_of(kernel);
  // nothing.efi is never created, which leaves this link without a target.
  fs::create_symlink(dir / "nothing.efi", dir / "dangling.efi");
  fs::create_symlink(loader, dir / "loader-link.efi");
  struct Case {
    char const* what;
    std::vector<std::string> extra;
    std::string output;
    // A part of the expected message, searched for in standard error. The first case spells out
    // nearly the whole sentence; the others hold the part that differs.
    std::string message;
    int status = 1; // 2: the command line names an input as output, found before reading
  } cases[] = {
      {"the loader",
       {},
       loader,
       "refused: the image '" + loader +
           "' is the loader, which writing it would destroy; name another file for the image; "
           "nothing written",
       2},
      {"a module", {}, kernel, "the image '" + kernel + "' is module 'kernel.elf', which", 2},
      {"a link to the loader",
       {},
       (dir / "loader-link.efi").string(),
       "the image '" + (dir / "loader-link.efi").string() + "' is the loader ('" + loader +
           "'), which writing it would destroy",
       2},
      {"a directory",
       {},
       dir.string(),
       "cannot write the image '" + dir.string() + "': it is a directory"},
      {"a dangling link", {}, (dir / "dangling.efi").string(), "symbolic link to nothing"},
      {"a folder that does not exist",
       {},
       (dir / "none/out.efi").string(),
       "cannot write the image '" + (dir / "none/out.efi").string() + "': cannot create a file in"},
      {"the depfile over the loader",
       {"--depfile", loader},
       existing,
       "the dependency file '" + loader + "' is the loader, which writing it would destroy",
       2},
      {"the depfile over the output", {"--depfile", existing}, existing, "name the same file", 2},
      {"a depfile that cannot be created",
       {"--depfile", (dir / "none/out.d").string()},
       existing,
       "cannot write the dependency file"},
      // The rule is published before the image: no new image behind a failed rule.
      {"a depfile on a full disk",
       {"--depfile", "/dev/full"},
       existing,
       "cannot write the dependency file '/dev/full': No space left on device"},
  };
  for (Case const& c : cases) {
    // In the depfile cases the output is a writable old file, so the dependency file is the one
    // thing wrong with the command.
    std::vector<std::string> args = pack_to(c.output);
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Result r = run_tool(args);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(text_of(existing), old) << c.what;
    EXPECT_EQ(text_of(loader), loader_bytes) << c.what;
    EXPECT_EQ(text_of(kernel), kernel_bytes) << c.what;
    EXPECT_EQ(leftovers(), std::vector<std::string>()) << c.what;
  }

  std::string module = (dir / "module.bin").string();
  ASSERT_EQ(run_tool(pack_to(module)).status, 0);
  // The same rule for extract: module 1 is config.txt, and writing it to the path of the image
  // would destroy the image it is read from.
  Result over_image = run_tool({"extract", module, "--index", "1", "-o", module});
  EXPECT_EQ(over_image.status, 2);
  EXPECT_NE(over_image.err.find("the module '" + module + "' is the image, which writing it"),
            std::string::npos)
      << over_image.err;

  // A folder nobody may create files in, root included.
  Result r = run_tool(pack_to("/proc/out.efi"));
  // The expected text stops before the reason, because the system's error for creating a file in
  // /proc is not fixed here.
  EXPECT_NE(r.err.find("cannot write the image '/proc/out.efi': cannot create a file in '/proc': "),
            std::string::npos)
      << r.err;
}

// The test holds the tool in the middle of its work by feeding one module through a FIFO that is
// never finished, waits until the staging file is visible, and then sends the signal.
TEST_F(Output_test, SignalWhileWritingLeavesTheOldOutputAndNoStagingFile)
{
  std::string const old = "the old contents";
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    std::string out = write("out.efi", std::vector<uint8_t>(old.begin(), old.end()));
    std::string fifo = (dir / "slow.bin").string();
    // The FIFO of the previous round is still there, and mkfifo fails on a path that exists.
    fs::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> args = pack_to(out);
    args.insert(args.end(), {"--module", fifo});
    Child pack(args, "/dev/null", "/dev/null");

    // The tool blocks reading the module once its staging file exists.
    int feed = -1;
    for (int i = 0; i < 500 && feed < 0; ++i) {
      // Opening a FIFO for writing with O_NONBLOCK fails while nobody reads it, so the first
      // success shows that the tool has opened the module. With 500 tries 10 ms apart, the wait
      // gives up after about five seconds.
      feed = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (feed < 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(feed, 0) << "the tool never opened the module";
    // Back to blocking mode, so that the write below waits for the tool to take the data instead
    // of stopping short when the pipe is full.
    fcntl(feed, F_SETFL, 0);
    std::vector<uint8_t> some = pattern_bytes(0x10000, 9);
    // The leading :: is needed, since the fixture's own write() hides the system call. The
    // descriptor stays open afterwards: without an end of file the tool goes on waiting for more
    // of the module.
    ASSERT_EQ(::write(feed, some.data(), some.size()), ssize_t(some.size()));
    for (int i = 0; i < 500 && leftovers().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(leftovers().size(), 1u) << "the staging file beside the output";
    kill(pack.pid, sig);
    int status = pack.wait();
    // Closed only after the tool has ended. An earlier close would give the module an end, and the
    // tool could finish the image before the signal reached it.
    close(feed);
    // The tool must die of the signal itself and not exit with a code of its own, so that a
    // calling shell or build can see that it was interrupted.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig;
    EXPECT_EQ(text_of(out), old) << sig;
    EXPECT_EQ(leftovers(), std::vector<std::string>()) << sig;
  }
}

// One faulty command line for pack, with a part of the message expected for it.
struct Mistake {
  char const* what;
  std::vector<std::string> extra; // after the kernel
  char const* message;
};

// Every case must end with status 2, a mistake in the command line, and leave no output file.
TEST_F(Output_test, PackRefusesMistakesBeforeWritingAnything)
{
  std::string pager = write("pager.elf", program_bytes(0x300, 5));
  std::string other = write("other.elf", program_bytes(0x300, 6));
  fs::create_directories(dir / "elsewhere");
  // Has the base name of config but another folder and other contents: modules are named after the
  // base name, so the two collide.
  std::string same_base = write("elsewhere/config.txt", pattern_bytes(0x20, 7));
  // In the case of the second root pager, the first has no nodes attribute and so serves every
  // node. The one behind it could never be used, even though it asks for node 1.
  Mistake const mistakes[] = {
      {"a second --name", {"--name", "a", "--name", "b"}, "--name given twice for one module"},
      {"a second --type",
       {"--module", config, "--type", "5", "--type", "6"},
       "--type given twice for one module"},
      {"a second --attr of one key",
       {"--attr", "reloc=1", "--attr", "reloc=2"},
       "attribute 'reloc' given twice"},
      {"a second --args", {"--args", "a", "--args", "b"}, "--args given twice"},
      {"two modules of one name",
       {"--module", config, "--module", other, "--name", "config.txt"},
       "two modules are named 'config.txt'"},
      {"two files of one base name",
       {"--module", config, "--module", same_base},
       "two modules are named 'config.txt'"},
      {"a blank in a name", {"--name", "my kernel"}, "'my kernel' holds whitespace"},
      {"a tab in a name", {"--module", config, "--name", "a\tb"}, "holds whitespace"},
      {"--type against --kernel", {"--type", "0"}, "--type 0 contradicts --kernel (type 1)"},
      {"--type against --pager0",
       {"--pager0", pager, "--type", "3"},
       "--type 3 contradicts --pager0 (type 2)"},
      {"--type against --roottask",
       {"--roottask", pager, "--type", "1"},
       "--type 1 contradicts --roottask (type 3)"},
      {"--module with the kernel's type",
       {"--module", config, "--type", "1"},
       "--type 1 is the type of --kernel"},
      {"a second root pager behind one for every node",
       {"--pager0", pager, "--pager0", other, "--attr", "nodes=1"},
       "the root pager 'other.elf' would never be used: 'pager.elf' before it"},
      {"a second root task behind one for every node",
       {"--roottask", pager, "--attr", "nodes=", "--roottask", other},
       "the root task 'other.elf' would never be used"},
  };
  std::string out = (dir / "out.efi").string();
  for (Mistake const& m : mistakes) {
    // Does not use pack_to, whose list ends with a module. Here the kernel comes last, so extra
    // options apply to it: "--type 0" meets the kernel and contradicts its type 1.
    std::vector<std::string> args = {"pack", "--loader",   loader,     "-o",
                                     out,    "--no-check", "--kernel", kernel};
    args.insert(args.end(), m.extra.begin(), m.extra.end());
    Result r = run_tool(args);
    EXPECT_EQ(r.status, 2) << m.what;
    EXPECT_NE(r.err.find(m.message), std::string::npos) << m.what << ": " << r.err;
    // The output did not exist before the loop, so its mere presence proves that pack wrote
    // something.
    EXPECT_FALSE(fs::exists(out)) << m.what;
  }
}

// Packs one command line full of values that look like something else, then reads the image back
// to see how they were understood.
TEST_F(Output_test, NamesArgumentsAndValuesAsTheUserMeantThem)
{
  std::string pager = write("pager.elf", program_bytes(0x300, 5));
  std::string odd = write("a=b.bin", pattern_bytes(0x40, 8));
  std::string out = (dir / "out.efi").string();
  // "-h" after --cmdline and --name is a value and not a request for help. The "=" after the
  // kernel's path starts its arguments, while the one in "a=b.bin" belongs to the name of an
  // existing file. The pager is given twice, so the second needs a name of its own, and the first
  // is limited to node 0 to leave the second a use.
  std::vector<std::string> args = {
      "pack",     "--loader",     loader,     "-o",  out,      "--no-check", "--cmdline", "-h",
      "--kernel", kernel + "=-v", "--pager0", pager, "--attr", "nodes=0",    "--pager0",  pager,
      "--name",   "-h",           "--module", odd,   "--args", "x=1 y"};
  Result r = run_tool(args);
  ASSERT_EQ(r.status, 0) << r.err;
  Bootimage::Image_contents c = Bootimage::read_image(Bootimage::read_file(out));
  EXPECT_EQ(c.loader_cmdline, "-h");
  ASSERT_EQ(c.modules.size(), 4u);
  // A module's command line begins with its name, followed by a blank and the arguments:
  // "kernel.elf" and "-v" here, "a=b.bin" and "x=1 y" for the last module.
  EXPECT_EQ(c.modules[0].cmdline, "kernel.elf -v");
  EXPECT_EQ(c.modules[1].name, "pager.elf");
  EXPECT_EQ(c.modules[2].name, "-h");
  EXPECT_EQ(c.modules[3].name, "a=b.bin");
  EXPECT_EQ(c.modules[3].cmdline, "a=b.bin x=1 y");

  // The same inputs in two build folders give the same image.
  std::vector<std::string> images;
  // The two rounds differ in nothing but the folder of the kernel and of the output, so a path
  // stored in the image would make the comparison fail.
  for (char const* folder : {"build-a", "build-b"}) {
    fs::create_directories(dir / folder);
    std::string k = write(std::string(folder) + "/kernel.elf", program_bytes(0x2345, 1));
    std::string image = (dir / folder / "boot.efi").string();
    ASSERT_EQ(
        run_tool({"pack", "--loader", loader, "-o", image, "--no-check", "--kernel", k}).status, 0);
    images.push_back(text_of(image));
  }
  EXPECT_EQ(images[0], images[1]);
}

TEST_F(Output_test, MessagesNameTheOutputNotItsStagingFile)
{
  // A simulator that names the image it was given, as a failing one may.
  std::string sim = (dir / "sim").string();
  // The stream is a temporary and closes at the end of this statement. That matters because Linux
  // may refuse to run a file that is still open for writing.
  std::ofstream(sim) << "#!/bin/sh\necho \"cannot boot $1\" >&2\nexit 1\n";
  fs::permissions(sim, fs::perms::owner_all);
  std::string out = (dir / "out.efi").string();
  std::vector<std::string> args = pack_to(out);
  // Element 5 is "--no-check". With it gone, pack runs the simulator named by --bootsim on the
  // image.
  args.erase(args.begin() + 5);
  args.insert(args.end(), {"--bootsim", sim});
  Result r = run_tool(args);
  // A simulator that fails does not make pack fail: the image is written, and what the simulator
  // said appears as a problem in the report.
  EXPECT_EQ(r.status, 0) << r.err;
  // The simulator echoes the path it was given, and the report must show the output's path in that
  // place.
  EXPECT_NE(r.out.find("problem:      cannot boot " + out + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(".bootimage-"), std::string::npos) << r.out;
}

// A mistake in bootsim's command line exits with 2 before the image is read; an image
// bootsim cannot boot with 1.
struct Bootsim_refusal {
  char const* what;
  // These follow the image on the command line, so a bare path among them counts as a second
  // image.
  std::vector<std::string> args; // behind the image
  std::string message;
  int status;
};

// Runs the real bootsim program through the shell and checks after each refusal that the image
// still has the bytes it had before.
TEST_F(Output_test, BootsimRefusesBeforeTouchingAnything)
{
  std::string image = (dir / "boot.efi").string();
  ASSERT_EQ(run_tool(pack_to(image)).status, 0);
  std::string const before = text_of(image);
  std::string err = (dir / "err").string();
  // The pointer to the help text, with the newline on each side of it, that follows a message
  // about the command line.
  std::string const help = "\n(see 'bootsim --help')\n";
  // The size in the load address case is read from the image's own header, so the expected message
  // stays right when the loader or the modules change size.
  Bootsim_refusal const refusals[] = {
      {"the report over the image",
       {"--report", image},
       "bootsim: the report '" + image + "' is the image itself" + help,
       2},
      // The first bank ends at 0x7fffffff; the image needs more than the 4 KiB left there.
      {"an image beyond the end of its bank",
       {"--load-address", "0x7ffff000"},
       "bootsim: load address 0x7ffff000 does not leave room for the image (" +
           std::to_string(Pe::read_layout(Bootimage::read_file(image)).optional.size_of_image) +
           " bytes) in RAM",
       1},
      {"a missing image",
       {"--platform", "rcar3", (dir / "none.efi").string()},
       "bootsim: one image at a time, not '" + image + "' and '" + (dir / "none.efi").string() +
           "'" + help,
       2},
      {"an exception level it has not",
       {"--el", "3"},
       "bootsim: --el must be 1 or 2, not '3'" + help,
       2},
      {"an unknown option", {"--fast"}, "bootsim: unknown option '--fast'" + help, 2},
      {"a value missing", {"--keys"}, "bootsim: --keys needs a value" + help, 2},
      {"a product it does not know",
       {"--prr", "r8a7797"},
       "bootsim: --prr needs a 32-bit number or a product name (r8a7795, r8a7796), not 'r8a7797'",
       2},
      {"a layout of no platform",
       {"--firmware", "bogus"},
       "bootsim: --firmware: no firmware layout 'bogus'; the layouts are u-boot, u-boot-uncached "
       "and outside for "
       "rcar3, edk2, u-boot, edk2-1g, u-boot-1g and outside for qemu-virt, or give inclusive page "
       "ranges FIRST-LAST,..." +
           help,
       2},
      {"a layout of another platform",
       {"--platform", "rcar3", "--firmware", "edk2"},
       "bootsim: --firmware: no firmware layout 'edk2' for platform rcar3; its layouts are u-boot, "
       "u-boot-uncached "
       "and outside",
       2},
      {"too many nodes", {"--nodes", "0"}, "bootsim: --nodes must be 1 to", 2},
  };
  for (Bootsim_refusal const& c : refusals) {
    std::string command = std::string(BOOTSIM_PATH) + " " + image;
    // Single quotes pass each argument through the shell as it stands, which holds as long as no
    // argument contains a single quote.
    for (std::string const& a : c.args)
      command += " '" + a + "'";
    // The redirection empties the error file each time, so it holds the messages of this case
    // alone.
    int status = std::system((command + " >/dev/null 2>" + err).c_str());
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.what << ": " << text_of(err);
    EXPECT_NE(text_of(err).find(c.message), std::string::npos) << c.what << ": " << text_of(err);
    EXPECT_EQ(text_of(image), before) << c.what;
  }
  // Nothing ever creates this file. Unlike the cases above, the whole of standard error is
  // compared, so an extra line would fail the test too.
  std::string none = (dir / "none.efi").string();
  int status = std::system((std::string(BOOTSIM_PATH) + " " + none + " 2>" + err).c_str());
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(text_of(err), "bootsim: " + none + ": cannot read it: No such file or directory\n");
  status = std::system((std::string(BOOTSIM_PATH) + " 2>" + err).c_str());
  // Leaving out the image is a mistake in the command line and gives 2, while an image that is
  // named but cannot be read gives 1.
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(text_of(err), "bootsim: no image to boot: give IMAGE.efi" + help);
}

} // namespace
