#!/usr/bin/env python3
"""Differential runs of the board files: each case packs a golden boot set (tests/sim) with
the case's loader, boots it with bootsim's host engine and with its emulated engine (which
finds everything it reads through the image's own identity record), and requires the same
exit status (the one the case expects), the same serial bytes followed by the same memory
map (its text twin), the same firmware console text and the same report; where the firmware
offers a TPM, both reports' measurements equal what the image tool predicts. A few cases check
the emulated engine alone: that a crash of the loader and a symbol file of another build
end the run as errors.

  differential.py --config CONFIG CASE...
  differential.py --list"""
import argparse
import difflib
import json
import os
import re
import shutil
import subprocess
import sys

SIM_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim")
sys.path.insert(0, SIM_DIR)
import cases  # noqa: E402
import run_case  # noqa: E402

SKIPPED = 77
BOOT_TIMEOUT = 120

# The golden sets both engines must agree on.
DIFFERENTIAL = [
    "one_node",          # r8a7795 with its four banks, kernel options, a plain module
    "two_nodes",
    "noserial_no_acpi",
    "wait_key",
    "wait_no_keys",
    "wait_key_overrun",  # a receiver stopped by an overrun at hand-over
    "presetmem",         # on a 32 MiB "-mem=" RAM
    "mem_overlap",       # a panic, a key and the PSCI reboot
    "hyp_el1",           # an "arm:hyp" kernel at EL1: the EL2 panic
    "hyp_el2",
    "r8a7796",
    "presetmem_firmware",    # the firmware's code and the loader's stack in the preset RAM
    "modaddr_in_firmware",
    "modaddr_in_firmware_one_bank",
    "large_set",
    "firmware_outside",
    "firmware_across_bank_end",
    "mem_off_page",
    "firmware_uncached",  # free memory listed without the write-back attribute
    "one_node_qemu",     # the QEMU loader on the virt board: PL011 console
    "qemu_reboot_el1",
    "qemu_reboot_el2",
    "tpm_sha256",        # the TCG2 protocol: the same events and PCRs on both engines
    "tpm_all_two_nodes",
]
# A panic on the virt board reboots through the firmware's ResetSystem at either level.
OWN_CASES = {c.name: c for c in [
    cases.Case(f"qemu_reboot_el{el}", loader="qemu", cmdline="-modaddr 0x800000000",
               sim=["--platform", "qemu-virt", "--el", str(el), *cases.REBOOT_KEY],
               status=cases.REBOOTED)
    for el in (1, 2)]}
EMULATED_ONLY = ["crash_reported", "stale_elf_refused"]

BUILD_LINE = re.compile(r"  Build: #[^\r\n]*")
UDF = b"\0\0\0\0"
NOP = bytes.fromhex("1f2003d5")
MOV_X0_0 = bytes.fromhex("000080d2")

# The board's terms the emulated engine holds the loader to: each case takes one step of the
# cache maintenance or the watchdog call out of the board file (every instruction that
# matches, in the function named or anywhere; with an anchor only the first one behind it),
# and the run must end with its verdict. SetWatchdogTimer sits at offset 256 of the boot
# services, and its call becomes "status 0".
WITHOUT = {
    "without_data_cache_clean": (None, None, r"dc\tcvac", NOP,
                                 "which the loader stored and did not clean"),
    "without_instruction_cache_invalidation": (
        "_ZN3Cpu28invalidate_instruction_cacheEv", None, r"ic\tialluis", NOP,
        "without an instruction cache invalidation after a completed clean"),
    "without_instruction_barrier": (
        "_ZN3Cpu28invalidate_instruction_cacheEv", None, r"isb", NOP,
        "without a DSB and an ISB after the instruction cache invalidation"),
    "without_watchdog_call": ("_Z8init_efiPvP17_EFI_SYSTEM_TABLE", r"ldr\t.*, #256\]$",
                              r"blr\t", MOV_X0_0, "watchdog armed"),
}


def boot(config, engine, image, sim, work, want_report, elf=None):
    report = os.path.join(work, f"{engine}.json")
    if os.path.exists(report):
        os.remove(report)
    args = [config["bootsim"], image, "--engine", engine, *sim, "--map", "-"]
    if elf:
        args += ["--elf", elf]
    if want_report:
        args += ["--report", report]
    try:
        run = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             timeout=BOOT_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise run_case.Failure(f"the {engine} engine did not end within {BOOT_TIMEOUT} s")
    got = None
    if os.path.exists(report):
        with open(report) as f:
            got = json.load(f)
    return run.returncode, run.stdout.decode("latin-1"), run.stderr.decode("latin-1"), got


def serial(log):
    # The host core and the board file are built apart, each with its own build time.
    return BUILD_LINE.sub("  Build: @BUILD_LINE@", log)


def firmware_console(err):
    """What the firmware console showed, byte for byte."""
    lines = [l for l in err.split("\n") if l.startswith("[firmware]")]
    return "\n".join(lines)


def diff(what, host, emulated):
    lines = difflib.unified_diff(run_case.visible(host).splitlines(keepends=True),
                                 run_case.visible(emulated).splitlines(keepends=True),
                                 f"host engine {what}", f"emulated engine {what}")
    return "".join(lines)


def compare(case, host, emulated):
    problems = []
    (h_status, h_log, h_err, h_report), (e_status, e_log, e_err, e_report) = host, emulated
    if (h_status, e_status) != (case.status, case.status):
        problems.append(f"exit status: host {h_status}, emulated {e_status}, "
                        f"expected {case.status}\nemulated stderr:\n{e_err}")
    for what, h, e in (("serial log", serial(h_log), serial(e_log)),
                       ("firmware console", firmware_console(h_err), firmware_console(e_err))):
        if h != e:
            problems.append(f"{what} differs:\n{diff(what, h, e)}")
    if case.report:
        if h_report is None or e_report is None:
            problems.append(f"report missing: host {h_report is not None}, "
                            f"emulated {e_report is not None}")
        elif run_case.schema_faults(json.dumps(e_report)):
            problems += run_case.schema_faults(json.dumps(e_report))
        elif h_report != e_report:
            problems.append("report differs:\n" + diff(
                "report", json.dumps(h_report, indent=1), json.dumps(e_report, indent=1)))
    if problems:
        raise run_case.Failure("\n".join(problems))


def predicted(config, case, image):
    """What the image tool predicts for the TPM bootsim offers, or None without one."""
    if "--tpm" not in case.sim:
        return None
    bank = case.sim[case.sim.index("--tpm") + 1]
    out = subprocess.run([config["bootimage"], "pcr", image, "--bank", bank, "--json"],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    faults = run_case.schema_faults(out)
    if faults:
        raise run_case.Failure("bootimage pcr --json: " + "\n".join(faults))
    return json.loads(out)["measurements"]


def compare_prediction(prediction, host, emulated):
    for engine, report in (("host", host[3]), ("emulated", emulated[3])):
        got = report.get("measurements") if report else None
        if got != prediction:
            lines = difflib.unified_diff(json.dumps(prediction, indent=1).splitlines(True),
                                         json.dumps(got, indent=1).splitlines(True),
                                         "bootimage pcr", f"{engine} engine's report")
            raise run_case.Failure(f"the {engine} engine's measurements differ from bootimage "
                                   "pcr:\n" + "".join(lines))


def case_named(name):
    return cases.BY_NAME.get(name) or OWN_CASES.get(name)


def differential(config, name, work):
    case = case_named(name)
    image = run_case.pack(config, case, work)
    host = boot(config, "host", image, case.sim, work, case.report)
    emulated = boot(config, "emulated", image, case.sim, work, case.report)
    compare(case, host, emulated)
    prediction = predicted(config, case, image)
    if prediction is not None:
        compare_prediction(prediction, host, emulated)


def symbol(elf, name):
    out = subprocess.run(["aarch64-linux-gnu-nm", elf], check=True, stdout=subprocess.PIPE,
                         text=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[2] == name:
            return int(fields[0], 16)
    raise run_case.Failure(f"{elf} has no symbol {name}")


def file_offset(elf, address):
    """Where the byte at a link address of .text lies in the ELF file."""
    out = subprocess.run(["aarch64-linux-gnu-readelf", "-SW", elf], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    m = re.search(r"\] \.text\s+PROGBITS\s+([0-9a-f]+) ([0-9a-f]+)", out)
    return int(m.group(2), 16) + address - int(m.group(1), 16)


def image_offset(image, address):
    """Where the byte at a link address of the loader lies in its PE file."""
    with open(image, "rb") as f:
        return run_case.layout.pe_file_offset(f.read(), address)


def patched(path, offset, data, out):
    shutil.copyfile(path, out)
    with open(out, "r+b") as f:
        f.seek(offset)
        f.write(data)
    return out


def crash_reported(config, work):
    """An undefined instruction at the start of the boot sequence ends the run as an
    error that names where it stopped, not as a hang or a boot."""
    case = cases.BY_NAME["one_node"]
    loader_elf = config["elf"]
    startup = symbol(loader_elf, "_Z7startupPKc")
    image = run_case.pack(config, case, work)
    bad_image = patched(image, image_offset(image, startup), UDF, os.path.join(work, "crash.efi"))
    bad_elf = patched(loader_elf, file_offset(loader_elf, startup), UDF,
                      os.path.join(work, "crash.elf"))
    status, log, err, report = boot(config, "emulated", bad_image, case.sim, work, True,
                                    elf=bad_elf)
    pc = run_case.load_address_of(config, case, image) + startup
    if status != 1 or report is not None or f"at pc {pc:#x}" not in err:
        raise run_case.Failure(f"status {status}, report written: {report is not None}, "
                               f"expected a crash at pc {pc:#x}; stderr:\n{err}")
    if "Vq Bootstrapper" in log:
        raise run_case.Failure(f"the boot went on past the crash:\n{log}")


def disassembly(elf, function):
    """(address, text) of each instruction, of one function or of the whole code."""
    out = subprocess.run(["aarch64-linux-gnu-objdump", "-d", elf], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    if function:
        m = re.search(rf"^[0-9a-f]+ <{re.escape(function)}>:\n(.*?)(?:\n\n|\Z)", out, re.M | re.S)
        if not m:
            raise run_case.Failure(f"{elf} has no function {function}")
        out = m.group(1)
    lines = re.findall(r"^\s*([0-9a-f]+):\t[0-9a-f]{8} \t(.*)$", out, re.M)
    return [(int(a, 16), text) for a, text in lines]


def places(elf, function, anchor, pattern):
    code = disassembly(elf, function)
    if anchor:
        behind = [i for i, (_, text) in enumerate(code) if re.match(anchor, text)]
        code = code[behind[0] + 1:] if behind else []
    found = [a for a, text in code if re.match(pattern, text)]
    if not found:
        raise run_case.Failure(f"no {pattern!r} in {function or 'the loader'}")
    return found[:1] if anchor else found


def without(config, work, name):
    function, anchor, pattern, replacement, verdict = WITHOUT[name]
    case = cases.BY_NAME["one_node"]
    image = run_case.pack(config, case, work)
    bad = os.path.join(work, "without.efi")
    shutil.copyfile(image, bad)
    with open(bad, "r+b") as f:
        for address in places(config["elf"], function, anchor, pattern):
            f.seek(image_offset(image, address))
            f.write(replacement)
    status, _, err, report = boot(config, "emulated", bad, case.sim, work, True)
    if status != 1 or report is not None or verdict not in err:
        raise run_case.Failure(f"status {status}, report written: {report is not None}, "
                               f"expected the verdict {verdict!r}; stderr:\n{err}")


def stale_elf_refused(config, work):
    """A symbol file whose code is not the image's would misplace every symbol."""
    case = cases.BY_NAME["one_node"]
    loader_elf = config["elf"]
    image = run_case.pack(config, case, work)
    halt = symbol(loader_elf, "_ZN3Cpu4haltEv")
    other = patched(loader_elf, file_offset(loader_elf, halt), UDF,
                    os.path.join(work, "other.elf"))
    status, log, err, _ = boot(config, "emulated", image, case.sim, work, False, elf=other)
    if status != 1 or log or "not the one this image was made from" not in err:
        raise run_case.Failure(f"status {status}, serial {log!r}, stderr:\n{err}")


def run(config, name):
    case = case_named(name)
    loader = config["loaders"][case.loader if case else "rcar3"]
    if not os.path.exists(loader) or not os.path.exists(config["elf"]):
        print(f"{name}: skipped, {loader} is not built")
        return SKIPPED
    work = os.path.join(config["work"], name)
    os.makedirs(work, exist_ok=True)
    try:
        if name in DIFFERENTIAL:
            differential(config, name, work)
        elif name in WITHOUT:
            without(config, work, name)
        else:
            globals()[name](config, work)
    except run_case.Failure as e:
        print(f"{name}: FAILED\n{e}")
        return 1
    print(f"{name}: ok")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("names", nargs="*")
    a = parser.parse_args()
    known = DIFFERENTIAL + EMULATED_ONLY + list(WITHOUT)
    if a.list:
        print(";".join(known))
        return 0
    unknown = [n for n in a.names if n not in known]
    if not a.config or not a.names or unknown:
        parser.error(f"--config and known cases are needed (unknown: {' '.join(unknown)})")
    with open(a.config) as f:
        config = json.load(f)
    results = [run(config, n) for n in a.names]
    if any(r == 1 for r in results):
        return 1
    return SKIPPED if all(r == SKIPPED for r in results) else 0


if __name__ == "__main__":
    sys.exit(main())
