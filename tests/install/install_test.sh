#!/bin/sh
# install_test.sh BUILD_DIR VERSION: the installed tools, their man pages and completions
# (the package and the example: example_test.py).
set -eu
build=$1 version=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/install_test.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/bootimage bin/bootsim share/vq_bootstrap/bootstrap-rcar3.efi \
  share/vq_bootstrap/bootstrap-qemu.efi share/vq_bootstrap/bootset.schema.json share/man/man1/bootimage.1 share/man/man1/bootsim.1 \
  share/bash-completion/completions/bootimage share/bash-completion/completions/bootsim \
  lib/cmake/vq_bootstrap/vq_bootstrap-config.cmake lib/cmake/vq_bootstrap/vq_bootstrap-targets.cmake \
  share/vq_bootstrap/examples/minimal-os/CMakeLists.txt; do
  test -f "$work/prefix/$f" || { echo "not installed: $f"; exit 1; }
done
test "$("$work/prefix/bin/bootimage" --version)" = "bootimage $version"
test "$("$work/prefix/bin/bootsim" --version)" = "bootsim $version"
# The man pages render without a warning.
for page in bootimage bootsim; do
  warnings=$(groff -man -ww -z "$work/prefix/share/man/man1/$page.1" 2>&1)
  test -z "$warnings" || { echo "$page.1: $warnings"; exit 1; }
done

# The completions offer what the tools take; bash-completion's helpers are stood in for.
# completes TOOL WANTED WORDS...: completing the last of WORDS offers WANTED.
completes()
{
  tool=$1
  shift
  bash -c '
    _init_completion() { cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
      words=("${COMP_WORDS[@]}") cword=$COMP_CWORD; }
    _filedir() { COMPREPLY=(FILE); }
    compopt() { :; }
    . "$1"; shift
    want=$1; shift
    COMP_WORDS=("$@") COMP_CWORD=$(($# - 1))
    "_${COMP_WORDS[0]}"
    [ "${COMPREPLY[*]}" = "$want" ] || { echo "$* completes to ${COMPREPLY[*]}, not $want"; exit 1; }
  ' _ "$work/prefix/share/bash-completion/completions/$tool" "$@"
}
completes bootimage pack bootimage pac
completes bootimage --kernel bootimage pack --ker
completes bootimage FILE bootimage pack --kernel k
completes bootimage qemu-virt bootimage check x.efi --platform q
completes bootimage "--index --name --loader --output --help" bootimage extract x.efi --
completes bootsim --engine bootsim x.efi --eng
completes bootsim emulated bootsim x.efi --engine e
completes bootsim --overrun bootsim x.efi --ov
completes bootsim edk2-1g bootsim x.efi --firmware edk2-
