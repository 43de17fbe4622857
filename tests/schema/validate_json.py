#!/usr/bin/env python3
"""Validates JSON documents of bootimage and bootsim against the schema file the tools
install (tools/bootimage/bootset.schema.json).

  validate_json.py FILE...      each file one document
  validate_json.py -            one document on standard input

Exit status 0 when every document is valid, 1 with the first fault of each one that is not,
77 when python3-jsonschema is missing."""
import json
import os
import sys

SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                      "bootimage", "bootset.schema.json")


def validator():
    try:
        import jsonschema
    except ImportError:
        print("python3-jsonschema is missing (scripts/setup installs it)", file=sys.stderr)
        sys.exit(77)
    with open(SCHEMA) as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


def faults(checker, text):
    """The document's faults, as 'where: what' lines; empty when it is valid."""
    try:
        document = json.loads(text)
    except json.JSONDecodeError as e:
        return [f"not JSON: {e}"]
    return [f"{'/'.join(str(p) for p in e.absolute_path) or '(top)'}: {e.message}"
            for e in sorted(checker.iter_errors(document), key=lambda e: list(e.absolute_path))]


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    checker = validator()
    bad = 0
    for path in sys.argv[1:]:
        text = sys.stdin.read() if path == "-" else open(path, encoding="utf-8").read()
        found = faults(checker, text)
        if found:
            bad += 1
            print(f"{path}: not a valid bootset/1 document:\n  " + "\n  ".join(found),
                  file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
