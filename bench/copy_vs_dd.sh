#!/usr/bin/env bash
# Copy speed of zvdd against GNU dd.  Not a test.
# Makes a random and an all-zero input file of the given size in the given
# directory, copies each with `dd bs=2M` and `zvdd bs=2M`, plain and with
# conv=fsync, several runs each on a warm cache, checks every output with
# cmp and prints the median wall, user and sys times, the ratio zvdd/dd of
# the wall times and the core count.
#
# usage: bench/copy_vs_dd.sh [dir=/tmp] [size=1G] [runs=5]
#   size takes the suffixes K, M, G (powers of 1024).
#   ZVDD=path selects the binary (default build/zvdd; run scripts/build.sh).
set -euo pipefail

dir=${1:-/tmp}
size=${2:-1G}
runs=${3:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
zvdd=${ZVDD:-$root/build/zvdd}
if [ ! -x "$zvdd" ]; then
    echo "no $zvdd: run scripts/build.sh first (or set ZVDD)" >&2
    exit 1
fi
bytes=$(numfmt --from=iec "$size")

work=$(mktemp -d "$dir/zv_copy_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
head -c "$bytes" /dev/urandom >"$work/random.in"
head -c "$bytes" /dev/zero >"$work/zero.in"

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

printf 'cores: %s  size: %s bytes  runs: %s\n' "$(nproc)" "$bytes" "$runs"
printf '%-7s %-11s %-5s %9s %9s %9s\n' input conv tool wall user sys
for input in random zero; do
    in=$work/$input.in
    cat "$in" >/dev/null # warm the cache
    for conv in none fsync; do
        extra=()
        [ "$conv" = fsync ] && extra=(conv=fsync)
        declare -A wall=()
        for tool in dd zvdd; do
            exe=dd
            [ "$tool" = zvdd ] && exe=$zvdd
            out=$work/$tool.out
            times=$work/times.$tool
            : >"$times"
            for _ in $(seq "$runs"); do
                rm -f "$out"
                timed "$exe" if="$in" of="$out" bs=2M "${extra[@]}" >>"$times"
                if ! cmp -s "$in" "$out"; then
                    echo "$tool $input conv=$conv: output differs from input" >&2
                    exit 1
                fi
            done
            w=$(median 1 <"$times")
            u=$(median 2 <"$times")
            s=$(median 3 <"$times")
            wall[$tool]=$w
            printf '%-7s %-11s %-5s %9s %9s %9s\n' "$input" "$conv" "$tool" "$w" "$u" "$s"
        done
        awk -v a="${wall[zvdd]}" -v b="${wall[dd]}" -v i="$input" -v c="$conv" \
            'BEGIN { if (b > 0) printf "%-7s %-11s ratio zvdd/dd: %.2f\n", i, c, a / b;
                     else printf "%-7s %-11s ratio zvdd/dd: n/a\n", i, c }'
        unset wall
    done
done
