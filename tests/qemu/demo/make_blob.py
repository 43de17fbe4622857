#!/usr/bin/env python3
"""Writes the demo's binary module: SIZE bytes that depend on nothing but SIZE, so every build
packs the same file and a lost or shifted byte changes the module's digest."""
import hashlib
import sys


def main():
    size, path = int(sys.argv[1], 0), sys.argv[2]
    with open(path, "wb") as out:
        written = 0
        counter = 0
        while written < size:
            block = hashlib.sha256(b"demo blob %d" % counter).digest()
            block = block[: size - written]
            out.write(block)
            written += len(block)
            counter += 1


if __name__ == "__main__":
    main()
