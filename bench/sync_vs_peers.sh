#!/usr/bin/env bash
# Sync and diff speed of zvdd against in-place peers.  Not a test.
# Makes a random input of the given size and an identical copy in the given
# directory (tmpfs for CPU-bound numbers), then times, on a warm cache:
#   - a sync that changes nothing: zvdd sync_mode=auto, dcfldd diffwr=on,
#     rsync --inplace --no-whole-file;
#   - the same onto a copy with 1% of its 64 KiB items changed;
#   - a compare of the two equal files: zvdd diff_mode=bs, cmp, qemu-img
#     compare.
# Every synced output is checked with cmp before its time counts.  Prints the
# median wall, user and sys times of the runs, the core count and the speed
# ratios (peer wall / zvdd wall: above 1 means zvdd is faster).
#
# usage: bench/sync_vs_peers.sh [dir=/tmp] [size=1G] [runs=5]
#   size takes the suffixes K, M, G (powers of 1024).
#   ZVDD=path selects the binary (default build/zvdd; run scripts/build.sh).
# Bench-only tools: packages dcfldd, rsync and qemu-utils.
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
missing=()
for t in dcfldd:dcfldd rsync:rsync qemu-img:qemu-utils cmp:diffutils python3:python3; do
    command -v "${t%%:*}" >/dev/null 2>&1 || missing+=("${t#*:}")
done
if [ ${#missing[@]} -ne 0 ]; then
    echo "missing bench tools; install the packages: ${missing[*]}" >&2
    exit 1
fi
bytes=$(numfmt --from=iec "$size")

work=$(mktemp -d "$dir/zv_sync_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
head -c "$bytes" /dev/urandom >"$work/in"
cp "$work/in" "$work/same"
cp "$work/in" "$work/changed"
# 1% of the 64 KiB items get 16 new bytes each
python3 - "$work/changed" "$bytes" <<'PY'
import os, random, sys
path, size = sys.argv[1], int(sys.argv[2])
items = size // 65536
rnd = random.Random(1)
with open(path, "r+b") as f:
    for i in rnd.sample(range(items), max(1, items // 100)):
        f.seek(i * 65536 + rnd.randrange(65536 - 16))
        f.write(os.urandom(16))
PY

timed() {
    local TIMEFORMAT='%3R %3U %3S'
    { time "$@" >/dev/null 2>&1; } 2>&1
}

median() {
    awk -v c="$1" '{ print $c }' | sort -g | awk '{ v[NR] = $1 } END {
        if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# sync_run TOOL TARGET: one sync of in onto TARGET.
sync_run() {
    case $1 in
    zvdd) "$zvdd" if="$work/in" of="$2" sync_mode=auto ;;
    dcfldd) dcfldd if="$work/in" of="$2" bs=1M conv=notrunc diffwr=on ;;
    rsync) rsync --inplace --no-whole-file "$work/in" "$2" ;;
    esac
}

# diff_run TOOL: one compare of in with same (exit 0 when equal).
diff_run() {
    case $1 in
    zvdd) "$zvdd" if="$work/in" of="$work/same" diff_mode=bs ;;
    cmp) cmp "$work/in" "$work/same" ;;
    qemu-img) qemu-img compare -f raw -F raw "$work/in" "$work/same" ;;
    esac
}

declare -A wall=()
row() {
    printf '%-9s %-9s %9s %9s %9s\n' "$1" "$2" "$3" "$4" "$5"
}

printf 'cores: %s  size: %s bytes  runs: %s\n' "$(nproc)" "$bytes" "$runs"
row case tool wall user sys
cat "$work/in" "$work/same" "$work/changed" >/dev/null
for case in noop changed; do
    from=$work/same
    [ "$case" = changed ] && from=$work/changed
    for tool in zvdd dcfldd rsync; do
        times=$work/times
        : >"$times"
        for _ in $(seq "$runs"); do
            cp "$from" "$work/tgt"
            timed sync_run "$tool" "$work/tgt" >>"$times"
            if ! cmp -s "$work/in" "$work/tgt"; then
                echo "$tool $case: output differs from the input" >&2
                exit 1
            fi
        done
        w=$(median 1 <"$times")
        wall[$case.$tool]=$w
        row "$case" "$tool" "$w" "$(median 2 <"$times")" "$(median 3 <"$times")"
    done
done
for tool in zvdd cmp qemu-img; do
    times=$work/times
    : >"$times"
    for _ in $(seq "$runs"); do
        if ! diff_run "$tool" >/dev/null 2>&1; then
            echo "$tool diff: equal files reported as different" >&2
            exit 1
        fi
        timed diff_run "$tool" >>"$times"
    done
    w=$(median 1 <"$times")
    wall[diff.$tool]=$w
    row diff "$tool" "$w" "$(median 2 <"$times")" "$(median 3 <"$times")"
done

ratio() {
    awk -v p="${wall[$2]}" -v z="${wall[$1]}" -v t="$3" \
        'BEGIN { if (z > 0) printf "%-34s %.2f\n", t, p / z; else printf "%-34s n/a\n", t }'
}
echo "speed ratios (peer wall / zvdd wall):"
ratio noop.zvdd noop.dcfldd "sync no-op vs dcfldd diffwr"
ratio noop.zvdd noop.rsync "sync no-op vs rsync"
ratio changed.zvdd changed.dcfldd "sync 1% changed vs dcfldd diffwr"
ratio changed.zvdd changed.rsync "sync 1% changed vs rsync"
ratio diff.zvdd diff.cmp "diff_mode=bs vs cmp"
ratio diff.zvdd diff.qemu-img "diff_mode=bs vs qemu-img compare"
printf 'GB/s of zvdd diff: %s\n' "$(awk -v b="$bytes" -v w="${wall[diff.zvdd]}" 'BEGIN { if (w > 0) printf "%.2f", b / w / 1e9; else print "n/a" }')"
