#!/usr/bin/env python3
"""Declares in a PE file's DllCharacteristics that the image runs with its data not
executable (NX_COMPAT), which objcopy cannot set, and puts the PE checksum right again.

  pe-nx-compat.py FILE"""
import struct
import sys

NX_COMPAT = 0x0100
PE32PLUS = 0x20B


def checksum(data, skip):
    total = 0
    for at in range(0, len(data), 2):
        if skip <= at < skip + 4:
            continue
        total += data[at] | (data[at + 1] << 8 if at + 1 < len(data) else 0)
        total = (total & 0xFFFF) + (total >> 16)
    return ((total & 0xFFFF) + (total >> 16) + len(data)) & 0xFFFFFFFF


def main():
    path = sys.argv[1]
    with open(path, "rb") as f:
        data = bytearray(f.read())
    optional = struct.unpack_from("<I", data, 0x3C)[0] + 24
    if struct.unpack_from("<H", data, optional)[0] != PE32PLUS:
        sys.exit(f"error: {path} is not a PE32+ file")
    dll_at, sum_at = optional + 70, optional + 64
    flags = struct.unpack_from("<H", data, dll_at)[0]
    struct.pack_into("<H", data, dll_at, flags | NX_COMPAT)
    struct.pack_into("<I", data, sum_at, checksum(data, sum_at))
    with open(path, "wb") as f:
        f.write(data)


main()
