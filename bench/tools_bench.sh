#!/usr/bin/env bash
# The image tool and bootsim at the scale of real boot sets, beside md5sum and cp over the
# same bytes in the same run: pack, verify and extract of a 1 GiB set, list of it, and the
# check and a bootsim run of a 900 MiB set, and bootsim's refusal of a set that does not
# fit. Each figure is the best of three runs, with the files in the page cache; memory is
# the peak resident set (/usr/bin/time). The sets are made in TMPDIR and removed afterwards.
#
#   bench/tools_bench.sh [--quick] BUILD_DIR FIXTURES_DIR
#
# BUILD_DIR holds bootimage and bootsim (the release preset's build/release), FIXTURES_DIR
# the fixture kernel, root pager and root task (a host build's tests/fixtures);
# scripts/bench-tools builds both and runs this. --quick makes the sets 256 times smaller
# (4 MiB and 3.5 MiB), runs each command once and has bootsim refuse the small set where
# 2 MiB are left.
set -euo pipefail
runs=3 scale=1 refuse_at=0x70000000 room="256 MiB"
if [ "${1:-}" = --quick ]; then
  runs=1 scale=256 refuse_at=0x7fe00000 room="2 MiB"
  shift
fi
build=$1 fixtures=$2
mib() { echo $(($1 * 1024 * 1024 / scale)); }
in_mib() { awk "BEGIN{print $1 / 1048576}"; }
top=$(cd "$(dirname "$0")/.." && pwd)
bootimage=$build/bootimage bootsim=$build/bootsim
loader=$top/build/efi-rcar3/bootstrap-rcar3.efi
work=$(mktemp -d "${TMPDIR:-/tmp}/tools_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# best_of KEY LABEL COMMAND...: the shortest elapsed time of the runs (kept in t_KEY)
# and the peak memory of the command and its children.
best_of()
{
  local key=$1 label=$2 best="" mem=0 start end seconds kib
  shift 2
  for _ in $(seq "$runs"); do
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

cp "$fixtures/kernel.elf" "$work/kernel.elf"
kernel_size=$(stat -c %s "$work/kernel.elf")
echo "== boot set of $(in_mib "$(mib 1024)") MiB: the fixture kernel, modules of" \
  "$(in_mib "$(mib 512)"), $(in_mib "$(mib 256)") and" \
  "$(in_mib $(($(mib 256) - kernel_size))) MiB (in $work)"
head -c "$(mib 512)" /dev/urandom >"$work/a.bin"
head -c "$(mib 256)" /dev/urandom >"$work/b.bin"
head -c $(($(mib 256) - kernel_size)) /dev/urandom >"$work/c.bin"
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
echo "largest module:   $(in_mib "$(mib 512)") MiB     (goal: peak memory under 64 MiB + the module)"

echo
echo "== boot set of $(in_mib "$(mib 900)") MiB: kernel, root pager, root task and a module of" \
  "$(in_mib $(($(mib 900) - $(mib 1) / 2))) MiB"
rm -f "$work"/*.bin "$work/set.efi"
head -c $(($(mib 900) - $(mib 1) / 2)) /dev/urandom >"$work/big.bin"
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
# At $refuse_at the first bank has $room left: refused before anything is copied.
best_of refusal "bootsim refusing it at $refuse_at" sh -c '"$0" "$1" --load-address "$2"
  test $? -eq 1' "$bootsim" "$work/big.efi" "$refuse_at"
echo
echo "check / check --engine host: $(ratio "$t_check" "$t_check_host")   (goal: at most 2)"
echo "the set:                     $(in_mib "$(stat -c %s "$work/big.efi")") MiB   (goal: check's peak memory under the set + 128 MiB)"
