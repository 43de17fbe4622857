#!/bin/sh
# install_test.sh BUILD_DIR OS_PROJECT KERNEL VERSION
set -eu
build=$1 project=$2 kernel=$3 version=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/install_test.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/bootimage bin/bootsim share/vq_bootstrap/bootstrap-rcar3.efi \
  share/vq_bootstrap/bootstrap-qemu.efi share/man/man1/bootimage.1 share/man/man1/bootsim.1 \
  share/bash-completion/completions/bootimage share/bash-completion/completions/bootsim; do
  test -f "$work/prefix/$f" || { echo "not installed: $f"; exit 1; }
done
test "$("$work/prefix/bin/bootimage" --version)" = "bootimage $version"
test "$("$work/prefix/bin/bootsim" --version)" = "bootsim $version"
# The man pages render without a warning.
for page in bootimage bootsim; do
  warnings=$(groff -man -ww -z "$work/prefix/share/man/man1/$page.1" 2>&1)
  test -z "$warnings" || { echo "$page.1: $warnings"; exit 1; }
done

cmake -S "$project" -B "$work/os" -DCMAKE_PREFIX_PATH="$work/prefix" -DKERNEL="$kernel" \
  >"$work/configure.log" || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/os" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
"$work/prefix/bin/bootimage" list "$work/os/boot.efi" | grep -q "^module 0: kernel.elf$"
