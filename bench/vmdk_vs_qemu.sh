#!/usr/bin/env bash
# Speed of zvdd's stream-optimised VMDK writer against qemu-img.  Not a test.
# Makes three inputs of the given size in the given directory (random,
# half-zero: alternating random and zero MiBs, and mixed: the start of a tar
# stream of /usr/lib), converts each with
#   qemu-img convert -f raw -O vmdk -o subformat=streamOptimized in q.vmdk
#   zvdd if=in of='z.vmdk?pack_level=6'   (qemu deflates at zlib level 6)
#   zvdd if=in of=s.vmdk                  (level 0, "stored")
# in interleaved runs on a warm cache, checks every output with
# `qemu-img compare` before its time counts, and prints the median wall,
# user and sys times, the ratios of the wall times to qemu-img's, the
# output sizes and the core count.
#
# usage: bench/vmdk_vs_qemu.sh [dir=/tmp] [size=256M] [runs=5]
#   size takes the suffixes K, M, G (powers of 1024).
#   ZVDD=path selects the binary (default build/zvdd; run scripts/build.sh).
set -euo pipefail

dir=${1:-/tmp}
size=${2:-256M}
runs=${3:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
zvdd=${ZVDD:-$root/build/zvdd}
if [ ! -x "$zvdd" ]; then
    echo "no $zvdd: run scripts/build.sh first (or set ZVDD)" >&2
    exit 1
fi
command -v qemu-img >/dev/null || { echo "qemu-img is not installed" >&2; exit 1; }
bytes=$(numfmt --from=iec "$size")

work=$(mktemp -d "$dir/zv_vmdk_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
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

# One timed run: "wall user sys" in seconds on stdout.
timed() {
    local TIMEFORMAT='%3R %3U %3S'
    { time "$@" >/dev/null 2>&1; } 2>&1
}

# Median of one column of the lines on stdin.
median() {
    awk -v c="$1" '{ print $c }' | sort -g | awk '{ v[NR] = $1 } END {
        if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

run_tool() { # tool input output
    case $1 in
    qemu) timed qemu-img convert -f raw -O vmdk -o subformat=streamOptimized "$2" "$3" ;;
    zvdd6) timed "$zvdd" if="$2" of="$3?pack_level=6" ;;
    stored) timed "$zvdd" if="$2" of="$3" ;;
    esac
}

tools=(qemu zvdd6 stored)
printf 'cores: %s  size: %s bytes  runs: %s\n' "$(nproc)" "$bytes" "$runs"
printf '%-10s %-7s %9s %9s %9s %12s %8s\n' input tool wall user sys out_bytes ratio
for input in random half-zero mixed; do
    in=$work/$input.in
    cat "$in" >/dev/null # warm the cache
    for t in "${tools[@]}"; do : >"$work/times.$t"; done
    for _ in $(seq "$runs"); do
        for t in "${tools[@]}"; do
            out=$work/$t.vmdk
            rm -f "$out"
            line=$(run_tool "$t" "$in" "$out")
            if ! qemu-img compare -q "$in" "$out"; then
                echo "$t $input: image differs from its input" >&2
                exit 1
            fi
            echo "$line" >>"$work/times.$t"
        done
    done
    declare -A wall=()
    for t in "${tools[@]}"; do
        wall[$t]=$(median 1 <"$work/times.$t")
    done
    for t in "${tools[@]}"; do
        printf '%-10s %-7s %9s %9s %9s %12s %8s\n' "$input" "$t" "${wall[$t]}" \
            "$(median 2 <"$work/times.$t")" "$(median 3 <"$work/times.$t")" \
            "$(stat -c %s "$work/$t.vmdk")" \
            "$(awk -v a="${wall[$t]}" -v b="${wall[qemu]}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')"
    done
    unset wall
done
echo "ratio: wall time / qemu-img's wall time (target for zvdd6: <= 1.00)"
