#!/usr/bin/env python3
"""Counts the loader's AArch64 instructions under QEMU's -icount, deterministically.

Each boot set is booted under the UEFI firmware with -icount shift=0, where the virtual
counter advances one nanosecond per instruction. The stamp application (stamp.efi) starts the
packed loader and prints the counter just before; the demo kernel's benchmark build prints it
at its entry. Their difference is the loader's run. Boot sets that differ only in the bytes a
routine handles give that routine's instructions per byte, the fixed cost cancelling.

The count includes the firmware services the loader calls. The boot sets that differ in the
number of firmware pieces are booted a second time with every instruction traced inside the
loader's image (-singlestep, -d exec with -dfilter): the lines of that trace are the
loader's own instructions, without the firmware's.
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile

FIRMWARE = "/usr/share/qemu-efi-aarch64/QEMU_EFI.fd"
MiB = 1 << 20
SIZE = 32 * MiB  # the bytes by which the measured boot sets differ
LARGE_SET = 512 * MiB  # a boot set at the scale of a real system's modules
# Boot sets of that many small modules more, for the growth; with the demo set's five the
# last stays within the 128 records of the module information block.
MODULE_COUNTS = (8, 32, 120)
# The demo set booted with free RAM split into that many pieces more (stamp.efi takes single
# pages of it as the firmware's own before it starts the loader).
PIECE_COUNTS = (10, 120)
BIG_SEGMENT_ADDRESS = 0x60000000


def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def md5(path):
    return subprocess.run(["md5sum", path], check=True, capture_output=True,
                          text=True).stdout.split()[0]


def pattern_file(path, size):
    # Not zeros: a fill can not pass for a copy.
    with open(path, "wb") as f:
        block = bytes((i * 7 + 3) & 0xff for i in range(4096))
        for _ in range(size // 4096):
            f.write(block)
        f.write(block[:size % 4096])


def big_program(path, size):
    """A program with one loadable segment of `size` file bytes at a page of the file."""
    header = struct.pack("<16sHHIQQQIHHHHHH", b"\x7fELF\x02\x01\x01", 2, 183, 1,
                         BIG_SEGMENT_ADDRESS, 64, 0, 0, 64, 56, 1, 0, 0, 0)
    program = struct.pack("<IIQQQQQQ", 1, 7, 4096, BIG_SEGMENT_ADDRESS, BIG_SEGMENT_ADDRESS,
                          size, size, 4096)
    with open(path, "wb") as f:
        f.write(header + program)
        f.write(b"\0" * (4096 - len(header) - len(program)))
    with open(path, "ab") as f:
        block = bytes((i * 5 + 1) & 0xff for i in range(4096))
        for _ in range(size // 4096):
            f.write(block)


class Boot_sets:
    def __init__(self, build, loader, work):
        self.tool = os.path.join(build, "bootimage")
        self.demo = os.path.join(build, "tests", "qemu", "demo")
        self.loader = loader
        self.work = work

    def module(self, option, path, name, extra=()):
        return [option, f"{path}=md5={md5(path)}", "--name", name, *extra]

    def pack(self, name, cmdline="", roottask=None, modules=()):
        d = self.demo
        out = os.path.join(self.work, name + ".efi")
        cmd = [self.tool, "pack", "--loader", self.loader, "-o", out, "--cmdline", cmdline,
               *self.module("--kernel", f"{d}/demo-kernel-bench.elf", "demo-kernel"),
               *self.module("--pager0", f"{d}/demo-pager0.elf", "pager0"),
               *self.module("--roottask", roottask or f"{d}/demo-roottask.elf", "roottask"),
               *self.module("--module", f"{d}/hello.txt", "hello.txt"),
               *self.module("--module", f"{d}/blob.bin", "blob.bin", ["--attr", "nodes=0"])]
        for path, module_name in modules:
            cmd += self.module("--module", path, module_name)
        run(cmd)
        return out


def boot(stamp, image, work, timeout, pieces=0, trace=None):
    """The serial log of one boot; with trace (the loader's first and last address), the
    number of instructions that ran inside that range as well."""
    disk = os.path.join(work, "disk.fat")
    if os.path.exists(disk):
        os.remove(disk)
    size_kib = (os.path.getsize(image) * 2) // 1024 + 32 * 1024
    run(["mkfs.vfat", "-C", disk, str(size_kib)])
    run(["mmd", "-i", disk, "::EFI", "::EFI/BOOT"])
    run(["mcopy", "-i", disk, stamp, "::EFI/BOOT/BOOTAA64.EFI"])
    run(["mcopy", "-i", disk, image, "::loader.efi"])
    if pieces:
        count = os.path.join(work, "pieces")
        with open(count, "w") as f:
            f.write(str(pieces))
        run(["mcopy", "-i", disk, count, "::pieces"])
    cmd = ["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57", "-m", "2G",
           "-icount", "shift=0,sleep=off", "-nographic", "-nic", "none", "-no-reboot",
           "-boot", "menu=on,splash-time=0", "-bios", FIRMWARE,
           "-drive", "if=virtio,format=raw,file=" + disk]
    trace_file = os.path.join(work, "trace")
    if trace:
        cmd += ["-singlestep", "-d", "exec,nochain", "-dfilter", f"{trace[0]:#x}..{trace[1]:#x}",
                "-D", trace_file]
    try:
        done = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=timeout)
        log = done.stdout
    except subprocess.TimeoutExpired as e:
        log = e.stdout or b""
    if not trace:
        return log.decode("latin-1")
    # One instruction a translation block: each executed block is one line.
    with open(trace_file, "rb") as f:
        own = sum(1 for line in f if line.startswith(b"Trace "))
    os.remove(trace_file)
    return log.decode("latin-1"), own


def loader_range(log, name):
    placed = re.search(r"stamp: loader at ([0-9A-Fa-f]{16}) size ([0-9A-Fa-f]+)", log)
    if not placed:
        sys.exit(f"icount: boot set '{name}' did not say where the loader is:\n{log[-3000:]}")
    first = int(placed.group(1), 16)
    return first, first + int(placed.group(2), 16) - 1


def loader_run(log, name, pieces=0):
    frequency = re.search(r"stamp: frequency ([0-9A-Fa-f]{16})", log)
    counts = re.findall(r"stamp: count ([0-9A-Fa-f]{16})", log)
    entry = re.search(r"=== KERNEL ENTRY COUNT 0x([0-9a-f]{16}) ===", log)
    if pieces and f"stamp: pieces {pieces}\r\n" not in log:
        sys.exit(f"icount: boot set '{name}' did not get {pieces} firmware pieces:\n{log[-3000:]}")
    if not (frequency and len(counts) == 2 and entry):
        sys.exit(f"icount: boot set '{name}' did not reach the kernel:\n{log[-3000:]}")
    first, second = (int(c, 16) for c in counts)
    start = 2 * second - first
    ns_per_tick = 1e9 / int(frequency.group(1), 16)
    # The loader's own log: from its start message to the kernel's first line.
    begin = log.index("EFI Vq::Bootstrap")
    loader_log = log[begin:log.index("=== KERNEL ENTRY COUNT")]
    return (int(entry.group(1), 16) - start) * ns_per_tick, len(loader_log.encode("latin-1"))


def pack_sets(sets, work, quick):
    """The boot sets by name, with the firmware pieces each boots with. The quick form boots
    the demo set alone and with the fewer pieces."""
    demo = sets.pack("demo")
    boots = {"demo": (demo, 0), f"pieces_{PIECE_COUNTS[0]}": (demo, PIECE_COUNTS[0])}
    if quick:
        return boots
    boots.update((f"pieces_{k}", (demo, k)) for k in PIECE_COUNTS[1:])
    big_module = os.path.join(work, "big.bin")
    pattern_file(big_module, SIZE)
    big_roottask = os.path.join(work, "big-roottask.elf")
    big_program(big_roottask, SIZE)
    large_module = os.path.join(work, "large.bin")
    pattern_file(large_module, LARGE_SET)
    small = "-mem=256M@0x48000000 -presetmem=0x55"
    large = "-mem=768M@0x48000000 -presetmem=0x55"
    images = {
        "module": sets.pack("module", modules=[(big_module, "big.bin")]),
        "segment": sets.pack("segment", roottask=big_roottask),
        "preset_small": sets.pack("preset_small", cmdline=small),
        "preset_large": sets.pack("preset_large", cmdline=large),
        "set_512_mib": sets.pack("set_512_mib", modules=[(large_module, "large.bin")]),
    }
    small_module = os.path.join(sets.demo, "hello.txt")
    for n in MODULE_COUNTS:
        images[f"modules_{n}"] = sets.pack(
            f"modules_{n}", modules=[(small_module, f"cfg/{i:03d}") for i in range(n)])
    boots.update((name, (image, 0)) for name, image in images.items())
    return boots


def print_pieces(runs, own, counts):
    for k in counts:
        print(f"loader_instructions_{k}_more_firmware_pieces {runs[f'pieces_{k}'][0]:.0f}")
    print(f"loader_own_instructions_demo_set {own['demo']}")
    for k in counts:
        print(f"loader_own_instructions_{k}_more_firmware_pieces {own[f'pieces_{k}']}")
    # Instructions each firmware piece adds, from none to the first count and between the
    # counts: equal when the cost is linear in their number.
    for prefix, count in (("", lambda n: runs[n][0]), ("own_", lambda n: own[n])):
        previous, at = count("demo"), 0
        for k in counts:
            print(f"{prefix}instructions_per_firmware_piece_{at}_to_{k} "
                  f"{(count(f'pieces_{k}') - previous) / (k - at):.0f}")
            previous, at = count(f"pieces_{k}"), k


def print_figures(runs, own):
    demo, log_bytes = runs["demo"]
    move = (runs["module"][0] - demo) / SIZE
    # The big program's file moves with the modules and its segment is then copied.
    segment = (runs["segment"][0] - demo) / SIZE - move
    preset = (runs["preset_large"][0] - runs["preset_small"][0]) / (512 * MiB)
    print(f"loader_instructions_512_mib_set {runs['set_512_mib'][0]:.0f}")
    for n in MODULE_COUNTS:
        print(f"loader_instructions_{n}_more_modules {runs[f'modules_{n}'][0]:.0f}")
    # Instructions each module adds, from 8 to 32 and from 32 to 128 modules: equal when
    # the cost is linear in their number.
    (a, ca), (b, cb), (c, cc) = ((n, runs[f"modules_{n}"][0]) for n in MODULE_COUNTS)
    print(f"instructions_per_module_{a}_to_{b} {(cb - ca) / (b - a):.0f}")
    print(f"instructions_per_module_{b}_to_{c} {(cc - cb) / (c - b):.0f}")
    print_pieces(runs, own, PIECE_COUNTS)
    print(f"module_move_instructions_per_byte {move:.3f}")
    print(f"segment_copy_instructions_per_byte {segment:.3f}")
    print(f"preset_instructions_per_byte {preset:.3f}")
    print(f"log_bytes_qemu_demo_set {log_bytes}")
    print(f"log_ms_at_115200_baud {log_bytes * 10 / 115200 * 1000:.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="host build directory")
    parser.add_argument("--loader", required=True, help="bootstrap-qemu.efi")
    parser.add_argument("--timeout", type=float, default=300)
    parser.add_argument("--quick", action="store_true",
                        help=f"only the demo set, alone and with {PIECE_COUNTS[0]} pieces more")
    args = parser.parse_args()
    stamp = os.path.join(args.build, "bench", "stamp.efi")

    with tempfile.TemporaryDirectory(prefix="icount-") as work:
        sets = Boot_sets(args.build, args.loader, work)
        runs, own = {}, {}
        for name, (image, pieces) in pack_sets(sets, work, args.quick).items():
            log = boot(stamp, image, work, args.timeout, pieces)
            runs[name] = loader_run(log, name, pieces)
            if name == "demo" or pieces:
                own[name] = boot(stamp, image, work, args.timeout, pieces,
                                 loader_range(log, name))[1]
            print(f"  {name:13} {runs[name][0]:14.0f} instructions, log {runs[name][1]} bytes",
                  file=sys.stderr)

    print(f"loader_instructions_demo_set {runs['demo'][0]:.0f}")
    if args.quick:
        print_pieces(runs, own, PIECE_COUNTS[:1])
    else:
        print_figures(runs, own)


if __name__ == "__main__":
    main()
