#!/usr/bin/env bash
# Copy speed of zvdd against GNU dd.  Not a test.
# Rows, each in paired runs (see bench/lib.sh for the pairing, the ratios
# and the peak RSS):
#   start-up  a copy of 1 MiB at bs=1M: what a run costs besides its data
#             (three times the pairs: the runs are short);
#   wipe      `zvdd clear_mode=0` against `dd if=/dev/zero conv=notrunc
#             bs=2M` over a file of the size;
#   copy      a random file of the size at bs=64K, 256K, 1M and 4M, an
#             all-zero one at 1M, and the random one with conv=fsync at 1M.
# Both tools write one output file that exists before the runs (each
# truncates it, as dd does by default).  Every output is checked after its
# run (cmp) before its time counts.  Use tmpfs for CPU-bound figures, and
# ZV_BENCH_CPUS to pin on a busy machine.
#
# usage: bench/copy_vs_dd.sh [dir=/tmp] [size=1G] [pairs=7]
#   size takes the suffixes K, M, G (powers of 1024).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

dir=${1:-/tmp}
size=${2:-1G}
ZV_PAIRS=${3:-7}
zv_need_zvdd
bytes=$(zv_bytes "$size")
zv_workdir "$dir" copy_bench
head -c "$bytes" /dev/urandom >"$work/random.in"
head -c "$bytes" /dev/zero >"$work/zero.in"
head -c 1048576 /dev/urandom >"$work/small.in"
out=$work/out
cp "$work/small.in" "$out"

check_dd() { cmp -s "$in" "$out" || zv_fail "dd: output differs from $in"; }
check_zvdd() { cmp -s "$in" "$out" || zv_fail "zvdd: output differs from $in"; }

zv_machine
printf 'size %s bytes in %s\n' "$bytes" "$dir"
zv_head

in=$work/small.in
cmd_dd=(dd "if=$in" "of=$out" bs=1M)
cmd_zvdd=("$zvdd" "if=$in" "of=$out" bs=1M)
pairs=$ZV_PAIRS
ZV_PAIRS=$((pairs * 3))
zv_pair "start-up: 1 MiB, bs=1M" "dd" dd zvdd
ZV_PAIRS=$pairs

# the wipe: a file of the size, all zeros after every run
wipe=$work/wipe
cp "$work/random.in" "$wipe"
check_wipe() {
    [ "$(stat -c %s "$wipe")" -eq "$bytes" ] || zv_fail "wipe changed the size"
    cmp -s -n "$bytes" "$wipe" /dev/zero || zv_fail "wipe left data"
}
cmd_ddw=(dd if=/dev/zero "of=$wipe" bs=2M iflag=count_bytes "count=$bytes" conv=notrunc)
cmd_zvw=("$zvdd" "of=$wipe" clear_mode=0)
check_ddw() { check_wipe; }
check_zvw() { check_wipe; }
zv_pair "wipe with zeros" "dd if=/dev/zero notrunc" ddw zvw
rm -f "$wipe"

for row in random:64K random:256K random:1M random:4M zero:1M random:1M:fsync; do
    IFS=: read -r kind bs conv <<<"$row"
    in=$work/$kind.in
    cat "$in" >/dev/null
    extra=()
    if [ -n "$conv" ]; then extra=("conv=$conv"); fi
    cmd_dd=(dd "if=$in" "of=$out" "bs=$bs" "${extra[@]}")
    cmd_zvdd=("$zvdd" "if=$in" "of=$out" "bs=$bs" "${extra[@]}")
    zv_pair "copy $kind, bs=$bs${conv:+, conv=$conv}" "dd" dd zvdd
done
