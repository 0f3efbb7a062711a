#!/usr/bin/env bash
# Hash speed of zvdd against the system's checksum tools.  Not a test.
# Makes one random input file of the given size, then in paired runs (see
# bench/lib.sh for the pairing, the ratios and the peak RSS) times
#   - `zvdd if=f hash_mode=md5,sha1,sha256` against md5sum, sha1sum and
#     sha256sum run one after another, against the three run in parallel
#     through tee, and against md5sum alone (the slowest of the three);
#   - single kinds against their tool (md5, sha1, sha256, sha512, xxh3 with
#     `xxhsum -H2`);
#   - `bcount_mode=u8` against bench/bcount_loop.c (one thread, four tables,
#     1 MiB reads), compiled here with cc -O2;
#   - a copy with `status=sha1` against the larger of the plain copy and
#     `hash_mode=sha1` in the same round;
#   - `clear_mode=100` (random fill) into a file: throughput only.
# It checks that the digests and counts agree first.  The tool sides that
# run through bash report bash's peak RSS when it is the larger.
#
# usage: bench/hash_vs_coreutils.sh [dir=/tmp] [size=1G] [pairs=7]
#   size takes the suffixes K, M, G (powers of 1024).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

dir=${1:-/tmp}
size=${2:-1G}
ZV_PAIRS=${3:-7}
zv_need_zvdd
bytes=$(zv_bytes "$size")
zv_workdir "$dir" hash_bench
in=$work/random.in
head -c "$bytes" /dev/urandom >"$in"
cat "$in" >/dev/null # warm the cache

# The digest of one kind as zvdd prints it ("MD5: <hex>", colours stripped).
zv_digest() { # kind-word kinds...
    local word=$1
    shift
    "$zvdd" if="$in" hash_mode="$1" 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g' | awk -v w="$word:" '$1 == w { print $2 }'
}
check() { # name expected actual
    if [ "$2" != "$3" ] || [ -z "$2" ]; then
        zv_fail "$1: digests differ: tool [$2] zvdd [$3]"
    fi
}
q() { printf '%q' "$1"; }
f=$(q "$in")

check md5 "$(md5sum <"$in" | cut -d' ' -f1)" "$(zv_digest MD5 md5,sha1,sha256)"
check sha1 "$(sha1sum <"$in" | cut -d' ' -f1)" "$(zv_digest SHA1 md5,sha1,sha256)"
check sha256 "$(sha256sum <"$in" | cut -d' ' -f1)" "$(zv_digest SHA256 md5,sha1,sha256)"

zv_machine
printf 'size %s bytes in %s\n' "$bytes" "$dir"
zv_head

cmd_z3=("$zvdd" "if=$in" hash_mode=md5,sha1,sha256)
cmd_seq=(bash -c "md5sum $f; sha1sum $f; sha256sum $f")
cmd_tee=(bash -c "tee >(md5sum >/dev/null) >(sha1sum >/dev/null) <$f | sha256sum")
cmd_md5=(md5sum "$in")
zv_rounds z3 seq tee md5
zv_row "md5,sha1,sha256" "tools one after another" seq z3
zv_row "md5,sha1,sha256" "tools in parallel (tee)" tee z3
zv_row "md5,sha1,sha256" "md5sum alone" md5 z3

for pair in md5:md5sum sha1:sha1sum sha256:sha256sum sha512:sha512sum "xxh3:xxhsum -H2"; do
    kind=${pair%%:*}
    tool=${pair#*:}
    word=$(echo "$kind" | tr '[:lower:]' '[:upper:]')
    if ! command -v "${tool%% *}" >/dev/null; then
        printf '%-38s (no %s)\n' "$kind" "$tool"
        continue
    fi
    # shellcheck disable=SC2086
    check "$kind" "$($tool <"$in" | cut -d' ' -f1)" "$(zv_digest "$word" "$kind")"
    cmd_z=("$zvdd" "if=$in" "hash_mode=$kind")
    # shellcheck disable=SC2206
    cmd_t=($tool "$in")
    zv_pair "hash_mode=$kind" "$tool" t z
done

# Byte counts against the C loop; the counts must agree.
loop=$work/bcount_loop
if command -v cc >/dev/null && cc -O2 -o "$loop" "$ZV_ROOT/bench/bcount_loop.c"; then
    want=$("$loop" "$in" | awk '{ printf "%x,", $1 }')
    got=$("$zvdd" if="$in" bcount_mode=u8 2>&1 | sed 's/\x1b\[[0-9;]*m//g' |
        awk -F'\t' 'NF == 5 && $1 ~ /^[0-9A-F][0-9A-F]$/ { printf "%x,", $4 }')
    check bcount "$want" "$got"
    cmd_loop=("$loop" "$in")
    cmd_bc=("$zvdd" "if=$in" bcount_mode=u8)
    cmd_bc1=("$zvdd" "if=$in" bcount_mode=u8 conv=cal_one_task)
    zv_rounds loop bc bc1
    zv_row "bcount_mode=u8" "C loop" loop bc
    zv_row "bcount_mode=u8, one task" "C loop" loop bc1
else
    printf '%-38s (no C compiler)\n' "bcount_mode=u8"
fi

# A copy with status=sha1 against the larger of its two halves, per round.
out=$work/copy.out
cmd_copy=("$zvdd" "if=$in" "of=$out" bs=2M)
cmd_sha1=("$zvdd" "if=$in" hash_mode=sha1)
cmd_both=("$zvdd" "if=$in" "of=$out" bs=2M status=sha1)
check_copy() { cmp -s "$in" "$out" || zv_fail "copy: output differs from the input"; }
check_both() { check_copy; }
zv_rounds copy sha1 both
ZV_WALL[big]=$(paste -d' ' <(tr ' ' '\n' <<<"${ZV_WALL[copy]}" | grep .) <(tr ' ' '\n' <<<"${ZV_WALL[sha1]}" | grep .) |
    awk '{ printf "%s ", ($1 > $2 ? $1 : $2) }')
ZV_CPU[big]=$(paste -d' ' <(tr ' ' '\n' <<<"${ZV_CPU[copy]}" | grep .) <(tr ' ' '\n' <<<"${ZV_CPU[sha1]}" | grep .) |
    awk '{ printf "%s ", ($1 > $2 ? $1 : $2) }')
ZV_RSS[big]=$((ZV_RSS[copy] > ZV_RSS[sha1] ? ZV_RSS[copy] : ZV_RSS[sha1]))
zv_row "copy status=sha1" "max(copy, hash_mode=sha1)" big both

# Random fill throughput (no peer), over the copy's output.
cmd_fill=("$zvdd" "of=$out" bs=2M "count=$((bytes / 2097152))" clear_mode=100)
zv_rounds fill
t=$(zv_median "${ZV_WALL[fill]}")
awk -v b="$bytes" -v t="$t" -v k="${ZV_RSS[fill]}" 'BEGIN { if (t > 0) printf "%-38s %8.3f s  %.2f GB/s  peak RSS %.1f MB\n",
    "clear_mode=100", t, b / t / 1e9, k / 1024 }'
rm -f "$out"
