#!/usr/bin/env python3
"""One packed demo boot set, booted under UEFI firmware in QEMU and run through bootsim at the
load address the firmware chose: both must give the same serial log and the same kernel
report, field by field, for everything the kernel can see.

Exit status: 0 same, 1 a difference or a failed run, 77 skipped (no loader image or no
firmware to boot it with)."""
import argparse
import difflib
import hashlib
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "schema"))
import validate_json  # noqa: E402

FIRMWARE = "/usr/share/qemu-efi-aarch64/QEMU_EFI.fd"
SKIP = 77
LOADER_START = "\r\nVq Bootstrapper"
REPORT_BEGIN = "=== KERNEL REPORT BEGIN ===\r\n"
REPORT_END = "=== KERNEL REPORT END ===\r\n"
REBOOT_PROMPT = "Key press reboots..."
BUILD_LINE = re.compile(r"^  Build: #\S+ .+, \S+\r$", re.M)
FIRST_MOVE = re.compile(r"^  moving module 00 \{ ([0-9a-f]+)-", re.M)
QEMU_TIMEOUT = 150

# What the kernel cannot see (the loader's lists, its module target, the names of the
# module table) and what only the kernel reports.
LOADER_ONLY_KEYS = ("ram", "regions", "module_target")
LOADER_ONLY_MODULE_KEYS = ("name", "label")
KERNEL_ONLY_KEYS = ("marks",)

# The modules in packing order; the first three are the programs whose module files the
# loader releases once it has loaded them.
RELEASED = [True, True, True, False, False]


class Case:
    def __init__(self, kernel, el, cmdline="", keys="", reboots=False, shows=None,
                 md5_ok=None, feature=None):
        self.kernel = kernel
        self.el = el
        self.cmdline = cmdline
        self.keys = keys
        self.reboots = reboots
        self.shows = shows
        self.md5_ok = md5_ok or [True] * len(RELEASED)
        self.feature = feature


HYP_AT_EL1 = "Kernel requires EL2 (virtualization) but running in EL1."

CASES = {
    "el1": Case("demo-kernel.elf", 1),
    "el2": Case("demo-kernel.elf", 2),
    "hyp_el2": Case("demo-kernel-hyp.elf", 2, feature="arm:hyp"),
    "hyp_el1": Case("demo-kernel-hyp.elf", 1, keys="x", reboots=True, shows=HYP_AT_EL1),
    "wait": Case("demo-kernel.elf", 1, cmdline="-wait", keys="x", shows="    ...going on.\r\n"),
    # Presetting fills the free RAM, and the released module files of the three programs
    # are free by then.
    "presetmem": Case("demo-kernel.elf", 2, cmdline="-presetmem=0xa5",
                      shows="Presetting memory", md5_ok=[not r for r in RELEASED]),
}


class Failure(Exception):
    pass


def md5_of(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


def pack(args, case, image):
    demo = args.demo
    modules = [
        ("--kernel", case.kernel, "demo-kernel", []),
        ("--pager0", "demo-pager0.elf", "pager0", []),
        ("--roottask", "demo-roottask.elf", "roottask", []),
        ("--module", "hello.txt", "hello.txt", []),
        ("--module", "blob.bin", "blob.bin", ["--attr", "nodes=0"]),
    ]
    cmd = [args.bootimage, "pack", "--loader", args.loader, "-o", image, "--allow-unbootable",
           "--cmdline", case.cmdline]
    for role, name, shown, extra in modules:
        path = os.path.join(demo, name)
        cmd += [role, f"{path}=md5={md5_of(path)}", "--name", shown, *extra]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)


def first_module_offset(args, image):
    listing = subprocess.run([args.bootimage, "list", image], check=True,
                             stdout=subprocess.PIPE, text=True).stdout
    found = re.search(r"^module 0: .*?^  offset:\s+(0x[0-9a-f]+)$", listing, re.M | re.S)
    if not found:
        raise Failure(f"no offset of module 0 in the image's listing:\n{listing}")
    return int(found.group(1), 16)


def boot_in_qemu(args, case, image, messages, flags=()):
    """The serial log, QEMU's exit status and the seconds from QEMU's start to the report.
    qemu-boot's own messages go to the file `messages`; `flags` are further qemu-boot options."""
    keys = case.keys + "x"  # one more, so that an unexpected reboot prompt ends the run
    cmd = [args.qemu_boot, image, "--keys", keys, "--timeout", str(QEMU_TIMEOUT), *flags]
    if case.el == 2:
        cmd.append("--el2")
    started = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=messages)
    log = b""
    to_report = None
    for chunk in iter(lambda: proc.stdout.read1(4096), b""):
        log += chunk
        if to_report is None and REPORT_BEGIN.encode() in log:
            to_report = time.monotonic() - started
    status = proc.wait()
    return log.decode("latin-1"), status, to_report


def run_bootsim(args, case, load_address, report):
    if os.path.exists(report):
        os.remove(report)
    cmd = [args.bootsim, args.image_path, "--platform", "qemu-virt", "--load-address",
           hex(load_address), "--el", str(case.el), "--report", report]
    if case.keys:
        cmd += ["--keys", case.keys]
    run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    return run.stdout.decode("latin-1"), run.stderr.decode("latin-1"), run.returncode


def loader_part(log):
    start = log.find(LOADER_START)
    if start < 0:
        raise Failure("the loader's first line is not in QEMU's log")
    return log[start:]


def split_report(serial):
    """The log up to the kernel's report, and the report."""
    begin = serial.find(REPORT_BEGIN)
    end = serial.find(REPORT_END, begin)
    if begin < 0 or end < 0:
        raise Failure("no complete kernel report in QEMU's log")
    return serial[:begin], json.loads(serial[begin + len(REPORT_BEGIN):end])


def build_line(log):
    found = BUILD_LINE.search(log)
    if not found:
        raise Failure("no build line")
    return found.group(0)


def compare_logs(qemu, sim):
    # Both engines print the build line of their own configure; only its form must agree.
    qemu_build, sim_build = build_line(qemu), build_line(sim)
    if qemu_build != sim_build:
        print(f"note: build lines differ: QEMU {qemu_build!r}, bootsim {sim_build!r}")
        sim = sim.replace(sim_build, qemu_build, 1)
    if qemu != sim:
        diff = difflib.unified_diff(qemu.split("\n"), sim.split("\n"), "QEMU", "bootsim",
                                    lineterm="")
        # Carriage returns and escape sequences shown, so that they cannot hide a difference.
        shown = (repr(line)[1:-1] for line in diff)
        raise Failure("the serial logs differ:\n" + "\n".join(shown))


def differences(qemu, sim, path="report"):
    if isinstance(qemu, dict) and isinstance(sim, dict):
        out = []
        for key in sorted(set(qemu) | set(sim)):
            if key not in qemu or key not in sim:
                side = "QEMU" if key in qemu else "bootsim"
                out.append(f"{path}.{key}: only in {side}")
            else:
                out += differences(qemu[key], sim[key], f"{path}.{key}")
        return out
    if isinstance(qemu, list) and isinstance(sim, list):
        out = [f"{path}: {len(qemu)} entries in QEMU, {len(sim)} in bootsim"] \
            if len(qemu) != len(sim) else []
        for i, (q, s) in enumerate(zip(qemu, sim)):
            out += differences(q, s, f"{path}[{i}]")
        return out
    return [] if qemu == sim else [f"{path}: QEMU {qemu!r}, bootsim {sim!r}"]


def visible_to_kernel(sim):
    """bootsim's report without the loader's lists, with the identification values left
    out as on the kernel's side."""
    view = {k: v for k, v in sim.items() if k not in LOADER_ONLY_KEYS}
    view["nodes"] = [dict(n, cpu=sorted(n["cpu"])) for n in sim["nodes"]]
    view["modules"] = [{k: v for k, v in m.items() if k not in LOADER_ONLY_MODULE_KEYS}
                       for m in sim["modules"]]
    return view


def kernel_view(qemu):
    view = dict(qemu)
    view["nodes"] = [{k: v for k, v in dict(n, cpu=sorted(n["cpu"])).items()
                      if k not in KERNEL_ONLY_KEYS} for n in qemu["nodes"]]
    return view


def check_report(case, qemu, sim):
    checker = validate_json.validator()
    for who, report in (("the demo kernel's", qemu), ("bootsim's", sim)):
        faults = validate_json.faults(checker, json.dumps(report))
        if faults:
            raise Failure(f"{who} report breaks the schema file:\n  " + "\n  ".join(faults))
    found = differences(kernel_view(qemu), visible_to_kernel(sim))
    if found:
        raise Failure("the reports differ:\n  " + "\n  ".join(found))
    check_kernel_report(case, qemu)


def check_kernel_report(case, report):
    """What the kernel itself found: both programs started, the case's feature, and which
    module digests still hold."""
    for node in report["nodes"]:
        if node["marks"] != {"pager0": True, "roottask": True}:
            raise Failure(f"node {node['node']}: the kernel misses a program mark: {node['marks']}")
        if case.feature and case.feature not in node["features"]:
            raise Failure(f"node {node['node']}: feature {case.feature!r} missing")
    md5_ok = [m.get("md5_ok") for m in report["modules"]]
    if md5_ok != case.md5_ok:
        raise Failure(f"module digests: the kernel found {md5_ok}, expected {case.md5_ok}")


def run_case(args, case):
    image = args.image_path
    pack(args, case, image)
    offset = first_module_offset(args, image)

    with open(os.path.join(args.workdir, "qemu-boot.err"), "w") as messages:
        qemu_log, qemu_status, to_report = boot_in_qemu(args, case, image, messages)
    with open(os.path.join(args.workdir, "qemu.log"), "w", encoding="latin-1") as f:
        f.write(qemu_log)
    if qemu_status != 0:
        raise Failure(f"QEMU did not end by itself (status {qemu_status})")
    serial = loader_part(qemu_log)
    moved = FIRST_MOVE.search(serial)
    if not moved:
        raise Failure("QEMU's log shows no move of module 0, so no load address")
    load_address = int(moved.group(1), 16) - offset

    report_file = os.path.join(args.workdir, "bootsim-report.json")
    sim_log, sim_err, sim_status = run_bootsim(args, case, load_address, report_file)
    with open(os.path.join(args.workdir, "bootsim.log"), "w", encoding="latin-1") as f:
        f.write(sim_log)
    want_status = 5 if case.reboots else 0
    if sim_status != want_status:
        raise Failure(f"bootsim ended with status {sim_status}, not {want_status}:\n{sim_err}")

    if case.reboots:
        if REBOOT_PROMPT not in serial:
            raise Failure("no reboot prompt in QEMU's log")
        compare_logs(serial, sim_log)
    else:
        qemu_serial, qemu_report = split_report(serial)
        compare_logs(qemu_serial, sim_log)
        with open(report_file) as f:
            check_report(case, qemu_report, json.load(f))
        print(f"boot took {to_report:.2f} s from QEMU's start to the kernel's report")
    if case.shows and case.shows not in sim_log:
        raise Failure(f"the log does not show {case.shows!r}")
    print(f"same log and report at load address {load_address:#x}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--loader", required=True, help="bootstrap-qemu.efi")
    parser.add_argument("--bootimage", required=True)
    parser.add_argument("--bootsim", required=True)
    parser.add_argument("--demo", required=True, help="folder of the built demo boot set")
    parser.add_argument("--qemu-boot", required=True)
    parser.add_argument("--workdir", required=True)
    args = parser.parse_args()

    for needed in (args.loader, FIRMWARE):
        if not os.path.exists(needed):
            print(f"skipped: {needed} is missing")
            return SKIP
    os.makedirs(args.workdir, exist_ok=True)
    args.image_path = os.path.join(args.workdir, "demo-boot-set.efi")
    try:
        run_case(args, CASES[args.case])
    except Failure as failure:
        print(f"{args.case}: {failure}\n(logs in {args.workdir})", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
