#!/usr/bin/env bash
# Log records per second through the logger's targets, with the console off:
# a text log file, a pcap log file, one channel reader with a three-rule
# filter and a UDP sink to a loopback port; and, as the limit of the machine,
# a loop of write(2) of the same lines to a file.  Not a test; no pass mark.
# Builds a small driver against the platform library of build/ (run
# scripts/build.sh first) and prints the median of several runs and the
# ratio to the write(2) loop.
#
# usage: bench/log_speed.sh [records=100000] [runs=3] [dir=/tmp]
set -euo pipefail

n=${1:-100000}
runs=${2:-3}
dir=${3:-/tmp}
root=$(cd "$(dirname "$0")/.." && pwd)
lib=$(find "$root/build" -name libroreri.a -print -quit 2>/dev/null || true)
if [ -z "$lib" ]; then
    echo "no build/ libroreri.a: run scripts/build.sh first" >&2
    exit 1
fi
work=$(mktemp -d "$dir/zv_log_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
bin=$work/log_speed
g++ -std=c++20 -O2 -I"$root/src/lib" -I"$root/src" "$root/bench/log_speed.cpp" "$lib" -lxxhash -pthread -ldl \
    -o "$bin"

median() {
    local mode=$1
    local vals=()
    for _ in $(seq "$runs"); do
        rm -f "$work"/*.log "$work"/*.pcap
        vals+=("$("$bin" "$mode" "$n" "$work")")
    done
    printf '%s\n' "${vals[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

base=$(median write)
printf '%s records, %s runs, %s cores\n' "$n" "$runs" "$(nproc)"
printf '%-8s %12s %8s\n' target records/s ratio
printf '%-8s %12s %8s\n' write "$base" 1.000
for mode in text pcap reader udp; do
    r=$(median "$mode")
    printf '%-8s %12s %8s\n' "$mode" "$r" "$(awk -v a="$r" -v b="$base" 'BEGIN {printf "%.3f", a / b}')"
done
