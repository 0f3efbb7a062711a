#!/usr/bin/env bash
# Hash speed of zvdd against the system's checksum tools.  Not a test.
# Makes one random input file of the given size, then on a warm cache times
#   - `zvdd if=f hash_mode=md5,sha1,sha256` against md5sum, sha1sum and
#     sha256sum run one after another, and against the three run in
#     parallel through tee;
#   - single kinds against their tool (md5, sha1, sha256, sha512, xxh3 with
#     `xxhsum -H2`).
# It checks that the digests agree and prints the median wall time of the
# runs, the ratio zvdd/tools and the core count.
#
# usage: bench/hash_vs_coreutils.sh [dir=/tmp] [size=1G] [runs=5]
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

z=$(bench "$zv if=$f hash_mode=md5,sha1,sha256")
s=$(bench "md5sum $f; sha1sum $f; sha256sum $f")
p=$(bench "tee >(md5sum >/dev/null) >(sha1sum >/dev/null) <$f | sha256sum")
printf '%-22s zvdd %8s  tools one after another %8s  ratio %s\n' "md5,sha1,sha256" "$z" "$s" "$(ratio "$z" "$s")"
printf '%-22s zvdd %8s  tools in parallel (tee) %8s  ratio %s\n' "md5,sha1,sha256" "$z" "$p" "$(ratio "$z" "$p")"

for pair in md5:md5sum sha1:sha1sum sha256:sha256sum sha512:sha512sum "xxh3:xxhsum -H2"; do
    kind=${pair%%:*}
    tool=${pair#*:}
    word=$(echo "$kind" | tr '[:lower:]' '[:upper:]')
    if ! command -v "${tool%% *}" >/dev/null; then
        printf '%-22s (no %s)\n' "$kind" "$tool"
        continue
    fi
    check "$kind" "$($tool <"$in" | cut -d' ' -f1)" "$(zv_digest "$word" "$kind")"
    z=$(bench "$zv if=$f hash_mode=$kind")
    t=$(bench "$tool $f")
    printf '%-22s zvdd %8s  %-12s %8s  ratio %s\n' "$kind" "$z" "$tool" "$t" "$(ratio "$z" "$t")"
done
