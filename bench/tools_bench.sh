#!/usr/bin/env bash
# The image tool and bootsim at the scale of real boot sets, beside md5sum and cp over the
# same bytes in the same run: pack, verify and extract of a 1 GiB set, list of it, and the
# check and a bootsim run of a 900 MiB set, and bootsim's refusal of a set that does not fit. Each figure is the best of three runs, with the
# files in the page cache; memory is the peak resident set (/usr/bin/time). The sets are
# made in TMPDIR and removed afterwards.
#
#   bench/tools_bench.sh BUILD_DIR FIXTURES_DIR
#
# BUILD_DIR holds bootimage and bootsim (the release preset's build/release), FIXTURES_DIR
# the fixture kernel, root pager and root task (a host build's tests/fixtures);
# scripts/bench-tools builds both and runs this.
set -euo pipefail
build=$1 fixtures=$2
top=$(cd "$(dirname "$0")/.." && pwd)
bootimage=$build/bootimage bootsim=$build/bootsim
loader=$top/build/efi-rcar3/bootstrap-rcar3.efi
work=$(mktemp -d "${TMPDIR:-/tmp}/tools_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# best_of KEY LABEL COMMAND...: the shortest elapsed time of three runs (kept in t_KEY)
# and the peak memory of the command and its children.
best_of()
{
  local key=$1 label=$2 best="" mem=0 start end seconds kib
  shift 2
  for _ in 1 2 3; do
    start=$EPOCHREALTIME
    /usr/bin/time -f "%M" -o "$work/time" "$@" >"$work/out" 2>&1 ||
      { cat "$work/out"; exit 1; }
    end=$EPOCHREALTIME
    seconds=$(awk "BEGIN{print $end - $start}")
    read -r kib <"$work/time"
    if [ -z "$best" ] || awk "BEGIN{exit !($seconds < $best)}"; then best=$seconds; fi
    [ "$kib" -gt "$mem" ] && mem=$kib
  done
  printf '%-34s %8.3f s %9.1f MiB\n' "$label" "$best" "$(awk "BEGIN{print $mem/1024}")"
  eval "t_$key=$best"
}

ratio() { awk "BEGIN{printf \"%.2f\", $1 / $2}"; }

echo "== boot set of 1 GiB: the fixture kernel, modules of 512, 256 and 255.9 MiB (in $work)"
cp "$fixtures/kernel.elf" "$work/kernel.elf"
kernel_size=$(stat -c %s "$work/kernel.elf")
head -c 512M /dev/urandom >"$work/a.bin"
head -c 256M /dev/urandom >"$work/b.bin"
head -c $((256 * 1024 * 1024 - kernel_size)) /dev/urandom >"$work/c.bin"
modules=("$work/kernel.elf" "$work/a.bin" "$work/b.bin" "$work/c.bin")
cat "${modules[@]}" >/dev/null

best_of md5sum "md5sum of the modules" md5sum "${modules[@]}"
best_of cp "cp of the modules" sh -c 'cat "$@" >"$0"' "$work/copy" "${modules[@]}"
best_of pack "pack (--no-check)" "$bootimage" pack --loader "$loader" -o "$work/set.efi" --no-check \
  --kernel "$work/kernel.elf" --module "$work/a.bin" --module "$work/b.bin" \
  --module "$work/c.bin"
best_of verify "verify" "$bootimage" verify "$work/set.efi"
best_of extract "extract of every module" sh -c 'for i in 0 1 2 3; do
  "$0" extract "$1" --index $i -o "$2/out.$i" || exit 1; done' "$bootimage" "$work/set.efi" "$work"
cmp "$work/out.1" "$work/a.bin"
best_of list "list" "$bootimage" list "$work/set.efi"
rm -f "$work"/out.* "$work/copy"

echo
echo "pack / md5sum:    $(ratio "$t_pack" "$t_md5sum")   (goal: at most 2)"
echo "verify / md5sum:  $(ratio "$t_verify" "$t_md5sum")   (goal: at most 2)"
echo "extract / md5sum: $(ratio "$t_extract" "$t_md5sum")   (goal: at most 2)"
echo "list:             $(awk "BEGIN{printf \"%.1f\", $t_list * 1000}") ms   (goal: under 50 ms)"
echo "largest module:   512 MiB     (goal: peak memory under 64 MiB + 512 MiB)"

echo
echo "== boot set of 900 MiB: kernel, root pager, root task and a module of 899.5 MiB"
rm -f "$work"/*.bin "$work/set.efi"
head -c $((899 * 1024 * 1024 + 512 * 1024)) /dev/urandom >"$work/big.bin"
"$bootimage" pack --loader "$loader" -o "$work/big.efi" --no-check --kernel "$work/kernel.elf" \
  --pager0 "$fixtures/pager0.elf" --roottask "$fixtures/roottask.elf" --module "$work/big.bin"
rm -f "$work/big.bin"
# Loaded into the second bank, 1 GiB on both products, as the firmware would place it.
best_of check "check (both R-Car products)" "$bootimage" check "$work/big.efi" \
  --load-address 0x600000000
best_of check_host "check --engine host" "$bootimage" check "$work/big.efi" \
  --load-address 0x600000000 --engine host
best_of bootsim "bootsim --report (r8a7795)" "$bootsim" "$work/big.efi" --keys xxxxxxxx \
  --load-address 0x600000000 --report "$work/report.json"
best_of bootsim_emulated "bootsim --engine emulated --report" "$bootsim" "$work/big.efi" \
  --keys xxxxxxxx --load-address 0x600000000 --engine emulated --report "$work/report.json"
# At 0x70000000 the first bank has 256 MiB left: refused before anything is copied.
best_of refusal "bootsim refusing it at 0x70000000" sh -c '"$0" "$1" --load-address 0x70000000
  test $? -eq 1' "$bootsim" "$work/big.efi"
echo
echo "check / check --engine host: $(ratio "$t_check" "$t_check_host")   (goal: at most 2)"
echo "the 900 MiB set:             $(($(stat -c %s "$work/big.efi") / 1048576)) MiB   (goal: check's peak memory under the set + 128 MiB)"
