#!/usr/bin/env python3
"""The schema file refuses what a reader of the documents could not rely on: one small valid
document of each kind passes, and each fault of the table is refused. Every document the
tools write in the other tests is validated where it is written."""
import copy
import json
import sys

import validate_json

RANGE = {"first": "0x49100000", "last": "0x4910ffff", "size": 65536}
REPORT = {
    "schema": "bootset/1", "document": "report", "kernel_entry": "0x48200000",
    "module_target": "0x49100000",
    "ram": [{"first": "0x48000000", "last": "0x7fffffff", "size": 939524096, "type": 6,
             "type_name": "Ram", "sub_type": 0, "name": "ram", "label": ".ram"}],
    "regions": [],
    "nodes": [{"node": 0, "kip": "0x48201000", "pager0_entry": "0x48800000",
               "roottask_entry": "0x48a00000", "mbi": "0x48000000", "platform": "rcar3",
               "features": ["release 2"],
               "descriptors": [{"type": 1, "type_name": "Ram", "sub_type": 0, "flag": 0,
                                "first": "0x48000000", "last": "0x7fffffff",
                                "size": 939524096}],
               "options": None, "cpu": {"midr_el1": "0x411fd070"}}],
    "modules": [dict(RANGE, type=1, type_name="Kernel", cmdline="k", name="k", label="k",
                     md5="03d036f1f93daebed0e44c5a4ecfc6c0", md5_ok=True)],
}
CHECK = {
    "schema": "bootset/1", "document": "check", "image": "boot.efi", "bootable": False,
    "products": [
        {"product": "r8a7795", "platform": "rcar3", "prr": "0x00004f10", "verdict": "BOOTABLE",
         "kernel_entry": "0x48200000", "module_area": RANGE, "free_ram": 1, "warnings": []},
        {"product": "r8a7796", "platform": "rcar3", "prr": "0x00005210",
         "verdict": "NOT BOOTABLE", "step": "moving the modules", "last_progress_line": "",
         "message": ["fatal"], "warnings": []},
        {"product": "qemu-virt", "platform": "qemu-virt", "verdict": "NO VERDICT",
         "problem": "no RAM", "warnings": []}],
}
LIST = {
    "schema": "bootset/1", "document": "list", "loader": None, "loader_cmdline": "",
    "image_attributes": [{"key": "tool", "value": "bootimage 1.0"}], "signed": False,
    "signers": [], "check": CHECK,
    "modules": [{"index": 0, "type": 5, "type_name": None, "name": "c", "size": 1,
                 "offset": 4096, "cmdline": "c", "md5": "x", "attributes": []}],
}
PACK = {"schema": "bootset/1", "document": "pack", "output": "boot.efi", "written": True,
        "check": CHECK}
MEASUREMENTS = {
    "banks": ["sha256"],
    "events": [{"pcr": 8, "type": 13, "text": "loader command line", "size": 0,
                "digests": {"sha256": "e3b0c442"}},
               {"pcr": 9, "type": 13, "text": "module 0 k", "size": 1,
                "digests": {"sha256": "4bf5122f"}}],
    "pcrs": {"sha256": {"8": "de6a91ac", "9": "eafbab05"}},
}
PCR = {"schema": "bootset/1", "document": "pcr", "image": "boot.efi",
       "measurements": MEASUREMENTS}


def changed(document, path, value=None, delete=False):
    d = copy.deepcopy(document)
    at = d
    for key in path[:-1]:
        at = at[key]
    if delete:
        del at[path[-1]]
    else:
        at[path[-1]] = value
    return d


FAULTS = [
    ("another schema number", changed(REPORT, ["schema"], "bootset/2")),
    ("an unknown document", changed(REPORT, ["document"], "verdict")),
    ("an address as a number", changed(REPORT, ["kernel_entry"], 0x48200000)),
    ("an address in capitals", changed(REPORT, ["nodes", 0, "kip"], "0x4820A000")),
    ("a report without its modules", changed(REPORT, ["modules"], delete=True)),
    ("a range without its size", changed(REPORT, ["modules", 0, "size"], delete=True)),
    ("a region type the loader has not", changed(REPORT, ["ram", 0, "type_name"], "Memory")),
    ("a digest that is no MD5", changed(REPORT, ["modules", 0, "md5"], "03d0")),
    ("a verdict of no kind", changed(CHECK, ["products", 0, "verdict"], "FINE")),
    ("BOOTABLE without the kernel entry",
     changed(CHECK, ["products", 0, "kernel_entry"], delete=True)),
    ("NOT BOOTABLE without the step", changed(CHECK, ["products", 1, "step"], delete=True)),
    ("NO VERDICT without the problem", changed(CHECK, ["products", 2, "problem"], delete=True)),
    ("a product register of other width", changed(CHECK, ["products", 0, "prr"], "0x4f10")),
    ("a listing whose check is no check document", changed(LIST, ["check", "document"], "pack")),
    ("a module type beyond 7", changed(LIST, ["modules", 0, "type"], 8)),
    ("a pack document without 'written'", changed(PACK, ["written"], delete=True)),
    ("a measurement into a PCR the loader leaves alone",
     changed(PCR, ["measurements", "events", 0, "pcr"], 10)),
    ("a prediction without the PCR values", changed(PCR, ["measurements", "pcrs"], delete=True)),
    ("a PCR value in capitals", changed(PCR, ["measurements", "pcrs", "sha256", "9"], "EAFB")),
    ("a report's measurements of an unknown bank",
     changed(dict(REPORT, measurements=MEASUREMENTS), ["measurements", "banks"], ["md5"])),
]


def main():
    checker = validate_json.validator()
    failed = 0
    for name, document in (("report", REPORT), ("check", CHECK), ("list", LIST),
                           ("pack", PACK), ("pack without a check", dict(PACK, check=None)),
                           ("pcr", PCR), ("report with measurements",
                                          dict(REPORT, measurements=MEASUREMENTS))):
        faults = validate_json.faults(checker, json.dumps(document))
        if faults:
            print(f"the valid {name} document is refused: {faults}")
            failed += 1
    for name, document in FAULTS:
        if not validate_json.faults(checker, json.dumps(document)):
            print(f"not refused: {name}")
            failed += 1
    print(f"{len(FAULTS)} faults, {failed} problems")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
