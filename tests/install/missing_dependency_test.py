#!/usr/bin/env python3
"""A configure step that misses a dependency stops with one line that names it and the
command that installs it, for the board presets and for the release preset, whose loader
images are configured only at build time.

missing_dependency_test.py SOURCE
"""
import subprocess
import sys
import tempfile

# preset, cache setting, the line the configure step stops with
CASES = [
    ("efi-qemu", "-DGNU_EFI_ROOT=/nonexistent/usr",
     "gnu-efi for arm64 (/nonexistent/usr/lib/libgnuefi.a) is missing"
     " (Debian package gnu-efi:arm64, unpacked): run scripts/setup"),
    ("efi-rcar3", "-DPICOLIBC_ROOT=/nonexistent",
     "picolibc for aarch64 (/nonexistent/lib/release/libc.a) is missing"
     " (Debian package picolibc-aarch64-linux-gnu): run scripts/setup"),
    ("release", "-DGNU_EFI_ROOT=/nonexistent/usr",
     "gnu-efi for arm64 (/nonexistent/usr/lib/libgnuefi.a) is missing"
     " (Debian package gnu-efi:arm64, unpacked): run scripts/setup"),
]


def main():
    source = sys.argv[1]
    failed = False
    for preset, setting, line in CASES:
        with tempfile.TemporaryDirectory(prefix="missing_dependency.") as build:
            done = subprocess.run(["cmake", "--preset", preset, "-B", build, setting],
                                  cwd=source, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True)
        # CMake indents the message's line; it does not wrap it.
        if done.returncode == 0 or line not in [l.strip() for l in done.stdout.splitlines()]:
            print(done.stdout)
            print(f"FAIL: {preset} {setting}: status {done.returncode}, no line '{line}'")
            failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
