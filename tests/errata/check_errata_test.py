#!/usr/bin/env python3
"""The Cortex-A53 errata check on programs of a few instructions, each assembled and linked
on its own: the sequences it must refuse name their erratum, the others pass. Then the
object of tests/errata/page_end.S: linked without the linker's workaround the check
refuses it, linked as the loader images are it passes.

  check_errata_test.py CHECK PAGE_END_OBJECT PAGE_END_LINKED"""
import os
import subprocess
import sys
import tempfile

OBJDUMP = "aarch64-linux-gnu-objdump"
FIX_843419 = "--fix-cortex-a53-843419"

# At page offset 0xff8 (0xff8 - 4 * n with PAGE_END.format(n)).
PAGE_END = "\t.p2align 12\n\t.rept {}\n\tnop\n\t.endr\n"
AT_FF8 = PAGE_END.format(1022)
AT_FFC = PAGE_END.format(1023)
AT_FF4 = PAGE_END.format(1021)

# Name, code, the erratum the check must name or None, extra linker options.
CASES = [
    ("a store directly followed by a 64-bit madd",
     "str x1, [x0]\nmadd x2, x3, x4, x5", "835769"),
    ("a load whose result the madd accumulates",
     "ldr x5, [x0]\nmadd x2, x3, x4, x5", None),
    ("a load whose result the madd multiplies",
     "ldr w4, [x0]\nmadd x2, x3, x4, x5", None),
    ("a load the madd does not read", "ldr x6, [x0]\nmadd x2, x3, x4, x5", "835769"),
    ("a load pair whose second register the umaddl reads",
     "ldp x6, x5, [sp], #32\numaddl x2, w3, w4, x5", None),
    ("a load pair the umaddl does not read, as the compiler left it in module_record",
     "ldp x29, x30, [sp], #32\numaddl x0, w4, w1, x0", "835769"),
    ("an FP load into the register number the msub reads",
     "ldr d5, [x0]\nmsub x2, x3, x4, x5", "835769"),
    ("a prefetch", "prfm pldl1keep, [x0]\nsmaddl x2, w3, w4, x5", "835769"),
    ("an exclusive store", "stxr w9, x1, [x0]\numsubl x2, w3, w4, x5", "835769"),
    ("a load from the literal pool whose result is accumulated",
     "ldr x5, 1f\nmadd x2, x3, x4, x5\nret\n1: .quad 0", None),
    ("a 32-bit madd", "str x1, [x0]\nmadd w2, w3, w4, w5", None),
    ("a 64-bit mul, which accumulates the zero register", "str x1, [x0]\nmul x2, x3, x4", None),
    ("smulh, no accumulation", "str x1, [x0]\nsmulh x2, x3, x4", None),
    ("one instruction between", "str x1, [x0]\nadd x9, x9, #1\nmadd x2, x3, x4, x5", None),
    ("a store at a function's end and a madd at the next one's start",
     "str x1, [x0]\n.globl next\nnext:\nmadd x2, x3, x4, x5", "835769"),
    ("a store's encoding as data in front of a madd",
     ".word 0xf9000001\nmadd x2, x3, x4, x5", None),
    ("adrp at 0xff8, a store, a load from its page",
     AT_FF8 + "adrp x0, value\nstr x1, [x2]\nldr x3, [x0, #:lo12:value]", "843419"),
    ("the same linked with the linker's workaround",
     AT_FF8 + "adrp x0, value\nstr x1, [x2]\nldr x3, [x0, #:lo12:value]", None, [FIX_843419]),
    ("adrp at 0xffc, a load, one instruction, a store to its page",
     AT_FFC + "adrp x7, value\nldr w1, [x2]\nadd x9, x9, #1\nstr x3, [x7, #:lo12:value]",
     "843419"),
    ("adrp at 0xffc, a store pair, two instructions, a load from its page",
     AT_FFC + "adrp x7, value\nstp x1, x2, [sp]\nadd x9, x9, #1\nadd x9, x9, #1\n"
     "ldr x3, [x7, #:lo12:value]", None),
    ("adrp at 0xff4", AT_FF4 + "adrp x0, value\nstr x1, [x2]\nldr x3, [x0, #:lo12:value]", None),
    ("adrp at 0xff8 followed by a load pair",
     AT_FF8 + "adrp x0, value\nldp x1, x2, [x3]\nldr x3, [x0, #:lo12:value]", None),
    ("adrp at 0xff8, the last access based on another register",
     AT_FF8 + "adrp x0, value\nstr x1, [x2]\nldr x3, [x1, #8]", None),
    ("adrp at 0xff8, the last access with a register offset",
     AT_FF8 + "adrp x0, value\nstr x1, [x2]\nldr x3, [x0, x4]", None),
]


def check(checker, elf):
    run = subprocess.run([sys.executable, checker, OBJDUMP, elf], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, universal_newlines=True)
    return run.returncode, run.stdout + run.stderr


def link(objects, out, options):
    subprocess.run(["aarch64-linux-gnu-ld", "-e", "0", "-Ttext=0x10000", *options, "-o", out,
                    *objects], check=True)


def program(work, name, code, options):
    source = os.path.join(work, "case.s")
    obj = os.path.join(work, "case.o")
    elf = os.path.join(work, "case.elf")
    with open(source, "w") as f:
        f.write(f"\t.text\n{code}\n\tret\n\t.data\n\t.p2align 3\nvalue:\n\t.quad 0\n")
    subprocess.run(["aarch64-linux-gnu-as", source, "-o", obj], check=True)
    link([obj], elf, options)
    return elf


def verdict_problem(what, expected, status, output):
    if expected is None and status != 0:
        return f"{what}: refused:\n{output}"
    if expected is not None and (status != 1 or f"erratum {expected}" not in output):
        return f"{what}: expected erratum {expected}, status {status}:\n{output}"
    return None


def main():
    checker, page_end_object, page_end_linked = sys.argv[1:]
    problems = []
    with tempfile.TemporaryDirectory(prefix="errata-check-") as work:
        for name, code, expected, *options in CASES:
            elf = program(work, name, code, options[0] if options else [])
            problems.append(verdict_problem(name, expected, *check(checker, elf)))
        bare = os.path.join(work, "page_end.elf")
        link([page_end_object], bare, [])
        problems.append(verdict_problem("page_end.S linked without the workaround", "843419",
                                        *check(checker, bare)))
    problems.append(verdict_problem("page_end.S linked as the loader images are", None,
                                    *check(checker, page_end_linked)))
    problems = [p for p in problems if p]
    for p in problems:
        print(p, file=sys.stderr)
    print(f"{len(CASES) + 2 - len(problems)} of {len(CASES) + 2} cases as expected")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
