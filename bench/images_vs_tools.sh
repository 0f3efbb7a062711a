#!/usr/bin/env bash
# Disk-image speed of zvdd against the image tools.  Not a test.
# For a random input and a half-zero input of the given size, on a warm cache:
#   - reading: `qemu-img convert -O raw <img> a.raw` against
#     `zvdd if=<img> of=b.raw` for qcow2, vhdx, vdi and vmdk images, and
#     `ewfexport -u -q -f raw` against zvdd reading the same .E01;
#   - EWF writing: `ewfacquire -u -q -d sha1 -c empty-block|fast|best` against
#     `zvdd of='o2.E01?pack_level=0|1|2'` (the target at fast deflate,
#     pack_level=1, is a time ratio of at most 1.0).
# Every output is checked (cmp, ewfverify) before its times count.  Runs of
# the two sides are interleaved; medians of wall, user and sys seconds, the
# ratios zvdd/tool, image sizes and the core count are printed.
#
# usage: bench/images_vs_tools.sh [dir=/tmp] [size=256M] [runs=5]
#   size takes the suffixes K, M, G (powers of 1024).
#   ZVDD=path selects the binary (default build/zvdd; run scripts/build.sh).
set -euo pipefail

dir=${1:-/tmp}
size=${2:-256M}
runs=${3:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
zvdd=$(realpath "${ZVDD:-$root/build/zvdd}" 2>/dev/null || true)
if [ -z "$zvdd" ] || [ ! -x "$zvdd" ]; then
    echo "no $zvdd: run scripts/build.sh first (or set ZVDD)" >&2
    exit 1
fi
for t in qemu-img ewfacquire ewfexport ewfverify; do
    command -v "$t" >/dev/null || { echo "no $t" >&2; exit 1; }
done
bytes=$(numfmt --from=iec "$size")
mib=$(((bytes + 1048575) / 1048576))

work=$(mktemp -d "$dir/zv_img_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# "wall user sys" of one run of the command line in $1 (run by bash).
timed() {
    local TIMEFORMAT='%3R %3U %3S'
    { time bash -c "$1" >/dev/null 2>&1; } 2>&1
}

# Median of column $1 of the file $2.
median_col() {
    awk -v c="$1" '{ print $c }' "$2" | sort -g | awk '{ v[NR] = $1 } END {
        if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Medians of the three columns of the file $1.
medians() { echo "$(median_col 1 "$1") $(median_col 2 "$1") $(median_col 3 "$1")"; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "n/a" }'; }

# Interleaved runs of two command lines; prints one result line.
# label, tool command, zvdd command
compare() {
    local i tf=$work/t.times zf=$work/z.times
    : >"$tf"
    : >"$zf"
    for i in $(seq "$runs"); do
        timed "$2" >>"$tf"
        timed "$3" >>"$zf"
    done
    read -r tw tu ts < <(medians "$tf")
    read -r zw zu zs < <(medians "$zf")
    printf '%-26s tool %7s/%7s/%7s  zvdd %7s/%7s/%7s  wall ratio %s\n' "$1" "$tw" "$tu" "$ts" "$zw" "$zu" "$zs" \
        "$(ratio "$zw" "$tw")"
}

q() { printf '%q' "$1"; }
zv=$(q "$zvdd")

printf 'cores: %s  size: %s bytes  runs: %s  (median wall/user/sys seconds)\n' "$(nproc)" "$bytes" "$runs"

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
    echo "== $kind input"

    for fmt in qcow2 vhdx vdi vmdk; do
        img=$work/img.$fmt
        qemu-img convert -O "$fmt" "$in" "$img"
        rm -f a.raw b.raw
        qemu-img convert -O raw "$img" a.raw && cmp a.raw "$in"
        "$zvdd" if="$img" of=b.raw >/dev/null 2>&1 && cmp b.raw "$in"
        compare "read $fmt ($(du -k "$img" | cut -f1)K)" \
            "rm -f a.raw; qemu-img convert -O raw $(q "$img") a.raw" "rm -f b.raw; $zv if=$(q "$img") of=b.raw"
        rm -f "$img" a.raw b.raw
    done

    ewfacquire -u -q -c fast -t img "$in" >/dev/null 2>&1
    rm -f a.raw b.raw
    ewfexport -u -q -f raw -t a img.E01 >/dev/null 2>&1 && cmp a.raw "$in"
    "$zvdd" if=img.E01 of=b.raw >/dev/null 2>&1 && cmp b.raw "$in"
    compare "read E01" "rm -f a.raw; ewfexport -u -q -f raw -t a img.E01" "rm -f b.raw; $zv if=img.E01 of=b.raw"
    rm -f img.E* a.raw b.raw

    for pair in 0:empty-block 1:fast 2:best; do
        lvl=${pair%%:*}
        comp=${pair#*:}
        rm -f o1.E* o2.E*
        ewfacquire -u -q -d sha1 -c "$comp" -t o1 "$in" >/dev/null 2>&1 && ewfverify -q o1.E01 >/dev/null
        "$zvdd" if="$in" of="o2.E01?pack_level=$lvl" >/dev/null 2>&1 && ewfverify -q -d sha1 o2.E01 >/dev/null
        sizes="$(stat -c %s o1.E01)/$(stat -c %s o2.E01)"
        compare "write $comp/$lvl ($sizes)" \
            "rm -f o1.E*; ewfacquire -u -q -d sha1 -c $comp -t o1 $(q "$in")" \
            "rm -f o2.E*; $zv if=$(q "$in") of='o2.E01?pack_level=$lvl'"
    done
    rm -f o1.E* o2.E* "$in"
done
