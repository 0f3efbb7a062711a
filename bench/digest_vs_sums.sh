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

# "wall cpu": medians over $runs runs of the wall time and of the user+sys
# time of a command (cpu time is the fairer figure on a busy machine)
median() {
    python3 - "$runs" "$@" <<'PY'
import os, statistics, subprocess, sys, time
runs, cmd = int(sys.argv[1]), sys.argv[2:]
wall, cpu = [], []
for _ in range(runs):
    t0 = time.monotonic()
    c0 = os.times()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    c1 = os.times()
    wall.append(time.monotonic() - t0)
    cpu.append((c1.children_user - c0.children_user) + (c1.children_system - c0.children_system))
print("%.3f %.3f" % (statistics.median(wall), statistics.median(cpu)))
PY
}

sm3_py() { python3 -c 'import hashlib,sys
h=hashlib.new("sm3")
with open(sys.argv[1],"rb") as f:
    for b in iter(lambda: f.read(2097152), b""): h.update(b)
print(h.hexdigest()+"  "+sys.argv[1])' "$1"; }

printf 'file %s MiB, %s runs, %s cores\n' "$size_mib" "$runs" "$(nproc)"
printf '%-10s %8s %8s %8s %10s %8s %8s %8s\n' kind wall_s cpu_s cpu_MB/s tool wall_s cpu_s cpu_ratio
for row in "md5:md5sum" "sha1:sha1sum" "sha1 -s:sha1sum" "sha256:sha256sum" "sha256 -s:sha256sum" \
    "sha512:sha512sum" "sm3:sm3_py" "xxh3:xxhsum -H2"; do
    kind=${row%%:*}
    tool=${row#*:}
    # shellcheck disable=SC2086
    ours=$("$bin" $kind "$data" | cut -d' ' -f1)
    # shellcheck disable=SC2086
    theirs=$($tool "$data" 2>/dev/null | cut -d' ' -f1)
    if [ "$ours" != "$theirs" ]; then
        echo "$kind: digest differs from $tool: $ours != $theirs" >&2
        exit 1
    fi
    # shellcheck disable=SC2086
    read -r w_ours c_ours < <(median "$bin" $kind "$data")
    if [ "$tool" = sm3_py ]; then
        read -r w_tool c_tool < <(median python3 -c 'import hashlib,sys
h=hashlib.new("sm3")
with open(sys.argv[1],"rb") as f:
    for b in iter(lambda: f.read(2097152), b""): h.update(b)' "$data")
    else
        # shellcheck disable=SC2086
        read -r w_tool c_tool < <(median $tool "$data")
    fi
    awk -v k="$kind" -v wo="$w_ours" -v co="$c_ours" -v t="${tool%% *}" -v wt="$w_tool" -v ct="$c_tool" \
        -v m="$size_mib" 'BEGIN { printf "%-10s %8.3f %8.3f %8.0f %10s %8.3f %8.3f %8.2f\n", k, wo, co,
            m * 1.048576 / (co > 0 ? co : wo), t, wt, ct, (ct > 0 ? co / ct : 0) }'
done
