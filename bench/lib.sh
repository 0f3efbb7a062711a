# Shared helpers of the bench scripts; sourced, not run.
#
# A "side" is one command that a script times: side X is the argv array
# cmd_X, with the optional functions prep_X (run before each run, untimed)
# and check_X (run after each run, untimed; it fails the bench when the
# output is wrong).  zv_rounds runs a warm-up of every side and then
# ZV_PAIRS rounds of all of them in turn (A B A B ...), so that load that
# comes and goes on the machine hits every side of a round alike.  Each
# round gives a ratio zvdd/peer; the median and the min-max of these ratios
# are printed, so a busy machine shows as a wide range rather than as a
# wrong figure.  Peak RSS is the largest of a side's runs (ru_maxrss of the
# command itself: a side that runs through bash -c reports bash's when that
# is larger).
#
# Environment: ZVDD selects the binary (default build/zvdd); ZV_BENCH_CPUS,
# a CPU list for taskset (e.g. 6,7), pins every timed command.

ZV_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ZV_PAIRS=${ZV_PAIRS:-7}

zv_fail() {
    echo "$*" >&2
    exit 1
}

# The zvdd binary into $zvdd (absolute), or the bench ends.
zv_need_zvdd() {
    zvdd=$(realpath "${ZVDD:-$ZV_ROOT/build/zvdd}" 2>/dev/null || true)
    [ -n "$zvdd" ] && [ -x "$zvdd" ] || zv_fail "no zvdd binary: run scripts/build.sh first (or set ZVDD)"
}

# Ends the bench unless every command named is there; the arguments are
# command:package pairs.
zv_need_tools() {
    local t missing=()
    for t in "$@"; do
        command -v "${t%%:*}" >/dev/null 2>&1 || missing+=("${t#*:}")
    done
    [ ${#missing[@]} -eq 0 ] || zv_fail "missing bench tools; install the packages: ${missing[*]}"
}

# A size with the suffixes K, M, G (powers of 1024) in bytes.
zv_bytes() { numfmt --from=iec "$1"; }

# A fresh work directory in $1 into $work, removed when the script ends (a
# script with cleanup of its own calls zv_cleanup from its trap), and the
# timer bench/run_timed.c built into it.
zv_workdir() {
    work=$(mktemp -d "$1/zv_${2:-bench}.XXXXXX")
    trap zv_cleanup EXIT
    cc -O2 -o "$work/run_timed" "$ZV_ROOT/bench/run_timed.c" || zv_fail "cannot build bench/run_timed.c"
}
zv_cleanup() { if [ -n "${work:-}" ]; then rm -rf "$work"; fi; }

# "wall user sys maxrss_kB" of one run of a command (its output dropped).
# A command that fails ends the bench.
zv_timed() {
    local pin=()
    if [ -n "${ZV_BENCH_CPUS:-}" ]; then pin=(taskset -c "$ZV_BENCH_CPUS"); fi
    "${pin[@]}" "$work/run_timed" "$@"
}

# Runs the sides named: one warm-up run of each, then ZV_PAIRS rounds.
# Leaves, per side, the lists of wall and cpu (user+sys) seconds of the
# rounds in ZV_WALL[side] and ZV_CPU[side] and the peak RSS (kB) in
# ZV_RSS[side].
declare -A ZV_WALL ZV_CPU ZV_RSS
zv_rounds() {
    local side i line w u s m
    for side in "$@"; do
        ZV_WALL[$side]=""
        ZV_CPU[$side]=""
        ZV_RSS[$side]=0
    done
    for ((i = 0; i <= ZV_PAIRS; i++)); do
        for side in "$@"; do
            local -n argv="cmd_$side"
            if declare -F "prep_$side" >/dev/null; then "prep_$side"; fi
            line=$(zv_timed "${argv[@]}") || exit 1
            if declare -F "check_$side" >/dev/null; then "check_$side"; fi
            unset -n argv
            [ "$i" -eq 0 ] && continue # the warm-up
            read -r w u s m <<<"$line"
            ZV_WALL[$side]+="$w "
            ZV_CPU[$side]+="$(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }') "
            if [ "$m" -gt "${ZV_RSS[$side]}" ]; then ZV_RSS[$side]=$m; fi
        done
    done
}

# The per-round ratios a/b of two lists of numbers of the same length.
zv_ratios() {
    paste -d' ' <(tr ' ' '\n' <<<"$1" | grep .) <(tr ' ' '\n' <<<"$2" | grep .) |
        awk '{ printf "%.4f ", ($2 > 0 ? $1 / $2 : 0) }'
}
# The median of a list of numbers.
zv_median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
# "median (min-max)" of a list of numbers.
zv_stats() {
    tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ a[NR] = $1 } END {
        printf "%.2f (%.2f-%.2f)", a[int((NR + 1) / 2)], a[1], a[NR] }'
}

# The column heads of zv_row.
zv_head() {
    printf '%-38s %-24s %8s %8s  %-18s %-18s %9s %9s\n' row peer peer_s zvdd_s "zvdd/peer wall" \
        "zvdd/peer cpu" peer_RSS zvdd_RSS
}
# One row after zv_rounds: label, peer's name (shown), peer side, zvdd side.
zv_row() {
    local label=$1 name=$2 p=$3 z=$4
    printf '%-38s %-24s %8.3f %8.3f  %-18s %-18s %6.1f MB %6.1f MB\n' "$label" "$name" \
        "$(zv_median "${ZV_WALL[$p]}")" "$(zv_median "${ZV_WALL[$z]}")" \
        "$(zv_stats "$(zv_ratios "${ZV_WALL[$z]}" "${ZV_WALL[$p]}")")" \
        "$(zv_stats "$(zv_ratios "${ZV_CPU[$z]}" "${ZV_CPU[$p]}")")" \
        "$(awk -v k="${ZV_RSS[$p]}" 'BEGIN { print k / 1024 }')" "$(awk -v k="${ZV_RSS[$z]}" 'BEGIN { print k / 1024 }')"
}
# zv_rounds of the two sides and their row.
zv_pair() {
    zv_rounds "$3" "$4"
    zv_row "$@"
}

# A line naming the machine's state, for the head of a report.
zv_machine() {
    printf 'cores %s, load %s, %s pairs (A B A B after a warm-up)%s\n' "$(nproc)" \
        "$(cut -d' ' -f1-3 /proc/loadavg)" "$ZV_PAIRS" "${ZV_BENCH_CPUS:+, pinned to CPUs $ZV_BENCH_CPUS}"
}
