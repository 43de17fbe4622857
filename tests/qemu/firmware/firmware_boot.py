#!/usr/bin/env python3
"""The demo boot set under EDK2 and U-Boot in QEMU, where the firmware shares the loader's
RAM window: with 1 GiB the firmware relocates itself below 0x80000000, and U-Boot's copy of
the device tree reaches into 0x48000000 at any RAM size. Each boot must reach the kernel with both programs
started and the module digests the case expects, without a crash and without a warning
from the loader (a RAM piece the firmware refused to hand over, a missing memory map, a
watchdog the firmware would not switch off): both firmwares take SetWatchdogTimer(0).

Exit status: 0 passed, 1 failed, 77 skipped (no loader image or no firmware)."""
import argparse
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "diff"))
import qemu_vs_bootsim as demo  # noqa: E402

SKIP = 77
FIRMWARE = {
    "edk2": "/usr/share/qemu-efi-aarch64/QEMU_EFI.fd",
    "uboot": "/usr/lib/u-boot/qemu_arm64/u-boot.bin",
}
# What each firmware prints first, and what it prints when it has found the boot file.
BANNER = {
    "edk2": ["UEFI firmware (version", 'BdsDxe: starting Boot0001 "UEFI Misc Device"'],
    "uboot": ["\nU-Boot ", "Found EFI removable media binary efi/boot/bootaa64.efi"],
}
# The exception handlers' first words; EDK2's then hangs, so the run is ended there.
CRASHES = ["Synchronous Exception at", '"Synchronous Abort" handler']
# How each of the loader's warnings begins.
WARNING = "WARNING:"
STOPPED = 125


class Boot:
    def __init__(self, firmware, ram, case):
        self.firmware = firmware
        self.ram = ram
        self.case = case


CASES = {
    "uboot_el1": Boot("uboot", "2G", demo.CASES["el1"]),
    "uboot_el2": Boot("uboot", "2G", demo.CASES["hyp_el2"]),
    "uboot_wait": Boot("uboot", "2G", demo.CASES["wait"]),
    "edk2_1g": Boot("edk2", "1G", demo.CASES["el1"]),
    "uboot_1g": Boot("uboot", "1G", demo.CASES["el1"]),
    "edk2_1g_presetmem": Boot("edk2", "1G", demo.CASES["presetmem"]),
    "uboot_1g_presetmem": Boot("uboot", "1G", demo.CASES["presetmem"]),
}


def check_boot_log(firmware, log):
    """That the requested firmware ran and found the boot file, and that the loader did not
    warn."""
    position = 0
    for text in BANNER[firmware]:
        found = log.find(text, position)
        if found < 0:
            raise demo.Failure(f"{firmware} did not run: no {text!r} in QEMU's log")
        position = found + len(text)
    for line in log.splitlines():
        if WARNING in line:
            raise demo.Failure(f"the loader warned: {line.strip()!r}")


def run_boot(args, boot):
    case = boot.case
    image = os.path.join(args.workdir, "demo-boot-set.efi")
    demo.pack(args, case, image)
    flags = ["--firmware", boot.firmware, "--ram", boot.ram]
    for crash in CRASHES:
        flags += ["--stop-on", crash]
    with open(os.path.join(args.workdir, "qemu-boot.err"), "w") as messages:
        log, status, to_report = demo.boot_in_qemu(args, case, image, messages, flags)
    with open(os.path.join(args.workdir, "qemu.log"), "w", encoding="latin-1") as f:
        f.write(log)
    check_boot_log(boot.firmware, log)
    if status == STOPPED:
        crash = next(line for line in log.splitlines() if any(c in line for c in CRASHES))
        raise demo.Failure(f"the firmware reported an exception: {crash.strip()!r}")
    if status != 0:
        raise demo.Failure(f"QEMU did not end by itself (status {status})")
    serial = demo.loader_part(log)
    _, report = demo.split_report(serial)
    demo.check_kernel_report(case, report)
    if case.shows and case.shows not in serial:
        raise demo.Failure(f"the log does not show {case.shows!r}")
    print(f"boot under {boot.firmware} with {boot.ram} took {to_report:.2f} s from QEMU's "
          "start to the kernel's report")


def main_for(description, cases, run, tools=()):
    """The command line of a runner of firmware boots: `cases` maps each case's name to a
    boot with its `firmware`, `run(args, boot)` raises demo.Failure; the case skips without
    the loader image, the firmware or one of the programs `tools`."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--list", action="store_true", help="print the cases for CMake")
    parser.add_argument("case", nargs="?", choices=sorted(cases))
    parser.add_argument("--loader", help="bootstrap-qemu.efi")
    parser.add_argument("--bootimage")
    parser.add_argument("--demo", help="folder of the built demo boot set")
    parser.add_argument("--qemu-boot")
    parser.add_argument("--workdir")
    args = parser.parse_args()
    if args.list:
        print(";".join(cases))
        return 0
    if not (args.case and args.loader and args.bootimage and args.demo and args.qemu_boot
            and args.workdir):
        parser.error("a case needs --loader, --bootimage, --demo, --qemu-boot and --workdir")

    boot = cases[args.case]
    for needed in (args.loader, FIRMWARE[boot.firmware]):
        if not os.path.exists(needed):
            print(f"skipped: {needed} is missing")
            return SKIP
    missing = [t for t in tools if not shutil.which(t)]
    if missing:
        print(f"skipped: {' '.join(missing)} not installed (scripts/setup installs them)")
        return SKIP
    os.makedirs(args.workdir, exist_ok=True)
    try:
        run(args, boot)
    except demo.Failure as failure:
        print(f"{args.case}: {failure}\n(logs in {args.workdir})", file=sys.stderr)
        return 1
    return 0


def main():
    return main_for(__doc__.splitlines()[0], CASES, run_boot)


if __name__ == "__main__":
    sys.exit(main())
