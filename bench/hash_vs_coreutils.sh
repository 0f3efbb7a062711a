#!/usr/bin/env bash
# Hash speed of zvdd against the system's checksum tools.  Not a test.
# Makes one random input file of the given size, then on a warm cache times
#   - `zvdd if=f hash_mode=md5,sha1,sha256` against md5sum, sha1sum and
#     sha256sum run one after another, and against the three run in
#     parallel through tee;
#   - the same against md5sum alone (the slowest of the three);
#   - single kinds against their tool (md5, sha1, sha256, sha512, xxh3 with
#     `xxhsum -H2`);
#   - `bcount_mode=u8` against bench/bcount_loop.c (one thread, four tables,
#     1 MiB reads), compiled here with cc -O2;
#   - a copy with `status=sha1` against the larger of the plain copy and
#     `hash_mode=sha1`;
#   - `clear_mode=100` (random fill) throughput into a file;
#   - the peak RSS of the three-digest pass (/usr/bin/time -v).
# It checks that the digests and counts agree and prints the median wall
# time of the runs, the ratio zvdd/tools and the core count.  The runs of a
# comparison are interleaved.
#
# usage: bench/hash_vs_coreutils.sh [dir=/tmp] [size=1G] [runs=7]
#   size takes the suffixes K, M, G (powers of 1024).
#   ZVDD=path selects the binary (default build/zvdd; run scripts/build.sh).
set -euo pipefail

dir=${1:-/tmp}
size=${2:-1G}
runs=${3:-7}
root=$(cd "$(dirname "$0")/.." && pwd)
zvdd=${ZVDD:-$root/build/zvdd}
if [ ! -x "$zvdd" ]; then
    echo "no $zvdd: run scripts/build.sh first (or set ZVDD)" >&2
    exit 1
fi
bytes=$(numfmt --from=iec "$size")

work=$(mktemp -d "$dir/zv_hash_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
in=$work/random.in
head -c "$bytes" /dev/urandom >"$in"
cat "$in" >/dev/null # warm the cache

# Wall seconds of one run of the command line in $1 (run by bash).
timed() {
    local TIMEFORMAT='%3R'
    { time bash -c "$1" >/dev/null 2>&1; } 2>&1
}

# Median of the numbers on stdin.
median() {
    sort -g | awk '{ v[NR] = $1 } END {
        if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Median wall time of $runs runs of a command line.
bench() {
    local i
    for i in $(seq "$runs"); do timed "$1"; done | median
}

# Interleaved runs of two command lines: "median-of-first median-of-second".
bench2() {
    local i a=() b=()
    for i in $(seq "$runs"); do
        a+=("$(timed "$1")")
        b+=("$(timed "$2")")
    done
    printf '%s %s\n' "$(printf '%s\n' "${a[@]}" | median)" "$(printf '%s\n' "${b[@]}" | median)"
}

# The digest of one kind as zvdd prints it ("MD5: <hex>", colours stripped).
zv_digest() { # kind-word kinds...
    local word=$1
    shift
    "$zvdd" if="$in" hash_mode="$1" 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g' | awk -v w="$word:" '$1 == w { print $2 }'
}

check() { # name expected actual
    if [ "$2" != "$3" ] || [ -z "$2" ]; then
        echo "$1: digests differ: tool [$2] zvdd [$3]" >&2
        exit 1
    fi
}

q() { printf '%q' "$1"; }
zv=$(q "$zvdd")
f=$(q "$in")

check md5 "$(md5sum <"$in" | cut -d' ' -f1)" "$(zv_digest MD5 md5,sha1,sha256)"
check sha1 "$(sha1sum <"$in" | cut -d' ' -f1)" "$(zv_digest SHA1 md5,sha1,sha256)"
check sha256 "$(sha256sum <"$in" | cut -d' ' -f1)" "$(zv_digest SHA256 md5,sha1,sha256)"

printf 'cores: %s  size: %s bytes  runs: %s (median wall seconds)\n' "$(nproc)" "$bytes" "$runs"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "n/a" }'; }

read -r z s < <(bench2 "$zv if=$f hash_mode=md5,sha1,sha256" "md5sum $f; sha1sum $f; sha256sum $f")
read -r z1 m < <(bench2 "$zv if=$f hash_mode=md5,sha1,sha256" "md5sum $f")
p=$(bench "tee >(md5sum >/dev/null) >(sha1sum >/dev/null) <$f | sha256sum")
printf '%-22s zvdd %8s  tools one after another %8s  ratio %s\n' "md5,sha1,sha256" "$z" "$s" "$(ratio "$z" "$s")"
printf '%-22s zvdd %8s  md5sum alone            %8s  ratio %s\n' "md5,sha1,sha256" "$z1" "$m" "$(ratio "$z1" "$m")"
printf '%-22s zvdd %8s  tools in parallel (tee) %8s  ratio %s\n' "md5,sha1,sha256" "$z" "$p" "$(ratio "$z" "$p")"
rss=$( { /usr/bin/time -v "$zvdd" if="$in" hash_mode=md5,sha1,sha256 >/dev/null 2>/dev/null; } 2>&1 |
    awk -F': *' '/Maximum resident set size/ { print $2 }')
[ -n "$rss" ] || rss=$(/usr/bin/time -f '%M' "$zvdd" if="$in" hash_mode=md5,sha1,sha256 2>&1 >/dev/null | tail -1)
printf '%-22s peak RSS %s KB\n' "md5,sha1,sha256" "$rss"

for pair in md5:md5sum sha1:sha1sum sha256:sha256sum sha512:sha512sum "xxh3:xxhsum -H2"; do
    kind=${pair%%:*}
    tool=${pair#*:}
    word=$(echo "$kind" | tr '[:lower:]' '[:upper:]')
    if ! command -v "${tool%% *}" >/dev/null; then
        printf '%-22s (no %s)\n' "$kind" "$tool"
        continue
    fi
    check "$kind" "$($tool <"$in" | cut -d' ' -f1)" "$(zv_digest "$word" "$kind")"
    read -r z t < <(bench2 "$zv if=$f hash_mode=$kind" "$tool $f")
    printf '%-22s zvdd %8s  %-12s %8s  ratio %s\n' "$kind" "$z" "$tool" "$t" "$(ratio "$z" "$t")"
done

# Byte counts against the C loop; the counts must agree.
loop=$work/bcount_loop
if command -v cc >/dev/null && cc -O2 -o "$loop" "$root/bench/bcount_loop.c"; then
    want=$("$loop" "$in" | awk '{ printf "%x,", $1 }')
    got=$("$zvdd" if="$in" bcount_mode=u8 2>&1 | sed 's/\x1b\[[0-9;]*m//g' |
        awk -F'\t' 'NF == 5 && $1 ~ /^[0-9A-F][0-9A-F]$/ { printf "%x,", $4 }')
    check bcount "$want" "$got"
    read -r z t < <(bench2 "$zv if=$f bcount_mode=u8" "$(q "$loop") $f")
    printf '%-22s zvdd %8s  %-12s %8s  ratio %s\n' "bcount_mode=u8" "$z" "C loop" "$t" "$(ratio "$z" "$t")"
    read -r z t < <(bench2 "$zv if=$f bcount_mode=u8 conv=cal_one_task" "$(q "$loop") $f")
    printf '%-22s zvdd %8s  %-12s %8s  ratio %s\n' "bcount one task" "$z" "C loop" "$t" "$(ratio "$z" "$t")"
else
    printf '%-22s (no C compiler)\n' "bcount_mode=u8"
fi

# A copy with status=sha1 against the larger of its two halves.
out=$work/copy.out
o=$(q "$out")
read -r c h < <(bench2 "$zv if=$f of=$o bs=2M" "$zv if=$f hash_mode=sha1")
cs=$(bench "$zv if=$f of=$o bs=2M status=sha1")
big=$(awk -v a="$c" -v b="$h" 'BEGIN { print (a > b ? a : b) }')
printf '%-22s zvdd %8s  max(copy %s, sha1 %s) %8s  ratio %s\n' "copy status=sha1" "$cs" "$c" "$h" "$big" "$(ratio "$cs" "$big")"

# Random fill throughput.
fill=$(bench "$zv of=$o bs=2M count=$((bytes / 2097152)) clear_mode=100")
awk -v b="$bytes" -v t="$fill" 'BEGIN { if (t > 0) printf "%-22s %8s s  %.2f GB/s\n", "clear_mode=100", t, b / t / 1e9 }'
rm -f "$out"
