#!/usr/bin/env python3
"""Runs the examples of the kernel author's guide as the guide shows them.

  guide_test.py offsets GUIDE SOURCE                  the offset tables against include/
  guide_test.py sim GUIDE SOURCE BUILD FIXTURES       build, pack and dry-run the example
  guide_test.py qemu GUIDE SOURCE BUILD FIXTURES      boot it under QEMU and compare

The guide's code blocks carry a name behind their language: a file (kernel.cc, ...), a
command block (build, rcar3, nodes, firmware, measured, qemu) or an expected output
(rcar3-log, rcar3-report, nodes-log, firmware-log, measured-log, qemu-log). Files are written into a fresh folder; command blocks run there with
bash, with the tools installed from BUILD into a temporary prefix and the two assignments
the guide shows (VQ_BOOTSTRAP and PREFIX) pointing at SOURCE and that prefix. The root
pager and root task are the fixture programs. An expected log must appear in the output
line by line, in order; an expected report must be part of bootsim's report."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

BLOCK = re.compile(r"^```\S+ (\S+)\n(.*?)^```$", re.M | re.S)
ASSIGNMENTS = {"VQ_BOOTSTRAP": "VQ_BOOTSTRAP=$HOME/vq-bootstrap",
               "PREFIX": "PREFIX=/opt/vq-bootstrap"}
# The guide's tables of fields: the struct of each section, and a row's field and offset.
SECTION_STRUCTS = {"## The kernel info page": "vq_kernel_info_t",
                   "## The kernel options record": "vq_kernel_options_t"}
ROW = re.compile(r"^\| `(\w+)` \| (\d+) \|", re.M)
TIMEOUT = 120


def blocks(guide):
    return {name: text for name, text in BLOCK.findall(guide)}


def fail(message, output=""):
    if output:
        print(output)
    sys.exit(message)


def offsets(guide_path, source):
    guide = open(guide_path).read()
    asserts = []
    for heading, struct in SECTION_STRUCTS.items():
        start = guide.index(heading)
        end = guide.find("\n## ", start + 1)
        for field, offset in ROW.findall(guide[start:end]):
            asserts.append(f'static_assert(offsetof({struct}, {field}) == {offset}, '
                           f'"the guide places {struct}::{field} at {offset}");')
    if len(asserts) < 10:
        fail(f"only {len(asserts)} table rows found in {guide_path}")
    unit = "\n".join(['#include <stddef.h>', '#include "kernel_info_page.h"',
                      '#include "kernel_options_page.h"', *asserts, ""])
    include = subprocess.run(["aarch64-linux-gnu-gcc", "-print-file-name=include"],
                             capture_output=True, text=True, check=True).stdout.strip()
    run = subprocess.run(["aarch64-linux-gnu-g++", "-std=c++17", "-ffreestanding", "-nostdinc",
                          "-nostdinc++", "-isystem", include, "-I", os.path.join(source, "include"),
                          "-fsyntax-only", "-x", "c++", "-"],
                         input=unit, capture_output=True, text=True)
    if run.returncode != 0:
        fail("the guide's offsets disagree with include/", run.stderr)
    print(f"{len(asserts)} offsets agree")


class Example:
    def __init__(self, guide_path, source, build, fixtures, work):
        self.blocks = blocks(open(guide_path).read())
        self.source, self.work = source, work
        self.prefix = os.path.join(work, "prefix")
        subprocess.run(["cmake", "--install", build, "--prefix", self.prefix], check=True,
                       stdout=subprocess.DEVNULL)
        for name, text in self.blocks.items():
            if "." in name:
                with open(os.path.join(work, name), "w") as f:
                    f.write(text)
        for program in ("pager0.elf", "roottask.elf"):
            shutil.copy(os.path.join(fixtures, program), work)
        with open(os.path.join(work, "config.txt"), "w") as f:
            f.write("a configuration file\n")
        self.run("build")

    def run(self, name):
        script = self.blocks[name]
        values = {"VQ_BOOTSTRAP": self.source, "PREFIX": self.prefix}
        prelude = "set -e\n"
        for variable, line in ASSIGNMENTS.items():
            if line in script:
                script = script.replace(line, f"{variable}={values[variable]}")
            else:
                prelude += f"{variable}={values[variable]}\n"
        run = subprocess.run(["bash", "-c", prelude + script], cwd=self.work, capture_output=True,
                             text=True, errors="replace", timeout=TIMEOUT)
        if run.returncode not in (0, 125):  # 125: qemu-boot stopped at its --stop-on text
            fail(f"the guide's '{name}' commands failed with status {run.returncode}",
                 run.stdout + run.stderr)
        return run.stdout.replace("\r\n", "\n")

    def expect_log(self, name, output):
        position = 0
        lines = output.splitlines()
        for wanted in self.blocks[name].splitlines():
            try:
                position = lines.index(wanted, position) + 1
            except ValueError:
                fail(f"'{name}': not in the output (in this order): {wanted!r}", output)

    def report(self, image, *options):
        path = os.path.join(self.work, image + ".json")
        subprocess.run([os.path.join(self.prefix, "bin/bootsim"), image, "--report", path,
                        *options], cwd=self.work, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        with open(path) as f:
            return json.load(f)


def contains(actual, expected, where="report"):
    """Whether every key of `expected` has its value in `actual`; a list matches element by
    element from the start."""
    if isinstance(expected, dict):
        if not isinstance(actual, dict):
            return f"{where}: not an object"
        for key, value in expected.items():
            if key not in actual:
                return f"{where}.{key}: missing"
            problem = contains(actual[key], value, f"{where}.{key}")
            if problem:
                return problem
        return None
    if isinstance(expected, list):
        if not isinstance(actual, list) or len(actual) < len(expected):
            return f"{where}: fewer than {len(expected)} entries"
        for i, value in enumerate(expected):
            problem = contains(actual[i], value, f"{where}[{i}]")
            if problem:
                return problem
        return None
    return None if actual == expected else f"{where}: {actual!r}, not {expected!r}"


def sim(example):
    output = example.run("rcar3")
    example.expect_log("rcar3-log", output)
    with open(os.path.join(example.work, "report.json")) as f:
        problem = contains(json.load(f), json.loads(example.blocks["rcar3-report"]))
    if problem:
        fail(f"'rcar3-report': {problem}")
    example.expect_log("nodes-log", example.run("nodes"))
    example.expect_log("firmware-log", example.run("firmware"))
    example.expect_log("measured-log", example.run("measured"))


def kernel_view(report):
    """What the example kernel prints for the first node of a bootsim report."""
    node = report["nodes"][0]
    lines = [f"node {int(node['node']):#x} pager0 {node['pager0_entry']} "
             f"roottask {node['roottask_entry']}"]
    lines += [f"string {s}" for s in node["features"]]
    lines += [f"descriptor {d['type']:#x} {d['sub_type']:#x} {d['flag']:#x} {d['first']} "
              f"{d['last']}" for d in node["descriptors"]]
    lines += [f"module {m['type']:#x} {m['first']} {int(m['last'], 16) + 1:#x} {m['cmdline']}"
              for m in report["modules"]]
    options = node["options"]
    lines.append(f"options flags {options['flags']} kmemsize {options['kmemsize']:#x} "
                 f"kmo_cmd {options['kmo_cmd']}")
    return lines


def qemu(example):
    output = example.run("qemu")
    example.expect_log("qemu-log", output)
    # What the kernel read from memory is what the loader wrote, as bootsim reads it back.
    printed = output.split("  Starting kernel ", 1)[1].splitlines()[1:]
    expected = kernel_view(example.report("boot-qemu.efi", "--platform", "qemu-virt"))
    if printed[:len(expected)] != expected:
        fail("the example kernel printed something else than bootsim's report holds:\n" +
             "\n".join(expected), "\n".join(printed))


def main():
    mode, guide, source, *rest = sys.argv[1:]
    if mode == "offsets":
        return offsets(guide, source)
    build, fixtures = rest
    with tempfile.TemporaryDirectory(prefix="guide_test.") as work:
        example = Example(guide, source, build, fixtures, work)
        {"sim": sim, "qemu": qemu}[mode](example)
    return 0


if __name__ == "__main__":
    sys.exit(main())
