#!/usr/bin/env bash
# Disk-image speed of zvdd against the image tools.  Not a test.
# For a random input and a half-zero input of the given size, in paired
# runs (see bench/lib.sh for the pairing, the ratios and the peak RSS):
#   - reading: `qemu-img convert -O raw <img> a.raw` against
#     `zvdd if=<img> of=b.raw` for qcow2, vhdx, vdi and vmdk images, and
#     `ewfexport -u -q -f raw` against zvdd reading the same .E01;
#   - EWF writing: `ewfacquire -u -q -d sha1 -c empty-block|fast|best` against
#     `zvdd of='o2.E01?pack_level=0|1|2'` (the target at fast deflate,
#     pack_level=1, is a time ratio of at most 1.0).
# Every output is checked (cmp, ewfverify) after its run before its time
# counts.  The row names the image size in KiB and, for writes, the sizes
# of the two outputs in bytes (tool/zvdd).
#
# usage: bench/images_vs_tools.sh [dir=/tmp] [size=256M] [pairs=7]
#   size takes the suffixes K, M, G (powers of 1024).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

dir=${1:-/tmp}
size=${2:-256M}
ZV_PAIRS=${3:-7}
zv_need_zvdd
zv_need_tools qemu-img:qemu-utils ewfacquire:ewf-tools ewfexport:ewf-tools ewfverify:ewf-tools
bytes=$(zv_bytes "$size")
zv_workdir "$dir" img_bench
cd "$work"

zv_machine
printf 'size %s bytes in %s\n' "$bytes" "$dir"
zv_head

prep_tool() { rm -f a.raw; }
prep_zvdd() { rm -f b.raw; }
for kind in random halfzero; do
    in=$work/$kind.in
    if [ "$kind" = random ]; then
        head -c "$bytes" /dev/urandom >"$in"
    else
        # every other MiB zero
        python3 -c "
import os, sys
n, out = int(sys.argv[1]), open(sys.argv[2], 'wb')
left = n
i = 0
while left > 0:
    k = min(left, 1 << 20)
    out.write(os.urandom(k) if i % 2 == 0 else bytes(k))
    left -= k
    i += 1" "$bytes" "$in"
    fi
    cat "$in" >/dev/null

    check_tool() { cmp -s a.raw "$in" || zv_fail "tool: a.raw differs from the input"; }
    check_zvdd() { cmp -s b.raw "$in" || zv_fail "zvdd: b.raw differs from the input"; }
    for fmt in qcow2 vhdx vdi vmdk; do
        img=$work/img.$fmt
        qemu-img convert -O "$fmt" "$in" "$img"
        cmd_tool=(qemu-img convert -O raw "$img" a.raw)
        cmd_zvdd=("$zvdd" "if=$img" of=b.raw)
        zv_pair "$kind: read $fmt ($(du -k "$img" | cut -f1)K)" "qemu-img convert" tool zvdd
        rm -f "$img" a.raw b.raw
    done

    ewfacquire -u -q -c fast -t img "$in" >/dev/null 2>&1
    cmd_tool=(ewfexport -u -q -f raw -t a img.E01)
    cmd_zvdd=("$zvdd" if=img.E01 of=b.raw)
    zv_pair "$kind: read E01" "ewfexport" tool zvdd
    rm -f img.E* a.raw b.raw

    prep_acq() { rm -f o1.E*; }
    prep_zvw() { rm -f o2.E*; }
    check_acq() { ewfverify -q o1.E01 >/dev/null || zv_fail "ewfacquire: o1.E01 does not verify"; }
    check_zvw() { ewfverify -q -d sha1 o2.E01 >/dev/null || zv_fail "zvdd: o2.E01 does not verify"; }
    for pair in 0:empty-block 1:fast 2:best; do
        lvl=${pair%%:*}
        comp=${pair#*:}
        cmd_acq=(ewfacquire -u -q -d sha1 -c "$comp" -t o1 "$in")
        cmd_zvw=("$zvdd" "if=$in" "of=o2.E01?pack_level=$lvl")
        zv_rounds acq zvw
        zv_row "$kind: write $comp/$lvl ($(stat -c %s o1.E01)/$(stat -c %s o2.E01))" "ewfacquire" acq zvw
    done
    rm -f o1.E* o2.E* "$in"
done
