#!/usr/bin/env bash
# Throughput of the digest families against the system's checksum tools.
# Not a test.  Builds a small reader over the platform library of build/
# (run scripts/build.sh first), hashes one random file with each kind and
# with the matching tool (md5sum, sha1sum, sha256sum, sha512sum, xxhsum -H2;
# python3 hashlib for sm3), checks that the digests agree and prints the
# median wall time of several runs on a warm cache and the ratio ours/tool.
#
# usage: bench/digest_vs_sums.sh [size_MiB=512] [dir=/tmp] [runs=5]
set -euo pipefail

size_mib=${1:-512}
dir=${2:-/tmp}
runs=${3:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
lib=$(find "$root/build" -name libroreri.a -print -quit 2>/dev/null || true)
if [ -z "$lib" ]; then
    echo "no build/ libroreri.a: run scripts/build.sh first" >&2
    exit 1
fi

work=$(mktemp -d "$dir/zv_digest_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
bin=$work/digest_speed
g++ -std=c++20 -O2 -I"$root/src/lib" -I"$root/src" "$root/bench/digest_speed.cpp" "$lib" -lxxhash -pthread -ldl \
    -o "$bin"
data=$work/data.bin
head -c $((size_mib * 1048576)) /dev/urandom >"$data"
cat "$data" >/dev/null # warm the cache

# median wall seconds of a command over $runs runs
median() {
    local t=()
    for _ in $(seq "$runs"); do
        local s e
        s=$(date +%s.%N)
        "$@" >/dev/null
        e=$(date +%s.%N)
        t+=("$(awk -v s="$s" -v e="$e" 'BEGIN { printf "%.6f", e - s }')")
    done
    printf '%s\n' "${t[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p"
}

sm3_py() { python3 -c 'import hashlib,sys
h=hashlib.new("sm3")
with open(sys.argv[1],"rb") as f:
    for b in iter(lambda: f.read(2097152), b""): h.update(b)
print(h.hexdigest()+"  "+sys.argv[1])' "$1"; }

printf 'file %s MiB, %s runs, %s cores\n' "$size_mib" "$runs" "$(nproc)"
printf '%-12s %10s %10s %12s %10s %7s\n' kind ours_s MB/s tool tool_s ratio
for row in "md5:md5sum" "sha1:sha1sum" "sha1 -s:sha1sum" "sha256:sha256sum" "sha256 -s:sha256sum" \
    "sha512:sha512sum" "sm3:sm3_py" "xxh3:xxhsum -H2"; do
    kind=${row%%:*}
    tool=${row#*:}
    # shellcheck disable=SC2086
    ours=$("$bin" $kind "$data" | cut -d' ' -f1)
    # shellcheck disable=SC2086
    theirs=$($tool "$data" | cut -d' ' -f1)
    if [ "$ours" != "$theirs" ]; then
        echo "$kind: digest differs from $tool: $ours != $theirs" >&2
        exit 1
    fi
    # shellcheck disable=SC2086
    t_ours=$(median "$bin" $kind "$data")
    # shellcheck disable=SC2086
    t_tool=$(median $tool "$data")
    printf '%-12s %10.3f %10.0f %12s %10.3f %7.2f\n' "$kind" "$t_ours" \
        "$(awk -v m="$size_mib" -v t="$t_ours" 'BEGIN { print m * 1.048576 / t }')" "${tool%% *}" "$t_tool" \
        "$(awk -v a="$t_ours" -v b="$t_tool" 'BEGIN { print a / b }')"
done
