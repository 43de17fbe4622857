#!/usr/bin/env python3
"""Keeps the manual page of the loader's options in step with the options the loader reads.

  options_reference_test.py check SOURCE       the page as `man -l` renders it from SOURCE/docs
  options_reference_test.py installed BUILD    the page and the guide installed from BUILD
  options_reference_test.py self-test SOURCE   the comparison refuses a page or a table that
                                               lacks an option of the other

The loader's options are every option text that the core in src/ searches with find_option,
option_value or separated_value, and the entries of kernel_option_table. A search of the
kernel's command line (the variable kernel_cmdline), one by the kernel's matching rule
(Option_match::Anywhere) or a text with a leading blank (the kernel options' spelling)
belongs to the page's KERNEL OPTIONS, every other one to its LOADER OPTIONS. Each
kernel option's entry must also name its flag and, for a value option, the offset it
stores at."""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

PAGE = "vq_bootstrap-options"
SEARCH = re.compile(r'\b(?:find_option|option_value|separated_value)\(\s*(\w+)\s*,\s*"([^"]+)"'
                    r'\s*(?:,\s*Option_match::(\w+)\s*)?\)')
TABLE = re.compile(r"kernel_option_table\[\d+\]\s*=\s*\{(.*?)\n\};", re.S)
TABLE_ENTRY = re.compile(
    r'\{"( -[^"]+)",\s*(0x[0-9a-fA-F]+|Kernel_option_\w+),\s*(?:offsetof\(vq_kernel_options_t,\s*(\w+)\)|0)\}')
HEADER_OFFSET = re.compile(r"offsetof\(vq_kernel_options_t, (\w+)\) == (\d+)")
FLAG_NAME = re.compile(r"(Kernel_option_\w+) = (0x[0-9a-fA-F]+)")
TAG = re.compile(r"^ {7}(-[a-z0-9_]+=?)")
SECTIONS = ("LOADER OPTIONS", "KERNEL OPTIONS")


class Option:
    def __init__(self, name, flag=None, offset=None):
        self.name, self.flag, self.offset = name, flag, offset


def code_options(sources):
    """The options of src/ and the include/ header, as {section: {name: Option}}."""
    found = {section: {} for section in SECTIONS}
    for path in sorted(pathlib.Path(sources, "src").rglob("*.cc")):
        for line, text, match in SEARCH.findall(path.read_text()):
            kernel = line == "kernel_cmdline" or text.startswith(" ") or match == "Anywhere"
            name = text.strip()
            found[SECTIONS[kernel]].setdefault(name, Option(name))
    header = pathlib.Path(sources, "include", "kernel_options_page.h").read_text()
    offsets = dict(HEADER_OFFSET.findall(header))
    flags = {name: int(value, 16) for name, value in FLAG_NAME.findall(header)}
    table = TABLE.search(pathlib.Path(sources, "src/handover/kernel_options.cc").read_text())
    for text, flag, field in TABLE_ENTRY.findall(table.group(1)):
        name = text.strip()
        found["KERNEL OPTIONS"][name] = Option(name, flags[flag] if flag in flags else int(flag, 16),
                                                int(offsets[field]) if field else None)
    kmo_cmd = found["KERNEL OPTIONS"].get("-kmo_cmd")
    if kmo_cmd:
        kmo_cmd.flag = flags["Kernel_option_kmo_cmd"]
    return found


def rendered(command, env=None, cwd=None):
    run = subprocess.run(command, capture_output=True, text=True, cwd=cwd,
                         env=dict(os.environ, LC_ALL="C", MANWIDTH="100", **(env or {})))
    if run.returncode != 0 or not run.stdout:
        sys.exit(f"{' '.join(command)} failed: {run.stderr}")
    return run.stdout


def page_options(text):
    """The entries of the rendered page, as {section: {name: entry text}}."""
    found = {section: {} for section in SECTIONS}
    section, entry = None, None
    for line in text.splitlines():
        if line and not line[0].isspace():
            section = line.strip() if line.strip() in SECTIONS else None
            entry = None
            continue
        if section is None:
            continue
        tag = TAG.match(line)
        if tag:
            entry = tag.group(1)
            found[section][entry] = ""
        if entry:
            found[section][entry] += " " + " ".join(line.split())
    return found


def differences(code, page):
    problems = []
    for section in SECTIONS:
        for name in sorted(code[section].keys() - page[section].keys()):
            problems.append(f"{section}: the loader reads {name}, the page does not list it")
        for name in sorted(page[section].keys() - code[section].keys()):
            problems.append(f"{section}: the page lists {name}, the loader does not read it")
        for name, option in code[section].items():
            entry = page[section].get(name)
            if entry is None:
                continue
            if option.flag is not None and f"flag {option.flag:#x}" not in entry.lower():
                problems.append(f"{section}: {name} sets the flag {option.flag:#x}, "
                                f"its entry does not say so")
            if option.offset is not None and f"offset {option.offset} " not in entry:
                problems.append(f"{section}: {name} stores at offset {option.offset}, "
                                f"its entry does not say so")
    return problems


def groff_warnings(page):
    run = subprocess.run(["groff", "-man", "-ww", "-z", page], capture_output=True, text=True)
    return run.stderr.strip()


def report(problems):
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


def check(sources):
    page = os.path.join(sources, "docs", f"{PAGE}.7")
    warnings = groff_warnings(page)
    if warnings:
        return report([f"{page}: {warnings}"])
    # As the README shows it, from the source tree.
    text = rendered(["man", "-l", f"docs/{PAGE}.7"], cwd=sources)
    return report(differences(code_options(sources), page_options(text)))


def installed(build):
    sources = None
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        for line in cache:
            if line.startswith("CMAKE_HOME_DIRECTORY:"):
                sources = line.split("=", 1)[1].strip()
    with tempfile.TemporaryDirectory(prefix="options_reference.") as work:
        prefix = os.path.join(work, "prefix")
        subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True,
                       stdout=subprocess.DEVNULL)
        problems = []
        for path in (f"share/man/man7/{PAGE}.7", "share/doc/vq_bootstrap/kernel-guide.md"):
            if not os.path.isfile(os.path.join(prefix, path)):
                problems.append(f"not installed: {path}")
        if problems:
            return report(problems)
        text = rendered(["man", "7", PAGE], env={"MANPATH": os.path.join(prefix, "share/man")})
        return report(differences(code_options(sources), page_options(text)))


def self_test(sources):
    """The comparison fails for a page without one of the table's options and for a table
    with an option the page lacks."""
    text = rendered(["man", "-l", os.path.join(sources, "docs", f"{PAGE}.7")])
    code = code_options(sources)
    problems = []
    page = page_options(text)
    del page["KERNEL OPTIONS"]["-kmemsize"]
    if "KERNEL OPTIONS: the loader reads -kmemsize, the page does not list it" not in \
            differences(code, page):
        problems.append("a page without -kmemsize passed")
    with tempfile.TemporaryDirectory(prefix="options_reference.") as work:
        shutil.copytree(os.path.join(sources, "src"), os.path.join(work, "src"))
        shutil.copytree(os.path.join(sources, "include"), os.path.join(work, "include"))
        table = pathlib.Path(work, "src/handover/kernel_options.cc")
        table.write_text(table.read_text().replace(
            '{" -kmo_never_stop", Kernel_option_kmo_never_stop, 0},',
            '{" -kmo_never_stop", Kernel_option_kmo_never_stop, 0},\n    {" -newflag", 0x40, 0},'))
        options = pathlib.Path(work, "src/base/options.cc")
        options.write_text(options.read_text().replace(
            'find_option(cmdline, "-wait", Option_match::Word_start)',
            'find_option(cmdline, "-newwait", Option_match::Word_start)'))
        found = differences(code_options(work), page_options(text))
        for wanted in ("KERNEL OPTIONS: the loader reads -newflag, the page does not list it",
                       "LOADER OPTIONS: the loader reads -newwait, the page does not list it",
                       "LOADER OPTIONS: the page lists -wait, the loader does not read it"):
            if wanted not in found:
                problems.append(f"missing refusal: {wanted} (got {found})")
    page = page_options(text)
    page["KERNEL OPTIONS"]["-nohlt"] = page["KERNEL OPTIONS"]["-nohlt"].replace("0x80", "0x40")
    if "KERNEL OPTIONS: -nohlt sets the flag 0x80, its entry does not say so" not in \
            differences(code, page):
        problems.append("a wrong flag value passed")
    return report(problems)


def main():
    mode, where = sys.argv[1:]
    return {"check": check, "installed": installed, "self-test": self_test}[mode](where)


if __name__ == "__main__":
    sys.exit(main())
