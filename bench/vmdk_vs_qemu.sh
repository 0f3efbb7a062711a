#!/usr/bin/env bash
# Speed of zvdd's stream-optimised VMDK writer against qemu-img.  Not a test.
# Makes three inputs of the given size in the given directory (random,
# half-zero: alternating random and zero MiBs, and mixed: the start of a tar
# stream of /usr/lib) and converts each, in paired runs (see bench/lib.sh
# for the pairing, the ratios and the peak RSS), with
#   qemu-img convert -f raw -O vmdk -o subformat=streamOptimized in q.vmdk
#   zvdd if=in of='z.vmdk?pack_level=6'   (qemu deflates at zlib level 6)
#   zvdd if=in of=s.vmdk                  (level 0, "stored")
# Every output is checked with `qemu-img compare` after its run before its
# time counts.  The rows name the output sizes in bytes (qemu-img/zvdd).
#
# usage: bench/vmdk_vs_qemu.sh [dir=/tmp] [size=256M] [pairs=7]
#   size takes the suffixes K, M, G (powers of 1024).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

dir=${1:-/tmp}
size=${2:-256M}
ZV_PAIRS=${3:-7}
zv_need_zvdd
zv_need_tools qemu-img:qemu-utils python3:python3
bytes=$(zv_bytes "$size")

zv_workdir "$dir" vmdk_bench
head -c "$bytes" /dev/urandom >"$work/random.in"
python3 - "$work/half-zero.in" "$bytes" <<'PY'
import os, sys
path, size = sys.argv[1], int(sys.argv[2])
mib = 1 << 20
with open(path, "wb") as f:
    i = 0
    while i * mib < size:
        n = min(mib, size - i * mib)
        f.write(os.urandom(n) if i % 2 == 0 else bytes(n))
        i += 1
PY
{ tar -cf - /usr/lib 2>/dev/null || true; } | head -c "$bytes" >"$work/mixed.in"

for s in qemu zvdd6 stored; do
    eval "prep_$s() { rm -f \"\$work/$s.vmdk\"; }"
    eval "check_$s() { qemu-img compare -q \"\$in\" \"\$work/$s.vmdk\" || zv_fail \"$s \$input: image differs from its input\"; }"
done
size_of() { stat -c %s "$work/$1.vmdk"; }

zv_machine
printf 'size %s bytes in %s\n' "$bytes" "$dir"
zv_head
for input in random half-zero mixed; do
    in=$work/$input.in
    cat "$in" >/dev/null # warm the cache
    cmd_qemu=(qemu-img convert -f raw -O vmdk -o subformat=streamOptimized "$in" "$work/qemu.vmdk")
    cmd_zvdd6=("$zvdd" "if=$in" "of=$work/zvdd6.vmdk?pack_level=6")
    cmd_stored=("$zvdd" "if=$in" "of=$work/stored.vmdk")
    zv_rounds qemu zvdd6 stored
    zv_row "$input: level 6 ($(size_of qemu)/$(size_of zvdd6))" "qemu-img convert" qemu zvdd6
    zv_row "$input: stored ($(size_of qemu)/$(size_of stored))" "qemu-img convert" qemu stored
done
