#!/usr/bin/env python3
"""Boots damaged packed images with bootsim: each case packs the fixture boot set, breaks
one field of the table, a module or the kernel in the packed file, and expects the boot
to stop at the reboot prompt with the message that names the damage. With --qemu-boot the
image (packed with the QEMU loader) boots under UEFI firmware in QEMU instead, which must
be the firmware asked for, and the loader must not warn before the damage stops it."""
import argparse
import os
import struct
import subprocess
import sys

# The layout module sits in tests/; no byte code is left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import image_layout as layout  # noqa: E402

SKIP = 77
# What the firmware may print after the loader's "Rebooting.": U-Boot's ResetSystem says it
# resets.
FIRMWARE_RESET_LINES = ("", "resetting ...")
QEMU_TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "qemu", "firmware")


class Image:
    """A packed file as the firmware lays it out in memory: offsets are from the load
    address."""

    def __init__(self, file):
        self.file = file
        self.data = bytearray(layout.memory_image(file))
        info = self.data.find(layout.INFO_MAGIC)
        self.info = info
        self.header = layout.header_of(self.data, info)

    def u64(self, at):
        return struct.unpack_from("<Q", self.data, at)[0]

    def put(self, fmt, at, value):
        struct.pack_into(fmt, self.data, at, value)

    def record(self, i):
        return layout.record_of(self.data, self.header, i)

    def module_start(self, i):
        return layout.module_start(self.data, self.record(i))

    def program_header(self, module, p_type):
        start = self.module_start(module)
        phoff = self.u64(start + 32)
        phentsize, phnum = struct.unpack_from("<HH", self.data, start + 54)
        for i in range(phnum):
            at = start + phoff + i * phentsize
            if struct.unpack_from("<I", self.data, at)[0] == p_type:
                return at
        raise ValueError("no program header of type %d" % p_type)


def header_outside(img):
    img.put("<Q", img.info + layout.INFO_HEADER_OFFSET, len(img.data) + 0x1000)
    return "Damaged boot image: module-info header at offset 0x%x lies outside the loaded image" % (
        len(img.data) + 0x1000)


def header_at_end(img):
    """The header's place one past the file's last byte: a read of nothing there."""
    img.put("<Q", img.info + layout.INFO_HEADER_OFFSET, len(img.data))
    return "Damaged boot image: module-info header at offset 0x%x lies outside the loaded image" % (
        len(img.data))


def num_mods_too_many(img):
    img.put("<I", img.header + layout.HEADER_NUM_MODS, 100000)
    return "Damaged boot image: num_mods 100000: the module records run past the end of the loaded image"


def mods_offset_outside(img):
    img.put("<Q", img.header + layout.HEADER_MODS_OFFSET, 0x1000000)
    return "Damaged boot image: module records at mods_offset 0x1000000 lie outside the loaded image"


def loader_cmdline_outside(img):
    img.put("<Q", img.header + layout.HEADER_LOADER_CMDLINE, 0x1000000)
    return "Damaged boot image: loader command line at offset 0x1000000 lies outside the loaded image"


def name_outside(img):
    img.put("<Q", img.record(0) + layout.RECORD_NAME_OFFSET, 0x1000000)
    return "Damaged boot image: module 0: name at offset 0x1000000 lies outside the loaded image"


def data_outside(img):
    img.put("<q", img.record(1) + layout.RECORD_DATA_OFFSET, 0x1000000)
    return "Damaged boot image: module 1 'rom/pager0': data at data_offset 16777216, "


def attribute_record_runs_past(img):
    r = img.record(1)
    block = r + img.u64(r + layout.RECORD_ATTR_OFFSET)
    assert img.data[block:block + 4] == b"ATTR"
    img.data[block + 4:block + 13] = b"\x8f" + b"\xff" * 8
    return "Damaged boot image: module 1 'rom/pager0': attribute record at offset"


def elf_program_headers_outside(img):
    img.put("<Q", img.module_start(0) + 32, 0xffffffff)
    return "Damaged ELF image 'rom/kernel': program header table lies outside the module"


def kip_strings_unterminated(img):
    start = img.module_start(0)
    at = img.data.find(b"release 2\0", start)
    img.data[at:at + 0x200] = b"x" * 0x200
    return ("Damaged kernel info page of node 0: its version and feature strings at offset 0xe00 "
            "run past the page")


def kernel_options_outside(img):
    img.put("<Q", img.program_header(0, 17) + 24, 0x7f000000)
    return ("Damaged ELF image 'rom/kernel': kernel options record at 0x7f000000 lies outside the "
            "loaded kernel")


def kernel_options_magic_damaged(img):
    record = img.module_start(0) + img.u64(img.program_header(0, 17) + 8)
    assert img.data[record:record + 4] == b"CKqV"
    img.data[record + 3:record + 4] = b"v"
    return "Could not find kernel options page"


CASES = {f.__name__: f for f in [
    header_outside, header_at_end, num_mods_too_many, mods_offset_outside, loader_cmdline_outside,
    name_outside, data_outside, attribute_record_runs_past, elf_program_headers_outside,
    kip_strings_unterminated, kernel_options_outside, kernel_options_magic_damaged]}


def pack(args, case, work):
    fx = args.fixtures
    out = os.path.join(work, case + ".efi")
    cmd = [args.bootimage, "pack", "--loader", args.loader, "-o", out, "--allow-unbootable",
           "--kernel", os.path.join(fx, "kernel.elf"), "--name", "rom/kernel",
           "--pager0", os.path.join(fx, "pager0.elf"), "--name", "rom/pager0", "--attr", "nodes=0",
           "--roottask", os.path.join(fx, "roottask.elf"), "--name", "rom/roottask"]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    with open(out, "rb") as f:
        return out, Image(f.read())


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--list", action="store_true")
    p.add_argument("--bootsim")
    p.add_argument("--bootimage")
    p.add_argument("--fixtures")
    p.add_argument("--loader")
    p.add_argument("--work")
    p.add_argument("--qemu-boot", help="boot with this scripts/qemu-boot instead of bootsim")
    p.add_argument("--firmware", default="edk2", help="qemu-boot's firmware (default edk2)")
    p.add_argument("case", nargs="?")
    args = p.parse_args()
    if args.list:
        print(";".join(CASES))
        return 0
    if not os.path.exists(args.loader):
        print("skipped: %s missing" % args.loader)
        return SKIP
    os.makedirs(args.work, exist_ok=True)
    path, img = pack(args, args.case, args.work)
    expected = CASES[args.case](img)
    with open(path, "wb") as f:
        f.write(layout.placed_back(img.file, img.data))
    if args.qemu_boot:
        # QEMU ends by itself (status 0) on the reset that follows the key.
        boot, status, timeout = [args.qemu_boot, path, "--firmware", args.firmware, "--keys", "x",
                                 "--timeout", "120"], 0, 180
    else:
        boot, status, timeout = [args.bootsim, path, "--keys", "x"], 5, 60
    run = subprocess.run(boot, capture_output=True, timeout=timeout)
    log = run.stdout.decode("latin-1").replace("\r\n", "\n")
    after = log.split(expected, 1)[1] if expected in log else ""
    _, rebooting, reset = after.partition("Rebooting.\n")
    ok = (run.returncode == status and rebooting and
          all(line in FIRMWARE_RESET_LINES for line in reset.split("\n")))
    if ok and args.qemu_boot:
        sys.path.insert(0, QEMU_TESTS)
        import firmware_boot
        try:
            firmware_boot.check_boot_log(args.firmware, log)
        except firmware_boot.demo.Failure as failure:
            print(failure)
            ok = False
    if not ok:
        print("exit status %d, expected %d and the message:\n  %s\nlog:\n%s%s" % (
            run.returncode, status, expected, log, run.stderr.decode("latin-1")))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
