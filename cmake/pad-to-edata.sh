#!/bin/sh
# objcopy's raw output stops at the last byte of the last section, short of _edata, which
# crt0's PE header gives as the image size; the firmware refuses such a file.
set -e
edata=$(aarch64-linux-gnu-nm "$1" | awk '$3 == "_edata" { print $1 }')
size=$(stat -c %s "$2")
want=$((0x$edata))
[ "$size" -le "$want" ] || { echo "error: $2 is larger than _edata" >&2; exit 1; }
truncate -s "$want" "$2"
