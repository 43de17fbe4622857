#!/usr/bin/env python3
"""Takes the path of a user from the loader's sources to the example OS project booting.

  example_test.py package BUILD SOURCE KERNEL
                                         install BUILD into a temporary prefix, build the
                                         example from there, check what it packed; build
                                         tests/install/package_forms with KERNEL
  example_test.py qemu BUILD             the same, then boot the example under QEMU
  example_test.py clone SOURCE           install from a fresh clone of SOURCE's working
                                         tree with the README's release commands, then
                                         build the example from that prefix

Every command a user types comes from the README that shows it, with the README's prefix
/opt/vq-bootstrap replaced by a temporary one.
"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

README_PREFIX = "/opt/vq-bootstrap"
EXAMPLE = "share/vq_bootstrap/examples/minimal-os"
HEADERS = ["kernel_info_page.h", "kernel_options_page.h", "module_info_block.h"]
# What each program of the boot set was packed with, as the loader hands it over.
MODULES = [
    ("kernel", 1, "kernel -kmemsize=0x400000"),
    ("pager0", 2, "pager0 verbose"),
    ("roottask", 3, "roottask start the shell"),
    ("config", 0, "config a b"),
]
# The serial lines of the example's three programs under QEMU, in this order.
QEMU_LINES = [
    "kernel: minimal-os 1.0 on qemu-virt, node 0",
    "kernel: command line: kernel -kmemsize=0x400000",
    "kernel: options flags 0x20000, kmemsize 4194304",
    "  1 0x48000000 0x7fffffff",
    "kernel: 4 modules",
    "  type 0 at 0x49108000, 43 bytes: config a b",
    "root pager: command line: pager0 verbose",
    "root pager: RAM: 896 MiB",
    "root task: command line: roottask start the shell",
    "root task: module config a b:",
    "greeting = hello from a module",
    "answer = 42",
    "kernel: switching off",
]


def fail(message, output=""):
    sys.stdout.write(output)
    print(f"FAIL: {message}")
    sys.exit(1)


def readme_commands(readme, first):
    """The lines of the README's indented command group that begins with FIRST."""
    lines = open(readme, encoding="utf-8").read().splitlines()
    for i, line in enumerate(lines):
        if line.startswith("    " + first) and (i == 0 or not lines[i - 1].startswith("    ")):
            group = []
            for following in lines[i:]:
                if not following.startswith("    "):
                    break
                group.append(following[4:])
            return "\n".join(group)
    fail(f"{readme} shows no commands beginning with '{first}'")


def run(commands, cwd, prefix, timeout=600):
    """Runs the commands as a user types them into bash; returns their output."""
    script = commands.replace(README_PREFIX, prefix)
    try:
        done = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=cwd,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, errors="replace",
                              timeout=timeout)
    except subprocess.TimeoutExpired as e:
        fail(f"timeout after {timeout} s: {script}", e.stdout or "")
    if done.returncode != 0:
        fail(f"exit status {done.returncode}: {script}", done.stdout)
    return done.stdout


def build_example(work, prefix):
    """Copies the example out of the prefix and builds it as its README says."""
    readme = os.path.join(prefix, EXAMPLE, "README.md")
    run(readme_commands(readme, "cp -r "), work, prefix)
    return os.path.join(work, "minimal-os"), readme


def install_build(work, build):
    prefix = os.path.join(work, "prefix")
    subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True,
                   stdout=subprocess.DEVNULL)
    return prefix


def check_readme_excerpt(source, example):
    """The top README's package example is text of the example that the test builds."""
    text = open(os.path.join(source, "README.md"), encoding="utf-8").read()
    excerpt = re.search(r"```cmake\n(.*?)```", text, re.S)
    if not excerpt or excerpt.group(1) not in open(os.path.join(example, "CMakeLists.txt")).read():
        fail("the README's vq_bootstrap_add_image example is not in the example's CMakeLists.txt")


def check_headers(work, prefix):
    """The installed headers are the kernel's interface and nothing else, and compile in a
    freestanding AArch64 translation unit that sees no header beyond the compiler's own."""
    folder = os.path.join(prefix, "include", "vq_bootstrap")
    if sorted(os.listdir(folder)) != HEADERS:
        fail(f"installed headers: {sorted(os.listdir(folder))}, not {HEADERS}")
    unit = os.path.join(work, "abi.cc")
    with open(unit, "w") as f:
        f.writelines(f'#include "{h}"\n' for h in HEADERS)
        f.write("static_assert(sizeof(vq_kernel_info_t) + sizeof(vq_mem_desc_t) +\n"
                "              sizeof(vq_kernel_options_t) + sizeof(vqutil_vqmod_info) +\n"
                "              sizeof(vqutil_vqmod_entry) == 760 + 16 + 192 + 48 + 32, \"\");\n")
    compiler_headers = subprocess.run(["aarch64-linux-gnu-g++", "-print-file-name=include"],
                                      check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
    compile = subprocess.run(
        ["aarch64-linux-gnu-g++", "-std=c++17", "-Wall", "-Wextra", "-Werror", "-ffreestanding",
         "-nostdinc", "-nostdinc++", "-isystem", compiler_headers, "-I", folder, "-c", unit,
         "-o", os.path.join(work, "abi.o")],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if compile.returncode != 0:
        fail("the installed headers do not compile freestanding", compile.stdout)


def check_boot_set(example, prefix):
    """bootsim boots each image on its board's emulated machine, the loader of the image
    itself, and the kernel receives every module with its name and arguments; bootimage
    check calls the board's image bootable on both products. The rcar3 commands are those
    of the example's README."""
    tools = os.path.join(prefix, "bin")
    for image, platform, options in (("boot-qemu.efi", "qemu-virt", ["--platform", "qemu-virt"]),
                                     ("boot-rcar3.efi", "rcar3", [])):
        sim = subprocess.run(
            [os.path.join(tools, "bootsim"), os.path.join("build", image), "--engine", "emulated",
             "--report", "report.json", *options], cwd=example,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
        if sim.returncode != 0:
            fail(f"bootsim {image}: exit status {sim.returncode}", sim.stdout)
        r = json.load(open(os.path.join(example, "report.json")))
        got = [(m["name"], m["type"], m["cmdline"]) for m in r["modules"]]
        if got != MODULES:
            fail(f"{image}: modules {got}, not {MODULES}")
        node = r["nodes"][0]
        if (node["platform"], node["options"]["kmemsize"]) != (platform, 0x400000):
            fail(f"{image}: platform {node['platform']}, kmemsize {node['options']['kmemsize']}")
    check = subprocess.run([os.path.join(tools, "bootimage"), "check", "build/boot-rcar3.efi"],
                           cwd=example, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True)
    verdicts = re.findall(r"^(r8a779[56]) .*: BOOTABLE$", check.stdout, re.M)
    if check.returncode != 0 or verdicts != ["r8a7795", "r8a7796"]:
        fail("bootimage check does not call boot-rcar3.efi BOOTABLE on both products",
             check.stdout)


def touch(path):
    later = time.time() + 2
    os.utime(path, (later, later))


def check_rebuilds(example):
    """An image is packed again when one of its inputs changed, and only then."""
    build = lambda: subprocess.run(["cmake", "--build", "build"], cwd=example, check=True,
                                   stdout=subprocess.PIPE, text=True).stdout
    packed = lambda output: sorted(re.findall(r"Packing .*/(boot-\w+\.efi)", output))
    both = ["boot-qemu.efi", "boot-rcar3.efi"]
    output = build()
    if packed(output) or "Linking" in output:
        fail("a build with nothing changed packed or linked again", output)
    touch(os.path.join(example, "config.txt"))
    output = build()
    if packed(output) != both or "Linking" in output:
        fail("config.txt changed: not both images packed again, and nothing else", output)
    touch(os.path.join(example, "roottask", "roottask.cc"))
    output = build()
    if packed(output) != both or "Linking CXX executable roottask.elf" not in output:
        fail("roottask.cc changed: the root task not linked and both images packed again",
             output)


def check_package_forms(work, prefix, source, kernel):
    """The forms of vq_bootstrap_add_image beyond the example's, and what the configure step
    says to the wrong ones."""
    forms = os.path.join(work, "package_forms")
    shutil.copytree(os.path.join(source, "tests", "install", "package_forms"), forms)
    subprocess.run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes",
                    "-sha256", "-days", "1", "-subj", "/CN=package forms/", "-keyout", "db.key",
                    "-out", "db.crt"], cwd=forms, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)

    def configure(form):
        build = os.path.join(work, "forms-" + form)
        done = subprocess.run(["cmake", "-S", forms, "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix,
                               "-DKERNEL=" + kernel, "-DFILE_FORM=" + form],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return build, done

    for form, message in (
            ("missing", f"vq_bootstrap_add_image: 'nowhere.elf' is no target, no file in {forms} "
                        "and no file the build generates"),
            ("bare", f"vq_bootstrap_add_image: KERNEL takes FILE and then NAME, ARGS, TYPE and "
                     f"ATTR, not '{kernel}'")):
        done = configure(form)[1]
        if done.returncode == 0 or message not in " ".join(done.stdout.split()):
            fail(f"FILE_FORM={form}: the configure step does not say: {message}", done.stdout)
    build, done = configure("good")
    if done.returncode != 0:
        fail("the package's forms do not configure", done.stdout)
    image = os.path.join(build, "images", "boot.efi")

    def packed():
        subprocess.run(["cmake", "--build", build], check=True, stdout=subprocess.DEVNULL)
        listing = subprocess.run([os.path.join(prefix, "bin", "bootimage"), "list", image, "--json"],
                                 check=True, stdout=subprocess.PIPE, text=True).stdout
        return json.loads(listing)

    got = packed()
    modules = [(m["type"], m["name"], m["cmdline"], [(a["key"], a["value"]) for a in m["attributes"]])
               for m in got["modules"]]
    wanted = [(1, "kernel.elf", "kernel.elf -wait", []),
              (5, "generated.txt", "generated.txt", [("nodes", "0"), ("reloc", "1")])]
    if got["loader_cmdline"] != "-modaddr 0x1000000" or modules != wanted:
        fail(f"packed {got['loader_cmdline']!r} and {modules}, not '-modaddr 0x1000000' and {wanted}")
    if not got["signed"] or "CN=package forms" not in " ".join(map(str, got["signers"])):
        fail(f"the image is not signed with the key beside the project: {got['signers']}")
    # A changed source of the generated module reaches the image.
    with open(os.path.join(forms, "note.txt"), "w") as f:
        f.write("another note\n")
    touch(os.path.join(forms, "note.txt"))
    if packed()["modules"][1]["md5"] != hashlib.md5(b"another note\n").hexdigest():
        fail("the image does not hold the generated module made from the changed note.txt")


def check_qemu(example, readme, prefix):
    output = run(readme_commands(readme, "cmake --build build --target qemu"), example, prefix,
                 timeout=240)
    lines = output.replace("\r", "").splitlines()
    at = 0
    for wanted in QEMU_LINES:
        if wanted not in lines[at:]:
            fail(f"QEMU's serial log lacks, in order, the line '{wanted}'", output)
        at = lines.index(wanted, at) + 1


def fresh_clone(work, source):
    """A clone of SOURCE's commits with the changes of its working tree to tracked files:
    what a clone gets once they are committed."""
    clone = os.path.join(work, "clone")
    untracked = subprocess.run(["git", "-C", source, "ls-files", "--others", "--exclude-standard"],
                               check=True, stdout=subprocess.PIPE, text=True).stdout.split()
    if untracked:
        print("files the clone lacks, as git does not track them:", *untracked)
    subprocess.run(["git", "clone", "--quiet", source, clone], check=True)
    diff = subprocess.run(["git", "-C", source, "diff", "HEAD", "--binary"], check=True,
                          stdout=subprocess.PIPE).stdout
    if diff:
        subprocess.run(["git", "-C", clone, "apply", "--binary"], input=diff, check=True)
    return clone


def install_release(work, source):
    """Installs the release build of a fresh clone with the README's commands."""
    clone = fresh_clone(work, source)
    prefix = os.path.join(work, "prefix")
    run(readme_commands(os.path.join(clone, "README.md"), "cmake --preset release"), clone,
        prefix)
    for tool in ("bootimage", "bootsim"):
        libraries = subprocess.run(["ldd", os.path.join(prefix, "bin", tool)], check=True,
                                   stdout=subprocess.PIPE, text=True).stdout
        if "libubsan" in libraries or "libasan" in libraries:
            fail(f"the installed {tool} is built with sanitizers")
    return prefix


def main():
    mode = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="example_test.") as work:
        if mode == "clone":
            prefix = install_release(work, sys.argv[2])
        else:
            prefix = install_build(work, sys.argv[2])
        example, readme = build_example(work, prefix)
        if mode == "package":
            check_readme_excerpt(sys.argv[3], example)
            check_headers(work, prefix)
            check_rebuilds(example)
            check_package_forms(work, prefix, sys.argv[3], sys.argv[4])
        if mode in ("package", "clone"):
            check_boot_set(example, prefix)
        if mode == "qemu":
            check_qemu(example, readme, prefix)
    print("ok")


if __name__ == "__main__":
    main()
