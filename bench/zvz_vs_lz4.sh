#!/usr/bin/env bash
# zvz container speed against the lz4 command.  Not a test.
# Makes three inputs of the given size in the given directory: random,
# half-zero (1 MiB random and 1 MiB zeros in turn) and mixed (the start of a
# tar stream of /usr/lib).  For each it times, in interleaved runs on a warm
# cache:
#   write: zvdd if=in of=o.zvz  against  lz4 -1 -B7  and  lz4 --fast=17
#          (the acceleration zvz uses);
#   read:  zvdd if=o.zvz of=/dev/null  against  lz4 -d -c o.lz4 >/dev/null;
#   copy:  zvdd if=o.zvz of=p.zvz (pack transport)  against  cp  and against
#          zvdd ... disable_pack_transport=1.
# Every output is checked with cmp (the containers and lz4 files are decoded
# back first).  Prints the median wall, user and sys times, the output sizes,
# the ratios zvdd/lz4 and the core count.
#
# usage: bench/zvz_vs_lz4.sh [dir=/tmp] [size=1G] [runs=5]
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
command -v lz4 >/dev/null || { echo "no lz4 command" >&2; exit 1; }
bytes=$(numfmt --from=iec "$size")

work=$(mktemp -d "$dir/zv_zvz_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
head -c "$bytes" /dev/urandom >"$work/random.in"
python3 - "$work/halfzero.in" "$bytes" <<'PY'
import os, sys
n, mib = int(sys.argv[2]), 1 << 20
with open(sys.argv[1], "wb") as f:
    i = 0
    while i < n:
        k = min(mib, n - i)
        f.write(os.urandom(k) if (i // mib) % 2 == 0 else bytes(k))
        i += k
PY
{ tar -cf - /usr/lib 2>/dev/null || true; } | head -c "$bytes" >"$work/mixed.in"
if [ "$(stat -c %s "$work/mixed.in")" -ne "$bytes" ]; then
    echo "/usr/lib gives less than $bytes bytes of tar stream" >&2
    exit 1
fi

# One timed run: "wall user sys" in seconds on stdout.
timed() {
    local TIMEFORMAT='%3R %3U %3S'
    { time "$@" >/dev/null 2>&1; } 2>&1
}
median() {
    awk -v c="$1" '{ print $c }' | sort -g | awk '{ v[NR] = $1 } END {
        if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
fail() { echo "$*" >&2; exit 1; }
same() { cmp -s "$1" "$2" || fail "$3: output differs from the input"; }

# the jobs, by name
job_zvz_w() { rm -f "$work/o.zvz" "$work/o.zvz_off"; "$zvdd" if="$in" of="$work/o.zvz"; }
job_lz4_1() { lz4 -q -f -1 -B7 "$in" "$work/o.lz4"; }
job_lz4_17() { lz4 -q -f --fast=17 -B7 "$in" "$work/o17.lz4"; }
job_zvz_r() { "$zvdd" if="$work/o.zvz" of=/dev/null; }
job_lz4_d() { lz4 -d -c "$work/o.lz4" >/dev/null; }
job_pack() { rm -f "$work/p.zvz"; "$zvdd" if="$work/o.zvz" of="$work/p.zvz"; }
job_cp() { cp "$work/o.zvz" "$work/c.zvz"; }
job_nopack() { rm -f "$work/n.zvz"; "$zvdd" if="$work/o.zvz" of="$work/n.zvz" disable_pack_transport=1; }

# Interleaved runs of the jobs named; leaves the medians in med_<job>.
bench() {
    local j
    for j in "$@"; do : >"$work/t.$j"; done
    for _ in $(seq "$runs"); do
        for j in "$@"; do timed "job_$j" >>"$work/t.$j"; done
    done
    for j in "$@"; do
        printf -v "med_$j" '%s %s %s' "$(median 1 <"$work/t.$j")" "$(median 2 <"$work/t.$j")" \
            "$(median 3 <"$work/t.$j")"
    done
}
row() { # phase job label
    local m="med_$2"
    read -r w u s <<<"${!m}"
    printf '%-9s %-6s %-26s %8s %8s %8s %s\n' "$in_name" "$1" "$3" "$w" "$u" "$s" "${4:-}"
}
ratio() { # label a b
    local ma="med_$2" mb="med_$3"
    awk -v a="${!ma%% *}" -v b="${!mb%% *}" -v l="$1" -v i="$in_name" \
        'BEGIN { if (b > 0) printf "%-9s ratio %-33s %.2f\n", i, l, a / b; else printf "%-9s ratio %-33s n/a\n", i, l }'
}

printf 'cores: %s  size: %s bytes  runs: %s\n' "$(nproc)" "$bytes" "$runs"
printf '%-9s %-6s %-26s %8s %8s %8s %s\n' input phase tool wall user sys "output bytes"
for in_name in random halfzero mixed; do
    in=$work/$in_name.in
    cat "$in" >/dev/null
    bench zvz_w lz4_1 lz4_17
    "$zvdd" if="$work/o.zvz" of="$work/check" >/dev/null 2>&1
    same "$in" "$work/check" "zvdd write"
    lz4 -d -q -f "$work/o.lz4" "$work/check"
    same "$in" "$work/check" "lz4 -1"
    lz4 -d -q -f "$work/o17.lz4" "$work/check"
    same "$in" "$work/check" "lz4 --fast=17"
    row write zvz_w "zvdd of=o.zvz" "$(stat -c %s "$work/o.zvz")"
    row write lz4_1 "lz4 -1 -B7" "$(stat -c %s "$work/o.lz4")"
    row write lz4_17 "lz4 --fast=17" "$(stat -c %s "$work/o17.lz4")"
    bench zvz_r lz4_d
    row read zvz_r "zvdd of=/dev/null"
    row read lz4_d "lz4 -d -c"
    bench pack cp nopack
    for f in p c n; do
        "$zvdd" if="$work/$f.zvz" of="$work/check" >/dev/null 2>&1
        same "$in" "$work/check" "zvz copy $f.zvz"
    done
    cmp -s <(tail -c +65 "$work/o.zvz") <(tail -c +65 "$work/p.zvz") || fail "pack transport changed the records"
    row copy pack "zvdd zvz->zvz (pack)"
    row copy cp "cp"
    row copy nopack "zvdd disable_pack_transport"
    ratio "write zvdd / lz4 -1" zvz_w lz4_1
    ratio "write zvdd / lz4 --fast=17" zvz_w lz4_17
    ratio "read zvdd / lz4 -d" zvz_r lz4_d
    ratio "copy pack / cp" pack cp
    ratio "copy pack / disable_pack_transport" pack nopack
done
