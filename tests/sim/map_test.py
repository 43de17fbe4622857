#!/usr/bin/env python3
"""The memory map as a user sees it. For each golden bootsim run, `render` draws the map
with bootsim --map, renders the SVG to PNG with librsvg's rsvg-convert and checks that the
picture is not blank, has the size the SVG declares, and names (with exact inclusive
ranges in the tooltips) everything the run's expected report or failure holds. `twin`
runs one case of the text twin (--map -) and finds the rows it must show, in address
order.

  map_test.py --config CONFIG render CASE
  map_test.py --config CONFIG twin NAME
  map_test.py --list-render | --list-twins"""
import argparse
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
import zlib

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cases  # noqa: E402
import run_case  # noqa: E402

SVG = "{http://www.w3.org/2000/svg}"

# What the title and the failure lines of each failed run's map say, and the request the
# map draws against the banks (None: the loader names no request).
FAILURES = {
    "mem_overlap": ("the boot stopped: region overlap",
                    "request: a new Ram region 'ram' overlaps the RAM list"),
    "modaddr_bogus": ("the boot stopped: Bogus '-modaddr 0xffffffffb7ffffff' parameter", None),
    "modaddr_above_ram": ("the boot stopped: fatal: could not find free RAM region for modules",
                          "request: 0x2b000 bytes above 0x748000000"),
    "modaddr_in_firmware_one_bank": (
        "the boot stopped: fatal: could not find free RAM region for modules",
        "request: 0x2b000 bytes above 0x7dd00000"),
    "modules_129": ("the boot stopped: pkg/bootstrap/server/src/startup:824: void "
                    "startup(const char*): Assertion `mbi->mods_count <= 128' failed.", None),
    "hyp_el1": ("the boot stopped: Kernel requires EL2 (virtualization) but running in EL1.",
                None),
    "no_kernel": ("the boot stopped: No kernel module available", None),
    "mem_one_too_many": ("the boot stopped: Bootstrap: add_nolimitcheck: Region overflow", None),
    "no_kip": ("the boot stopped: No KIP found!", None),
    "regions_full": ("the boot stopped: Too many memory descriptors for the kernel info page: "
                     "298 needed, room for 208", None),
    "regions_one_too_many": ("the boot stopped: Bootstrap: add_nolimitcheck: Region overflow",
                             None),
    "kernel_at_top": ("the boot stopped: Binary outside memory", None),
    "unprocessed_loader": ("the boot stopped: bootstrap ELF file post-processing did not run",
                           None),
    # The loader waits at "-wait" and no key comes: the map shows where the boot stands.
    "wait_no_keys": ("the loader waits for a key, and the keys of --keys ran out: Vq "
                     "Bootstrapper is waiting for key input to continue...", None),
    # The serial port is off: the map can only say that the boot stopped.
    "panic_noserial": ("the boot stopped", None),
    "no_platform": ("the boot stopped", None),
}


class Twin:
    """A text-twin case: a golden case, or a boot set of its own, and the rows (regular
    expressions over whole lines) that must appear in this order."""

    def __init__(self, name, case, rows, first_module_offset=True):
        self.name, self.case, self.rows = name, case, rows
        self.first_module_offset = first_module_offset


def row(first, last, size, kind, what):
    return rf"0x0*{first:x}\s+{'0x0*%x' % last if last is not None else ''}\s+{re.escape(size)}" \
           rf"\s+{kind}\s+{what}"


NAIVE = cases.Module("module", cases.PLAIN, "cfg/na\u00efve", "-x")

TWINS = [
    # Two "-mem=" banks far apart: the gap between them, the loader image outside RAM.
    Twin("two_banks_and_a_gap", cases.BY_NAME["mem_two"], [
        row(0x40000000, 0x4fffffff, "256 MiB", "bank", "RAM bank 0, 256 MiB"),
        row(0x40000000, 0x40000fff, "4 KiB", "Root", r"\.mbi_rt, 4 KiB"),
        row(0x48200000, None, "", "mark", "kernel entry"),
        row(0x48201000, 0x48201fff, "4 KiB", "page", r"kernel info page \(node 0\)"),
        row(0x48203000, 0x482030bf, "192 bytes", "page", r"kernel options \(node 0\)"),
        row(0x49100000, 0x4912a227, "168.5 KiB", "area", "module area, 168.5 KiB"),
        row(0x49100000, 0x4911347f, "77.1 KiB", "module", "boot/kernel, 77.1 KiB, digest ok"),
        row(0x49100000, None, "", "target", "-modaddr target$"),
        row(0x4912a228, 0x4fffffff, "110.8 MiB", "free", "free 110.8 MiB"),
        # The firmware loads the image right below its own memory at 0x7dcf0000.
        r"0x0*50000000\s+0x0*7dc[0-9a-f]{5}\s+\S+ MiB\s+gap\s+no RAM",
        r"0x000000007dc[0-9a-f]{5}\s+0x000000007dceffff\s+\S+ KiB\s+loader\s+loader image, .*",
        r"0x0*[0-9a-f]+\s+0x[0-9a-f]{16}\s+\S+ GiB\s+gap\s+no RAM",
        row(0x600000000, 0x63fffffff, "1 GiB", "bank", "RAM bank 1, 1 GiB"),
        row(0x600000000, 0x63fffffff, "1 GiB", "free", "free 1 GiB"),
    ]),
    # Presetting fills the free RAM, and with it the module files the loader released.
    Twin("released_modules_fail_their_digest", cases.BY_NAME["presetmem"], [
        row(0x49100000, 0x4911347f, "77.1 KiB", "module", "boot/kernel, 77.1 KiB, DIGEST MISMATCH"),
        row(0x49114000, 0x49126227, "72.5 KiB", "module", "boot/pager0, 72.5 KiB, DIGEST MISMATCH"),
        row(0x49127000, 0x4912a227, "12.5 KiB", "module",
            "boot/roottask, 12.5 KiB, DIGEST MISMATCH"),
    ]),
    # No room above the module target in any bank: the request stands against each one.
    Twin("request_against_every_bank", cases.BY_NAME["modaddr_above_ram"], [
        "memory map: the boot stopped: fatal: could not find free RAM region for modules",
        r"\s+need 2b000 bytes above 748000000",
        row(0x48000000, 0x7fffffff, "896 MiB", "bank", "RAM bank 0, 896 MiB"),
        # The modules stay where the firmware loaded them, inside the loader's image.
        r"0x[0-9a-f]{16}  0x[0-9a-f]{16}      77.1 KiB  module   boot/kernel, 77.1 KiB, "
        r"digest ok",
        # As high as the request could lie in each bank, at its size.
        row(0x7ffd5000, 0x7fffffff, "172 KiB", "request",
            "request: 0x2b000 bytes above 0x748000000: this bank ends below that"),
        row(0x80000000, 0x4ffffffff, "18 GiB", "gap", "no RAM"),
        row(0x73ffd5000, 0x73fffffff, "172 KiB", "request",
            "request: 0x2b000 bytes above 0x748000000: this bank ends below that"),
        row(0x740000000, 0x747ffffff, "128 MiB", "gap", "no RAM"),
        row(0x748000000, 0x74802afff, "172 KiB", "request",
            r"request: 0x2b000 bytes above 0x748000000$"),
        row(0x748000000, None, "", "target",
            "-modaddr target; the modules begin at 0x[0-9a-f]{16}"),
    ]),
    # The loader in the fourth bank with the module target at its start: the modules are
    # already where the search puts them and do not move, and the map shows them there.
    Twin("modules_left_in_a_far_bank",
         cases.Case("far", cmdline="-modaddr 0x6b8000000",
                    sim=["--load-address", "0x700000000"]), [
        row(0x700000000, 0x73fffffff, "1 GiB", "bank", "RAM bank 3, 1 GiB"),
        r"0x0000000700000000\s+0x[0-9a-f]{16}\s+\S+ KiB\s+loader\s+loader image, .*",
        r"0x0000000700000000\s+target\s+-modaddr target; the modules begin at "
        r"0x00000007000[0-9a-f]{2}000",
        r"0x00000007000[0-9a-f]{2}000\s+0x00000007000[0-9a-f]{5}\s+77.1 KiB\s+module\s+"
        r"boot/kernel, .*",
    ], first_module_offset=False),
    # The bytes of a plain module left out of the board's RAM, as the check runs it: the
    # module is moved as ever, and the map makes no digest claim about it.
    Twin("module_bytes_left_out",
         cases.Case("left_out", modules=cases.standard() + [cases.plain(3)],
                    sim=["--skip-module-bytes"]), [
        r"0x[0-9a-f]{16}  0x[0-9a-f]{16}      77.1 KiB  module   boot/kernel, 77.1 KiB, "
        r"digest ok",
        r"0x[0-9a-f]{16}  0x[0-9a-f]{16}  +\d+ bytes  module   cfg/plain003, \d+ bytes, "
        r"bytes left out",
    ]),
    # A name in UTF-8 is shown as it is.
    Twin("utf8_names", cases.Case("utf8", modules=cases.standard() + [NAIVE]), [
        r".*module\s+cfg/na\u00efve, \d+ bytes, digest ok",
    ]),
]
TWINS_BY_NAME = {t.name: t for t in TWINS}


def rendered_cases():
    return cases.CASES


def pack(config, case, work, first_module_offset=True):
    if first_module_offset or not case.packed:
        return run_case.pack(config, case, work)
    files = {cases.KERNEL: os.path.join(config["fixtures"], cases.KERNEL),
             cases.PAGER0: os.path.join(config["fixtures"], cases.PAGER0),
             cases.ROOTTASK: os.path.join(config["fixtures"], cases.ROOTTASK),
             cases.PLAIN: run_case.make_plain_file(work)}
    image = os.path.join(work, "boot.efi")
    args = [config["bootimage"], "pack", "--loader", config["loaders"][case.loader], "-o", image,
            "--cmdline", case.cmdline, "--no-check"]
    for m in case.modules:
        args += m.pack_args(files)
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    return image


def boot(config, case, image, map_arg):
    run = subprocess.run([config["bootsim"], image, *case.sim, "--map", map_arg],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=50)
    if run.returncode != case.status:
        raise run_case.Failure(f"bootsim ended with {run.returncode}, not {case.status}:\n"
                               f"{run.stderr.decode('latin-1')}")
    return run.stdout.decode("utf-8", "replace")


def png_pixels(path):
    """Width, height, bytes per pixel and the pixel rows of an 8-bit RGB or RGBA PNG, the
    forms rsvg-convert writes."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise run_case.Failure(f"{path} is not a PNG file")
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack_from(">I4s", data, at)
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour = header[:4]
    if depth != 8 or colour not in (2, 6):
        raise run_case.Failure(f"unexpected PNG format: depth {depth}, colour type {colour}")
    bpp = 3 if colour == 2 else 4
    raw, stride = zlib.decompress(idat), bpp * width
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - bpp] if i >= bpp else 0
            up, up_left = previous[i], previous[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xff
            elif kind == 2:
                line[i] = (line[i] + up) & 0xff
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xff
            elif kind == 4:
                p = left + up - up_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - up_left)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc
                                      else up_left)) & 0xff
        rows.append(bytes(line))
        previous = line
    return width, height, bpp, rows


def png_size(path):
    with open(path, "rb") as f:
        return struct.unpack(">II", f.read(24)[16:24])


def check_png(svg_root, png, small_png):
    """The picture at full size has the size the SVG declares; a quarter-size rendering,
    which is quicker to decode here, shows boxes, text and lines."""
    want = (int(svg_root.get("width")), int(svg_root.get("height")))
    if png_size(png) != want:
        raise run_case.Failure(f"the PNG is {png_size(png)}, the SVG declares {want}")
    width, height, bpp, rows = png_pixels(small_png)
    colours, inked = set(), 0
    for line in rows:
        for x in range(0, len(line), bpp):
            pixel = line[x:x + bpp]
            colours.add(pixel)
            inked += pixel != b"\xff" * bpp
    # Boxes in several fills, text and lines: a blank or one-colour picture is a fault.
    if len(colours) < 6 or inked < width * height // 50:
        raise run_case.Failure(f"the picture looks blank: {len(colours)} colours, "
                               f"{inked} of {width * height} pixels drawn")


def tooltips(svg_root):
    return [t.text or "" for t in svg_root.iter(f"{SVG}title")]


def texts(svg_root):
    return [t.text or "" for t in svg_root.iter(f"{SVG}text")]


def inclusive(first, last):
    return f"[0x{first:016x}, 0x{last:016x}] inclusive"


def expected_labels(config, case, image):
    """(label, exact range or None) pairs the map must show, from the expected report."""
    with open(run_case.expected_path(case, "json")) as f:
        text = f.read()
    loader_elf = os.path.splitext(config["loaders"][case.loader])[0] + ".elf"
    values = run_case.image_values(image, loader_elf, run_case.load_address_of(config, case, image))
    report = json.loads(run_case.substitute(text, run_case.build_line(config), values))
    want = [("kernel entry", None)]
    for r in report["ram"]:
        want.append(("RAM bank", inclusive(int(r["first"], 16), int(r["last"], 16))))
    for r in report["regions"]:
        want.append((r["label"], inclusive(int(r["first"], 16), int(r["last"], 16))))
    for n in report["nodes"]:
        want.append((f"kernel info page (node {n['node']})", None))
        if n["options"]:
            want.append((f"kernel options (node {n['node']})", None))
    for m in report["modules"]:
        want.append((m["name"] + ", ", inclusive(int(m["first"], 16), int(m["last"], 16))))
    want.append(("loader image", None))
    return want


def render(config, case):
    if not shutil.which("rsvg-convert"):
        raise run_case.Failure("rsvg-convert is missing (Debian's librsvg2-bin; scripts/setup)")
    work = os.path.join(config["work"], "map_" + case.name)
    os.makedirs(work, exist_ok=True)
    image = pack(config, case, work)
    svg, png = os.path.join(work, "map.svg"), os.path.join(work, "map.png")
    small_png = os.path.join(work, "map-quarter.png")
    for stale in (svg, png, small_png):
        if os.path.exists(stale):
            os.remove(stale)
    boot(config, case, image, svg)
    root = ElementTree.parse(svg).getroot()
    for out, zoom in ((png, "1"), (small_png, "0.25")):
        run = subprocess.run(["rsvg-convert", "--zoom", zoom, "-o", out, svg],
                             stderr=subprocess.PIPE, text=True)
        if run.returncode != 0 or not os.path.exists(out):
            raise run_case.Failure(f"rsvg-convert failed: {run.stderr}")
    check_png(root, png, small_png)

    tips, shown = tooltips(root), texts(root)
    missing = []
    if case.report:
        for label, exact in expected_labels(config, case, image):
            if not any(t.startswith(label) and (exact is None or exact in t) for t in tips):
                missing.append(f"{label} {exact or ''}")
        if not any(s.startswith("kernel called at ") for s in shown):
            missing.append("the title")
    else:
        title, request = FAILURES[case.name]
        if title not in shown:
            missing.append(f"the title {title!r}")
        if request and not any(t.startswith(request) for t in tips):
            missing.append(f"the request {request!r}")
    if missing:
        raise run_case.Failure("the map lacks:\n  " + "\n  ".join(missing) +
                               f"\n(picture in {work})")


def twin(config, t):
    work = os.path.join(config["work"], "twin_" + t.name)
    os.makedirs(work, exist_ok=True)
    image = pack(config, t.case, work, t.first_module_offset)
    out = boot(config, t.case, image, "-")
    table = out[out.index("\nmemory map: ") + 1:].splitlines()
    at = 0
    for pattern in t.rows:
        found = next((i for i in range(at, len(table)) if re.fullmatch(pattern, table[i])), None)
        if found is None:
            raise run_case.Failure(f"no row {pattern!r} after row {at}:\n" + "\n".join(table))
        at = found + 1
    firsts = [int(line[:18], 16) for line in table if re.match(r"0x[0-9a-f]{16} ", line)]
    if firsts != sorted(firsts):
        raise run_case.Failure("the rows are not in address order:\n" + "\n".join(table))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config")
    parser.add_argument("--list-render", action="store_true")
    parser.add_argument("--list-twins", action="store_true")
    parser.add_argument("what", nargs="?", choices=["render", "twin"])
    parser.add_argument("name", nargs="?")
    a = parser.parse_args()
    if a.list_render:
        print(";".join(c.name for c in rendered_cases()))
        return 0
    if a.list_twins:
        print(";".join(t.name for t in TWINS))
        return 0
    if not a.config or not a.what or not a.name:
        parser.error("--config, render|twin and a name are needed")
    with open(a.config) as f:
        config = json.load(f)
    known = {c.name for c in rendered_cases()} if a.what == "render" else TWINS_BY_NAME
    if a.name not in known:
        parser.error(f"unknown {a.what} case {a.name}")
    case = cases.BY_NAME[a.name] if a.what == "render" else TWINS_BY_NAME[a.name].case
    if not os.path.exists(config["loaders"][case.loader]):
        print(f"{a.name}: skipped, {config['loaders'][case.loader]} is not built")
        return run_case.SKIPPED
    try:
        if a.what == "render":
            render(config, case)
        else:
            twin(config, TWINS_BY_NAME[a.name])
    except run_case.Failure as e:
        print(f"{a.name}: FAILED\n{e}")
        return 1
    print(f"{a.name}: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
