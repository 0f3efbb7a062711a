#!/usr/bin/env bash
# Throughput of the digest families against the system's checksum tools.
# Not a test.  Builds a small reader over the platform library of build/
# (run scripts/build.sh first), hashes one random file with each kind and
# with the matching tool (md5sum, sha1sum, sha256sum, sha512sum, xxhsum -H2;
# python3 hashlib for sm3), checks that the digests agree, then times the
# two in paired runs (see bench/lib.sh for the pairing, the ratios and the
# peak RSS); "zvdd" in the heads is the reader over our digest code.
#
# usage: bench/digest_vs_sums.sh [size_MiB=512] [dir=/tmp] [pairs=7]
set -euo pipefail
source "$(dirname "$0")/lib.sh"

size_mib=${1:-512}
dir=${2:-/tmp}
ZV_PAIRS=${3:-7}
lib=$(find "$ZV_ROOT/build" -name libroreri.a -print -quit 2>/dev/null || true)
[ -n "$lib" ] || zv_fail "no build/ libroreri.a: run scripts/build.sh first"

zv_workdir "$dir" digest_bench
bin=$work/digest_speed
g++ -std=c++20 -O2 -I"$ZV_ROOT/src/lib" -I"$ZV_ROOT/src" "$ZV_ROOT/bench/digest_speed.cpp" "$lib" -lxxhash \
    -pthread -ldl -o "$bin"
data=$work/data.bin
head -c $((size_mib * 1048576)) /dev/urandom >"$data"
cat "$data" >/dev/null # warm the cache
sm3=$work/sm3.py
cat >"$sm3" <<'PY'
import hashlib, sys
h = hashlib.new("sm3")
with open(sys.argv[1], "rb") as f:
    for b in iter(lambda: f.read(2097152), b""):
        h.update(b)
print(h.hexdigest() + "  " + sys.argv[1])
PY

zv_machine
printf 'file %s MiB in %s\n' "$size_mib" "$dir"
zv_head
for row in "md5:md5sum" "sha1:sha1sum" "sha1 -s:sha1sum" "sha256:sha256sum" "sha256 -s:sha256sum" \
    "sha512:sha512sum" "sm3:python3 $sm3" "xxh3:xxhsum -H2"; do
    kind=${row%%:*}
    # shellcheck disable=SC2206
    cmd_ours=("$bin" $kind "$data")
    # shellcheck disable=SC2206
    cmd_tool=(${row#*:} "$data")
    ours=$("${cmd_ours[@]}" | cut -d' ' -f1)
    theirs=$("${cmd_tool[@]}" 2>/dev/null | cut -d' ' -f1)
    [ "$ours" = "$theirs" ] || zv_fail "$kind: digest differs from ${cmd_tool[0]}: $ours != $theirs"
    tool=${row#*:}
    if [ "${tool%% *}" = python3 ]; then tool="python3 hashlib"; fi
    zv_pair "$kind" "$tool" tool ours
done
