#!/usr/bin/env bash
# Evaluations per second of the rule filter (qexpr_filter_drop) for three rule
# sets on records like the log channel's.  Not a test, and no speed goal: it
# shows what a filtered log reader adds to every log call.  Builds a small
# driver against the platform library of build/ (run scripts/build.sh first).
#
# usage: bench/filter_speed.sh [seconds_per_set=1] [runs=3]
set -euo pipefail

seconds=${1:-1}
runs=${2:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
lib=$(find "$root/build" -name libroreri.a -print -quit 2>/dev/null || true)
if [ -z "$lib" ]; then
    echo "no build/ libroreri.a: run scripts/build.sh first" >&2
    exit 1
fi
work=$(mktemp -d /tmp/zv_filter_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
bin=$work/filter_speed
g++ -std=c++20 -O2 -I"$root/src/lib" -I"$root/src" "$root/bench/filter_speed.cpp" "$lib" -lxxhash -pthread -ldl \
    -o "$bin"

printf '%-8s %14s  %s\n' set evals/s rules
for row in "numbers|level <= 4" \
    "texts|tag glob net*|bsv*|dd_?; msg find timeout; func startswith bd_; !msg gfind retry" \
    "match|msg match '^read (error|failure) at [0-9]+'"; do
    name=${row%%|*}
    rules=${row#*|}
    rates=()
    for _ in $(seq "$runs"); do
        read -r rate _ < <("$bin" "$rules" "$seconds")
        rates+=("$rate")
    done
    median=$(printf '%s\n' "${rates[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
    printf '%-8s %14s  %s\n' "$name" "$median" "$rules"
done
