#!/usr/bin/env python3
"""Runs a benchmark command and checks that it ends well and prints each named figure with a
number, so that a change that breaks a benchmark fails a test. No figure is judged.

  check_figures.py FIGURE... -- COMMAND...

A FIGURE is the start of an output line (a name, or a label ending in a colon); the line
must go on with a number."""
import re
import subprocess
import sys


def main():
    if "--" not in sys.argv:
        sys.exit(__doc__)
    split = sys.argv.index("--")
    figures, command = sys.argv[1:split], sys.argv[split + 1:]
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    sys.stdout.write(done.stdout)
    if done.returncode != 0:
        sys.exit(f"check_figures: {command[0]} ended with status {done.returncode}")
    missing = [f for f in figures
               if not re.search(rf"^\s*{re.escape(f)}\s+[0-9][0-9.]*\b", done.stdout, re.M)]
    if missing:
        sys.exit("check_figures: not printed: " + ", ".join(missing))


if __name__ == "__main__":
    main()
