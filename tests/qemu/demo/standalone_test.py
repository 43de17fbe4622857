#!/usr/bin/env python3
"""Runs the standalone build of the demo kernel straight in QEMU (no firmware, no loader) at
EL1 or, with --el2, at EL2: the kernel must print its report on the PL011 and power the
machine off with the conduit of its exception level."""
import json
import struct
import subprocess
import sys

BEGIN = "=== KERNEL REPORT BEGIN ===\r\n"
END = "=== KERNEL REPORT END ===\r\n"


def fail(log, message):
    print(log)
    print(message, file=sys.stderr)
    return 1


def segment_address(elf_path, kind):
    """Where the kernel's program header of the given type places its segment: the pages
    move with the size of the code before them."""
    with open(elf_path, "rb") as f:
        elf = f.read()
    phoff, = struct.unpack_from("<Q", elf, 32)
    entry_size, count = struct.unpack_from("<HH", elf, 54)
    for i in range(count):
        header = phoff + i * entry_size
        if struct.unpack_from("<I", elf, header)[0] == kind:
            return hex(struct.unpack_from("<Q", elf, header + 24)[0])
    raise SystemExit(f"{elf_path} has no program header of type {kind:#x}")


def main():
    kernel, *flags = sys.argv[1:]
    machine = "virt,virtualization=on" if "--el2" in flags else "virt"
    try:
        run = subprocess.run(
            ["qemu-system-aarch64", "-M", machine, "-cpu", "cortex-a57", "-m", "2048",
             "-nographic", "-monitor", "none", "-serial", "stdio", "-net", "none",
             "-device", f"loader,file={kernel},cpu-num=0"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=20)
    except subprocess.TimeoutExpired as e:
        return fail((e.stdout or b"").decode("latin-1"), "no power-off: QEMU still ran")
    log = run.stdout.decode("latin-1")
    if run.returncode != 0:
        return fail(log, f"QEMU ended with status {run.returncode}")
    if not (log.startswith(BEGIN) and log.endswith(END)):
        return fail(log, "the serial log is not exactly one report between the markers")
    body = log[len(BEGIN):-len(END)]
    if "\n" in body.replace("\r\n", ""):
        return fail(log, "a line feed without its carriage return")
    report = json.loads(body.replace("\r\n", "\n"))

    checks = [
        (report["kernel_entry"], "0x48200000"),
        ([n["node"] for n in report["nodes"]], [0]),
        (report["nodes"][0]["kip"], segment_address(kernel, 0x10)),
        (report["nodes"][0]["features"],
         ["demo-kernel 1.0", "demo:json-report", "utest_opts=XXXXXXXX"]),
        (report["nodes"][0]["options"]["address"], segment_address(kernel, 0x11)),
        (report["nodes"][0]["options"]["uart"][40:56], "0000000900000000"),
        (report["nodes"][0]["marks"], {"pager0": False, "roottask": False}),
        (len(report["modules"]), 1),
        (report["modules"][0]["md5"], "80987042f4b1193c134536e31c42c99b"),
        (report["modules"][0]["md5_ok"], True),
    ]
    for got, want in checks:
        if got != want:
            return fail(log, f"got {got!r}, want {want!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
