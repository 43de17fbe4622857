#!/usr/bin/env python3
"""An unpacked loader under real firmware: the start message through the firmware, the
refusal on the serial port, the reboot prompt, and after one key the reset that ends QEMU."""
import subprocess
import sys

EXPECTED = [
    "EFI Vq::Bootstrap",
    "bootstrap ELF file post-processing did not run\r\n\r\n\x1b[1mKey press reboots...\x1b[m\r\n",
    "Rebooting.\r\n\r\n",
]


def main():
    qemu_boot, image, *flags = sys.argv[1:]
    run = subprocess.run([qemu_boot, image, "--keys", "x", "--timeout", "120", *flags],
                         stdout=subprocess.PIPE, timeout=180)
    log = run.stdout.decode("latin-1")
    position = 0
    for text in EXPECTED:
        found = log.find(text, position)
        if found < 0:
            print(log)
            print(f"missing after offset {position}: {text!r}", file=sys.stderr)
            return 1
        position = found + len(text)
    if run.returncode != 0:
        print(log)
        print(f"QEMU did not end by itself (status {run.returncode})", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
