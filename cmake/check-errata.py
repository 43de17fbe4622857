#!/usr/bin/env python3
"""Fails when the linked loader holds an instruction sequence that Cortex-A53 errata 835769
or 843419 can corrupt. R-Car Gen3 boots on a Cortex-A53 when its mode pins say so, and
the loader's own code and the libraries linked into it (picolibc, gnu-efi) run there alike.

835769: a 64-bit multiply-accumulate (MADD, MSUB, SMADDL, SMSUBL, UMADDL, UMSUBL with an
accumulator other than XZR) directly after a load, store or prefetch can give a wrong
result. The scan takes every pair of instructions at consecutive addresses, across
function boundaries too, since a multiply-accumulate can only be reached right after a
memory access by falling through to it: whatever branches to it is a branch, not a memory
access. Every encoding of the load/store class counts as a memory access (exclusives,
pairs, SIMD and FP, prefetch); only a general-register load whose result the
multiply-accumulate reads is let pass, since the dependency makes the core wait for it
(the compiler's workaround leaves these pairs as they are, too).

843419: an ADRP at page offset 0xff8 or 0xffc, followed by a load or store (any but a
load pair) and then, as the next or the one after it, a load or store with an unsigned
immediate offset based on the ADRP's register, can address the wrong page. The scan
takes every such sequence whatever the instruction between does, which is the rule the
linker's workaround applies; a linked image with the workaround has none left. Offsets
are link addresses: the image's sections are 4 KiB aligned, so the firmware loads it with
the same page offsets.

Data inside the code (literal pools, read-only data) is not scanned: the disassembler
shows it as data by the assembler's mapping symbols.

  check-errata.py OBJDUMP ELF"""
import re
import subprocess
import sys

INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\t([0-9a-f]{8}) \t(\S+)")


def field(word, low, width):
    return (word >> low) & ((1 << width) - 1)


def is_memory_access(word):
    # The load/store class: op0 (bits 28-25) is x1x0.
    return word & 0x0A000000 == 0x08000000


def is_load_pair(word):
    # Load/store pair (no-allocate, post-index, offset, pre-index) with L set.
    return word & 0x38000000 == 0x28000000 and field(word, 22, 1) == 1


def loaded_registers(word):
    """The general registers a load writes with its result, or none for a store, a
    prefetch, an atomic or a SIMD and FP access."""
    if field(word, 26, 1):
        return ()
    rt, rt2 = field(word, 0, 5), field(word, 10, 5)
    if word & 0x3F000000 == 0x08000000:  # exclusive and ordered
        if not field(word, 22, 1):
            return ()
        return (rt, rt2) if field(word, 21, 1) else (rt,)
    if word & 0x38000000 == 0x28000000:  # pair
        return (rt, rt2) if field(word, 22, 1) else ()
    if word & 0x3B000000 == 0x18000000:  # literal
        return () if field(word, 30, 2) == 3 else (rt,)
    if word & 0x38000000 == 0x38000000:  # single register
        if word & 0x3B000000 == 0x38000000 and field(word, 21, 1) and field(word, 10, 2) == 0:
            return ()  # atomic memory operation
        size, opc = field(word, 30, 2), field(word, 22, 2)
        if opc == 0 or (size == 3 and opc == 2):
            return ()
        return (rt,)
    return ()


def is_multiply_accumulate(word):
    # 64-bit data processing, three sources: MADD/MSUB (op31 000), SMADDL/SMSUBL (001),
    # UMADDL/UMSUBL (101); Ra = XZR makes it a plain multiply.
    return (word & 0xFF000000 == 0x9B000000 and field(word, 21, 3) in (0, 1, 5)
            and field(word, 10, 5) != 31)


def reads(mla):
    return {field(mla, 5, 5), field(mla, 16, 5), field(mla, 10, 5)}


def is_adrp(word):
    return word & 0x9F000000 == 0x90000000


def is_unsigned_offset_access(word):
    return word & 0x3B000000 == 0x39000000


def erratum_835769(first, second):
    if not (is_memory_access(first) and is_multiply_accumulate(second)):
        return False
    loaded = {r for r in loaded_registers(first) if r != 31}
    return not loaded & reads(second)


def erratum_843419(address, words):
    adrp = words[0]
    if not is_adrp(adrp) or address & 0xFFF not in (0xFF8, 0xFFC) or len(words) < 3:
        return False
    second = words[1]
    if not is_memory_access(second) or is_load_pair(second):
        return False
    base = field(adrp, 0, 5)
    return any(is_unsigned_offset_access(w) and field(w, 5, 5) == base for w in words[2:4])


def runs(disassembly):
    """Instructions at consecutive addresses, as lists of (address, word, mnemonic)."""
    run = []
    for line in disassembly.splitlines():
        m = INSTRUCTION.match(line)
        if not m or m.group(3).startswith("."):
            if run and not line.strip().endswith(">:") and line.strip():
                yield run
                run = []
            continue
        address, word = int(m.group(1), 16), int(m.group(2), 16)
        if run and run[-1][0] + 4 != address:
            yield run
            run = []
        run.append((address, word, m.group(3)))
    if run:
        yield run


def main():
    objdump, elf = sys.argv[1:]
    text = subprocess.run([objdump, "-d", elf], check=True, stdout=subprocess.PIPE,
                          universal_newlines=True).stdout
    instructions = accumulates = adrps = 0
    found = []
    for run in runs(text):
        words = [w for _, w, _ in run]
        for i, (address, word, mnemonic) in enumerate(run):
            instructions += 1
            accumulates += is_multiply_accumulate(word)
            adrps += is_adrp(word) and address & 0xFFF in (0xFF8, 0xFFC)
            if i + 1 < len(run) and erratum_835769(word, words[i + 1]):
                found.append(f"erratum 835769: {mnemonic} at {address:#x} directly followed by "
                             f"{run[i + 1][2]} at {address + 4:#x}")
            if erratum_843419(address, words[i:i + 4]):
                found.append(f"erratum 843419: adrp at {address:#x} heads a load or store "
                             "sequence across the page")
    for problem in found:
        print(f"error: {elf}: {problem}", file=sys.stderr)
    if found:
        return 1
    print(f"{elf}: Cortex-A53 errata 835769 and 843419 clear: {instructions} instructions, "
          f"{accumulates} 64-bit multiply-accumulates, none directly after a memory access; "
          f"{adrps} ADRP at page offset 0xff8 or 0xffc, none heading the sequence")
    return 0


if __name__ == "__main__":
    sys.exit(main())
