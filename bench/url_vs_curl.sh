#!/usr/bin/env bash
# URL input speed of zvdd against the curl tool.  Not a test.
# Serves one random file of the given size with tests/support/http_range_standin.py
# on loopback and times, on a warm cache,
#   - `curl -s -o a URL` (one un-ranged transfer) against
#   - `zvdd if=URL of=b bs=N` (one ranged request per block) at bs=64k, 1M and 4M.
# Every output is checked with cmp before its time counts.  Prints the median
# wall time of the runs, the ratio zvdd/curl and the core count.
#
# usage: bench/url_vs_curl.sh [dir=/tmp] [size=512M] [runs=5]
#   size takes the suffixes K, M, G (powers of 1024).
#   ZVDD=path selects the binary (default build/zvdd; run scripts/build.sh).
set -euo pipefail

dir=${1:-/tmp}
size=${2:-512M}
runs=${3:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
zvdd=${ZVDD:-$root/build/zvdd}
py=/usr/bin/python3
[ -x "$py" ] || py=python3
if [ ! -x "$zvdd" ]; then
    echo "no $zvdd: run scripts/build.sh first (or set ZVDD)" >&2
    exit 1
fi
command -v curl >/dev/null || { echo "the curl tool is needed" >&2; exit 1; }
bytes=$(numfmt --from=iec "$size")

work=$(mktemp -d "$dir/zv_url_bench.XXXXXX")
srv=
# Every step may fail (the stand-in is usually gone once its fifo closes):
# the work directory, a file of the given size, always goes.
cleanup() {
    exec 3>&- || true
    if [ -n "$srv" ]; then
        kill "$srv" 2>/dev/null || true
        wait "$srv" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
in=$work/disk.img
head -c "$bytes" /dev/urandom >"$in"

# The stand-in runs while its standard input (a fifo held here) stays open.
mkfifo "$work/hold"
"$py" "$root/tests/support/http_range_standin.py" "$in" --cap 86400 <"$work/hold" >"$work/port" 2>/dev/null &
srv=$!
exec 3>"$work/hold"
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { echo "the http stand-in did not start" >&2; exit 1; }
url=http://127.0.0.1:$(head -1 "$work/port")/disk.img

timed() { # command line; wall seconds, after checking the output file $2
    local TIMEFORMAT='%3R' t
    rm -f "$2"
    t=$({ time bash -c "$1" >/dev/null 2>&1; } 2>&1)
    if ! cmp -s "$in" "$2"; then
        echo "output differs: $1" >&2
        exit 1
    fi
    echo "$t"
}

median() {
    sort -g | awk '{ v[NR] = $1 } END {
        if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "n/a" }'; }

printf 'cores: %s  size: %s bytes  runs: %s (median wall seconds)\n' "$(nproc)" "$bytes" "$runs"
for bs in 64k 1M 4M; do
    c_times=() z_times=()
    for _ in $(seq "$runs"); do # interleaved
        c_times+=("$(timed "curl -s -o $(printf %q "$work/a") $url" "$work/a")")
        z_times+=("$(timed "$(printf %q "$zvdd") if=$url of=$(printf %q "$work/b") bs=$bs" "$work/b")")
    done
    c=$(printf '%s\n' "${c_times[@]}" | median)
    z=$(printf '%s\n' "${z_times[@]}" | median)
    printf 'bs=%-4s zvdd %8s  curl %8s  zvdd/curl time %s  (throughput ratio %s)\n' "$bs" "$z" "$c" \
        "$(ratio "$z" "$c")" "$(ratio "$c" "$z")"
done
