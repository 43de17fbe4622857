#!/usr/bin/python3
"""Each loader image read as a firmware reads it, with python3-pefile: the protection each
section asks for, the zero-initialised data that takes no bytes in the file, the base
relocation directory that lets the firmware place the image anywhere; then the image packed
with a boot set (its sections follow each other in the file, as a signing tool wants them)
and booted on the emulated engine at two load addresses.

  pe_file_test.py --config CONFIG"""
import argparse
import json
import os
import re
import subprocess
import sys

SIM_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim")
sys.path.insert(0, SIM_DIR)
import cases  # noqa: E402
import run_case  # noqa: E402

try:
    import pefile
except ImportError:
    sys.exit("python3-pefile is missing (scripts/setup installs it)")

PAGE = 4096
NX_COMPAT = pefile.DLL_CHARACTERISTICS["IMAGE_DLLCHARACTERISTICS_NX_COMPAT"]
RELOCS_STRIPPED = pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_RELOCS_STRIPPED"]
READ = pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_READ"]
WRITE = pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_WRITE"]
EXECUTE = pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_EXECUTE"]
BASERELOC = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]
# What each section of the loader may do; the boot set's section is data the loader rewrites.
PROTECTION = {".text": READ | EXECUTE, ".rodata": READ, ".rela": READ, ".data": READ | WRITE,
              ".reloc": READ, ".bss": READ | WRITE, ".modules": READ | WRITE}
# Two places a firmware could give the image: the stub firmware's own choice and a low one.
LOAD_ADDRESSES = [None, 0x50001000]


def name_of(section):
    return section.Name.rstrip(b"\0").decode()


def elf_relocation_targets(elf):
    out = subprocess.run(["aarch64-linux-gnu-readelf", "-rW", elf], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    return [int(m.group(1), 16) for m in re.finditer(r"^([0-9a-f]{16})\s+[0-9a-f]+\s+R_", out, re.M)]


def section_problems(pe, file_size):
    problems = []
    if not pe.OPTIONAL_HEADER.DllCharacteristics & NX_COMPAT:
        problems.append("DllCharacteristics does not declare NX_COMPAT")
    if pe.FILE_HEADER.Characteristics & RELOCS_STRIPPED:
        problems.append("the file says its relocations are stripped")
    if not pe.OPTIONAL_HEADER.DATA_DIRECTORY[BASERELOC].Size:
        problems.append("no base relocation directory: the firmware cannot place it elsewhere")
    end = pe.OPTIONAL_HEADER.SizeOfHeaders
    for s in pe.sections:
        name, flags = name_of(s), s.Characteristics & (READ | WRITE | EXECUTE)
        if flags & WRITE and flags & EXECUTE:
            problems.append(f"{name} is both writable and executable")
        if PROTECTION.get(name) != flags:
            problems.append(f"{name} has the protection {flags:#x}")
        if s.VirtualAddress % PAGE:
            problems.append(f"{name} starts at {s.VirtualAddress:#x}, inside a page")
        if s.SizeOfRawData and s.PointerToRawData != end:
            problems.append(f"{name}'s file data starts at {s.PointerToRawData:#x}, "
                            f"not right behind the data before it at {end:#x}")
        end = max(end, s.PointerToRawData + s.SizeOfRawData)
    if end != file_size:
        problems.append(f"the file holds {file_size - end} bytes that no section claims")
    return problems


def loader_problems(path, elf):
    pe = pefile.PE(path)
    problems = section_problems(pe, os.path.getsize(path))
    bss, bss_end = run_case.elf_symbol(elf, "_bss"), run_case.elf_symbol(elf, "_bss_end")
    for s in pe.sections:
        if s.VirtualAddress < bss_end and bss < s.VirtualAddress + s.SizeOfRawData:
            problems.append(f"{name_of(s)} carries zero-initialised data [{bss:#x}, "
                            f"{bss_end:#x}) in the file")
    # The start relocates the image after the firmware has protected its sections.
    for target in elf_relocation_targets(elf):
        holder = [s for s in pe.sections
                  if s.VirtualAddress <= target < s.VirtualAddress + s.Misc_VirtualSize]
        if not holder or not holder[0].Characteristics & WRITE:
            problems.append(f"a relocation writes to {target:#x}, outside the writable data")
            break
    return problems


def boots(config, image, sim, address):
    args = [config["bootsim"], image, "--engine", "emulated", *sim]
    if address is not None:
        args += ["--load-address", hex(address)]
    run = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    out = run.stdout.decode("latin-1")
    if run.returncode != 0 or "Starting kernel" not in out:
        return [f"loaded at {address or 'the firmware choice'}: status {run.returncode}, "
                f"stderr:\n{run.stderr.decode('latin-1')}"]
    return []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    config = json.load(open(parser.parse_args().config))
    failed = False
    for board, case_name in (("rcar3", "one_node"), ("qemu", "one_node_qemu")):
        work = os.path.join(config["work"], "pe_file_" + board)
        os.makedirs(work, exist_ok=True)
        loader = config["loaders"][board]
        problems = loader_problems(loader, config["elfs"][board])
        case = cases.BY_NAME[case_name]
        image = run_case.pack(config, case, work)
        problems += [f"packed: {p}" for p in section_problems(pefile.PE(image),
                                                              os.path.getsize(image))]
        for address in LOAD_ADDRESSES:
            problems += boots(config, image, case.sim, address)
        for p in problems:
            print(f"{os.path.basename(loader)}: {p}")
        failed = failed or bool(problems)
        if not problems:
            print(f"{os.path.basename(loader)}: {os.path.getsize(loader)} bytes, "
                  f"boots at two load addresses")
    sys.exit(1 if failed else 0)


main()
