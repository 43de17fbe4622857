#!/usr/bin/env python3
"""Runs golden bootsim cases: packs the case's boot set with bootimage, boots it with
bootsim and compares the exit status, the serial log and the firmware console byte for byte
and the kernel's report as JSON with the files in expected/.

  run_case.py --config CONFIG CASE...          check the cases
  run_case.py --config CONFIG --update [CASE...]  rewrite their expected files (all cases
                                               when none is named); review every change
  run_case.py --list                           the case names

Values that differ from build to build are kept out of the expected files as placeholders:
@BUILD_LINE@ for the build line, @NAME@ for an address or size computed from the packed
image or, for the loader's own region, from the linked loader (the .elf beside the .efi)
(hexadecimal digits), @NAME:9@ for the same right-aligned in nine columns as the region
dump prints it."""
import argparse
import difflib
import json
import os
import re
import struct
import subprocess
import sys

# The case table sits beside this script; no byte code is left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "schema"))
import cases  # noqa: E402
import image_layout as layout  # noqa: E402
import validate_json  # noqa: E402

EXPECTED_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "expected")
SKIPPED = 77
SHT_SYMTAB = 2
PT_NULL, PT_LOAD, PT_DYNAMIC = 0, 1, 2


class Failure(Exception):
    pass


def u16(data, at):
    return struct.unpack_from("<H", data, at)[0]


def u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


def u64(data, at):
    return struct.unpack_from("<Q", data, at)[0]


def c_string_end(image, at):
    return image.index(b"\0", at) + 1


def elf_symbol(path, name):
    """The value of a symbol of the loader's linked ELF file, which its PE file lacks."""
    with open(path, "rb") as f:
        elf = f.read()
    sections, entry_size, count = u64(elf, 0x28), u16(elf, 0x3A), u16(elf, 0x3C)
    for i in range(count):
        table = sections + i * entry_size
        if u32(elf, table + 4) != SHT_SYMTAB:
            continue
        strings = u64(elf, sections + u32(elf, table + 40) * entry_size + 24)
        first, size, symbol_size = u64(elf, table + 24), u64(elf, table + 32), u64(elf, table + 56)
        for symbol in range(first, first + size, symbol_size):
            at = strings + u32(elf, symbol)
            if elf[at:c_string_end(elf, at) - 1] == name.encode():
                return u64(elf, symbol + 8)
    raise Failure(f"{path}: no symbol {name}")


def image_values(path, loader_elf, load_address):
    """Where the loader's own region and the module table lie once the image is loaded. The
    loader's region ends with its zero-initialised data, as its link placed it."""
    with open(path, "rb") as f:
        image = layout.memory_image(f.read())
    info = image.find(layout.INFO_MAGIC)
    if info < 0:
        raise Failure(f"{path}: no image info record")
    data_end = elf_symbol(loader_elf, "_bss_end")
    values = {"BOOTSTRAP_LAST": load_address + data_end - 1, "BOOTSTRAP_SIZE": data_end,
              "BOOTSTRAP_END": load_address + data_end}
    header = layout.header_of(image, info)
    if not u32(image, info + layout.INFO_PROCESSED) or not header:
        return values
    end = c_string_end(image, header + u64(image, header + layout.HEADER_LOADER_CMDLINE))
    for i in range(layout.num_mods(image, header)):
        record = layout.record_of(image, header, i)
        for field in layout.RECORD_STRING_FIELDS:
            end = max(end, c_string_end(image, record + u64(image, record + field)))
    # The table's region runs up to the NUL of the string that ends highest.
    values["MODINFO_BEGIN"] = load_address + header
    values["MODINFO_LAST"] = load_address + end - 1
    # The free RAM around the table, as a preset fill names it.
    values["MODINFO_BEFORE"] = load_address + header - 1
    values["MODINFO_AFTER"] = load_address + end
    return values


def build_line(config):
    out = subprocess.run([config["compiler"], "-dM", "-E", "-x", "c++", os.devnull],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    version = re.search(r'#define __VERSION__ "(.*)"', out).group(1)
    return f"  Build: #{config['build_number']} {config['build_date']}, {version}"


def substitute(text, build, values):
    text = text.replace("@BUILD_LINE@", build)
    for name, v in values.items():
        text = text.replace(f"@{name}:9@", f"{v:>9x}").replace(f"@{name}@", f"{v:x}")
    return text


def placeholders(text, build, values):
    text = text.replace(build, "@BUILD_LINE@")
    # Longest values first, so that no value is replaced inside a longer one.
    for name, v in sorted(values.items(), key=lambda item: -len(f"{item[1]:x}")):
        digits = f"{v:x}"
        if len(digits) < 9:
            text = re.sub(rf"(?<![0-9a-f]){' ' * (9 - len(digits))}{digits}(?![0-9a-f])",
                          f"@{name}:9@", text)
        text = re.sub(rf"(?<![0-9a-f]){digits}(?![0-9a-f])", f"@{name}@", text)
    return text


def make_plain_file(work):
    path = os.path.join(work, cases.PLAIN)
    with open(path, "w") as f:
        f.write("# a plain boot module: configuration text the loader passes on\nkey=value\n")
    return path


def make_newline_file(work):
    path = os.path.join(work, cases.NEWLINE)
    with open(path, "w") as f:
        f.write("\n")
    return path


def make_big_file(work):
    """48 MiB that no two places of share a 16-byte line, so a misplaced copy shows."""
    path = os.path.join(work, cases.BIG)
    if not os.path.exists(path) or os.path.getsize(path) != 48 << 20:
        with open(path, "wb") as f:
            for block in range(48 << 16):
                f.write(struct.pack("<QQ", block, block ^ 0x5a5a5a5a5a5a5a5a))
    return path


def make_top_kernel(fixtures, work):
    """The fixture kernel with its PT_DYNAMIC header made PT_NULL and its first loadable
    segment ending at the last address, addresses both physical and virtual."""
    with open(os.path.join(fixtures, cases.KERNEL), "rb") as f:
        elf = bytearray(f.read())
    table, entry_size, count = u64(elf, 32), u16(elf, 54), u16(elf, 56)
    headers = [table + i * entry_size for i in range(count)]
    for at in headers:
        if u32(elf, at) == PT_DYNAMIC:
            struct.pack_into("<I", elf, at, PT_NULL)
    code = next(at for at in headers if u32(elf, at) == PT_LOAD)
    top = (1 << 64) - u64(elf, code + 40)
    struct.pack_into("<QQ", elf, code + 16, top, top)
    path = os.path.join(work, cases.KERNEL_TOP)
    with open(path, "wb") as f:
        f.write(elf)
    return path


def make_release_3_kernel(fixtures, work):
    """The fixture kernel with the version string of its second page, node 1's, changed."""
    with open(os.path.join(fixtures, cases.KERNEL), "rb") as f:
        elf = bytearray(f.read())
    first = elf.index(b"release 2\0")
    second = elf.index(b"release 2\0", first + 1)
    elf[second:second + 9] = b"release 3"
    path = os.path.join(work, cases.KERNEL_RELEASE_3)
    with open(path, "wb") as f:
        f.write(elf)
    return path


def make_dirty_uart_kernel(fixtures, work):
    """The fixture kernel with 0xa5 in the serial port description (bytes 16 to 43) of each
    of its kernel options records."""
    with open(os.path.join(fixtures, cases.KERNEL), "rb") as f:
        elf = bytearray(f.read())
    at = elf.find(b"CKqV")
    while at >= 0:
        elf[at + 16:at + 44] = b"\xa5" * 28
        at = elf.find(b"CKqV", at + 4)
    path = os.path.join(work, cases.KERNEL_DIRTY_UART)
    with open(path, "wb") as f:
        f.write(elf)
    return path


def pack(config, case, work):
    loader = config["loaders"][case.loader]
    if not case.packed:
        return loader
    files = {name: os.path.join(config["fixtures"], name)
             for name in (cases.KERNEL, cases.KERNEL_HYP, cases.PAGER0, cases.ROOTTASK)}
    files[cases.PLAIN] = make_plain_file(work)
    files[cases.NEWLINE] = make_newline_file(work)
    if any(m.file == cases.BIG for m in case.modules):
        files[cases.BIG] = make_big_file(work)
    if any(m.file == cases.KERNEL_TOP for m in case.modules):
        files[cases.KERNEL_TOP] = make_top_kernel(config["fixtures"], work)
    if any(m.file == cases.KERNEL_RELEASE_3 for m in case.modules):
        files[cases.KERNEL_RELEASE_3] = make_release_3_kernel(config["fixtures"], work)
    if any(m.file == cases.KERNEL_DIRTY_UART for m in case.modules):
        files[cases.KERNEL_DIRTY_UART] = make_dirty_uart_kernel(config["fixtures"], work)
    image = os.path.join(work, "boot.efi")
    args = [config["bootimage"], "pack", "--loader", loader, "-o", image, "--allow-unbootable",
            "--first-module-offset", hex(cases.FIRST_MODULE_OFFSET), "--cmdline", case.cmdline,
            *case.pack]
    for m in case.modules:
        args += m.pack_args(files)
    run = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if run.returncode != 0:
        raise Failure(f"bootimage pack failed:\n{run.stdout}")
    return image


def load_address_of(config, case, image):
    """Where bootsim loads the image: where the case says, else where the firmware would."""
    run = subprocess.run([config["bootsim"], image, *case.sim, "--print-load-address"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if run.returncode != 0:
        raise Failure(f"bootsim gives no load address:\n{run.stdout}{run.stderr}")
    return int(run.stdout, 0)


def boot(config, case, image, work):
    report = os.path.join(work, "report.json")
    if os.path.exists(report):
        os.remove(report)
    args = [config["bootsim"], image, *case.sim]
    if case.report:
        args += ["--report", report]
    try:
        run = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=50)
    except subprocess.TimeoutExpired:
        raise Failure("bootsim did not end within 50 seconds")
    got_report = None
    if os.path.exists(report):
        with open(report) as f:
            got_report = f.read()
    return run.returncode, run.stdout.decode("latin-1"), run.stderr.decode("latin-1"), got_report


def visible(text):
    return text.replace("\r", "\\r").replace("\x1b", "\\e")


def diff(what, expected, got):
    lines = difflib.unified_diff(visible(expected).splitlines(keepends=True),
                                 visible(got).splitlines(keepends=True),
                                 f"expected {what}", f"bootsim {what}")
    return "".join(lines)


def expected_path(case, suffix):
    return os.path.join(EXPECTED_DIR, f"{case.name}.{suffix}")


def read_expected(case, suffix):
    path = expected_path(case, suffix)
    if not os.path.exists(path):
        raise Failure(f"{path} is missing; generate it with --update and review it")
    with open(path, "rb") as f:
        return f.read().decode("latin-1")


def check(case, build, values, status, log, err, report):
    problems = []
    if status != case.status:
        problems.append(f"exit status {status}, expected {case.status}")
    for what, suffix, got in (("serial log", "log", log), ("firmware console", "err", err)):
        want = substitute(read_expected(case, suffix), build, values)
        if got != want:
            problems.append(f"{what} differs:\n{diff(what, want, got)}")
    if case.report:
        want = json.loads(substitute(read_expected(case, "json"), build, values))
        if report is None:
            problems.append("no report written")
        elif schema_faults(report):
            problems += schema_faults(report)
        elif json.loads(report) != want:
            problems.append("report differs:\n" + diff("report", json.dumps(want, indent=1),
                                                       json.dumps(json.loads(report), indent=1)))
    if problems:
        raise Failure("\n".join(problems))


def schema_faults(document):
    """What the schema file of the tools' documents finds wrong with one of them."""
    faults = validate_json.faults(validate_json.validator(), document)
    return ["the document breaks the schema file:\n  " + "\n  ".join(faults)] if faults else []


def update(case, build, values, status, log, err, report):
    if status != case.status:
        raise Failure(f"exit status {status}, expected {case.status}; not updated\n{log}{err}")
    outputs = [("log", log), ("err", err)]
    if case.report:
        outputs.append(("json", json.dumps(json.loads(report), indent=1) + "\n"))
    for suffix, text in outputs:
        with open(expected_path(case, suffix), "wb") as f:
            f.write(placeholders(text, build, values).encode("latin-1"))


def run_case(config, case, updating):
    loader = config["loaders"][case.loader]
    if not os.path.exists(loader):
        print(f"{case.name}: skipped, {loader} is not built")
        return SKIPPED
    work = os.path.join(config["work"], case.name)
    os.makedirs(work, exist_ok=True)
    try:
        image = pack(config, case, work)
        values = image_values(image, os.path.splitext(loader)[0] + ".elf",
                              load_address_of(config, case, image))
        build = build_line(config)
        status, log, err, report = boot(config, case, image, work)
        # bootsim names the image as it was given, which differs from one build to the next.
        err = err.replace(image, "@IMAGE@")
        (update if updating else check)(case, build, values, status, log, err, report)
    except Failure as e:
        print(f"{case.name}: FAILED\n{e}")
        return 1
    print(f"{case.name}: {'updated' if updating else 'ok'}")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config", help="sim_config.json of the host build")
    parser.add_argument("--update", action="store_true")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("names", nargs="*")
    a = parser.parse_args()
    if a.list:
        print(";".join(c.name for c in cases.CASES))
        return 0
    if not a.config or not (a.names or a.update):
        parser.error("--config and at least one case (or --update) are needed")
    with open(a.config) as f:
        config = json.load(f)
    unknown = [n for n in a.names if n not in cases.BY_NAME]
    if unknown:
        parser.error(f"unknown cases: {' '.join(unknown)}")
    selected = [cases.BY_NAME[n] for n in a.names] or cases.CASES
    results = [run_case(config, c, a.update) for c in selected]
    if any(r == 1 for r in results):
        return 1
    return SKIPPED if all(r == SKIPPED for r in results) else 0


if __name__ == "__main__":
    sys.exit(main())
