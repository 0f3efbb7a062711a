#!/usr/bin/env bash
# Sync and diff speed of zvdd against in-place peers.  Not a test.
# Makes a random input of the given size and an identical copy in the given
# directory (tmpfs for CPU-bound numbers), then, in paired runs (see
# bench/lib.sh for the pairing, the ratios and the peak RSS):
#   - a sync that changes nothing: zvdd sync_mode=auto against dcfldd
#     diffwr=on (and rsync --inplace --no-whole-file when installed);
#   - the same onto a copy with 1% of its 64 KiB items changed;
#   - a compare of the two equal files: zvdd diff_mode=bs against cmp and
#     qemu-img compare.
# Each sync starts from a fresh copy of its target (untimed) and its output
# is checked with cmp before its time counts; a compare must find the files
# equal.
#
# usage: bench/sync_vs_peers.sh [dir=/tmp] [size=1G] [pairs=7]
#   size takes the suffixes K, M, G (powers of 1024).
# Bench-only tools: packages dcfldd and qemu-utils (rsync optional).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

dir=${1:-/tmp}
size=${2:-1G}
ZV_PAIRS=${3:-7}
zv_need_zvdd
zv_need_tools dcfldd:dcfldd qemu-img:qemu-utils cmp:diffutils python3:python3
have_rsync=0
if command -v rsync >/dev/null 2>&1; then have_rsync=1; fi
bytes=$(zv_bytes "$size")

zv_workdir "$dir" sync_bench
in=$work/in
tgt=$work/tgt
head -c "$bytes" /dev/urandom >"$in"
cp "$in" "$work/same"
cp "$in" "$work/changed"
# 1% of the 64 KiB items get 16 new bytes each
python3 - "$work/changed" "$bytes" <<'PY'
import os, random, sys
path, size = sys.argv[1], int(sys.argv[2])
items = size // 65536
rnd = random.Random(1)
with open(path, "r+b") as f:
    for i in rnd.sample(range(items), max(1, items // 100)):
        f.seek(i * 65536 + rnd.randrange(65536 - 16))
        f.write(os.urandom(16))
PY

cmd_zvdd=("$zvdd" "if=$in" "of=$tgt" sync_mode=auto)
cmd_dcfldd=(dcfldd "if=$in" "of=$tgt" bs=1M conv=notrunc diffwr=on)
cmd_rsync=(rsync --inplace --no-whole-file "$in" "$tgt")
sides=(zvdd dcfldd)
if [ "$have_rsync" = 1 ]; then sides+=(rsync); fi
for s in "${sides[@]}"; do
    eval "prep_$s() { cp \"\$from\" \"\$tgt\"; }"
    eval "check_$s() { cmp -s \"\$in\" \"\$tgt\" || zv_fail \"$s: output differs from the input\"; }"
done

zv_machine
printf 'size %s bytes in %s\n' "$bytes" "$dir"
zv_head
cat "$in" "$work/same" "$work/changed" >/dev/null
for case in noop changed; do
    from=$work/same label="sync, nothing changed"
    if [ "$case" = changed ]; then from=$work/changed label="sync, 1% changed"; fi
    zv_rounds "${sides[@]}"
    zv_row "$label" "dcfldd diffwr=on" dcfldd zvdd
    if [ "$have_rsync" = 1 ]; then zv_row "$label" "rsync --inplace" rsync zvdd; fi
done

cmd_zvdiff=("$zvdd" "if=$in" "of=$work/same" diff_mode=bs)
cmd_cmp=(cmp "$in" "$work/same")
cmd_qemu=(qemu-img compare -f raw -F raw "$in" "$work/same")
zv_rounds zvdiff cmp qemu
zv_row "diff_mode=bs, equal files" "cmp" cmp zvdiff
zv_row "diff_mode=bs, equal files" "qemu-img compare" qemu zvdiff
