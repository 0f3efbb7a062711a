#!/usr/bin/env bash
# Throughput of the sector cipher (XTS-AES-256) against OpenSSL, and the cost
# of the cipher in a copy.  Not a test.  Runs are paired (A B A B ... after
# a warm-up) and each pair gives a ratio; the median and the min-max of the
# per-pair ratios are printed, so that a machine busy with other work shows
# as a wide range rather than as a wrong figure.
#  1. bench/cipher_speed.cpp, built over build/ (run scripts/build.sh
#     first), times cipher_bs_encrypt in memory in one thread on 1 MiB
#     buffers in calls of 64 KiB, the largest the caller's thread does
#     itself (the 128-bit AES instructions, up to their 256-bit forms, the
#     best the processor has), each paired with `openssl speed -evp
#     aes-256-xts` on 1 MiB buffers, both pinned to one core; then the pooled
#     form (one piece per processor) on buffers of 1 MiB and 2 MiB (the
#     copies' block sizes) and 16 MiB.  The figures are MB/s per processor
#     second (as openssl speed counts); the ratio is ours/OpenSSL (above 1:
#     ours faster).  The pooled forms are paired with one-process openssl
#     runs: their ratio compares the work done per processor second,
#     hand-overs included; their wall-time rate is printed as well.
#  2. Copies of one random file in dir (tmpfs for CPU-bound numbers) at
#     bs=1M and at the default block size (2 MiB): plain, with the engine
#     cipher (ZV_CRYPT_NAME=aes) and with the device cipher
#     (of='o?alg=aes&key=...'), one round = one run of each; the ratio is
#     cipher/plain wall time of the round (below 1.15: the goal).  Each
#     encrypted output is decrypted back and compared with cmp after its run.
#     Peak RSS of each form, the largest of its runs.
#  3. The same three forms copying to /dev/null, pinned with taskset: to one
#     core (the one of the one-thread runs) at bs=64K, 1M and 2M (goal:
#     cipher/plain at most 2.0), and to two cores (that one and the one
#     before it) at bs=1M and 2M (goal: at most 1.15).  Each form first
#     copies into a file once, which is decrypted back and compared.
#
# usage: bench/cipher_vs_openssl.sh [size_MiB=1024] [dir=/dev/shm] [pairs=7] [core=last]
set -euo pipefail

size_mib=${1:-1024}
dir=${2:-/dev/shm}
pairs=${3:-7}
cores=$(nproc)
core=${4:-$((cores - 1))}
root=$(cd "$(dirname "$0")/.." && pwd)
zvdd=$root/build/zvdd
crypt=$(find "$root/build" -name liblibcrypt.a -print -quit 2>/dev/null || true)
roreri=$(find "$root/build" -name libroreri.a -print -quit 2>/dev/null || true)
if [ -z "$crypt" ] || [ -z "$roreri" ] || [ ! -x "$zvdd" ]; then
    echo "no build/zvdd, libcrypt.a or libroreri.a: run scripts/build.sh first" >&2
    exit 1
fi

work=$(mktemp -d "$dir/zv_cipher_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
bin=$work/cipher_speed
g++ -std=c++20 -O2 -I"$root/src/lib" -I"$root/src" "$root/bench/cipher_speed.cpp" "$crypt" "$roreri" \
    -lxxhash -pthread -ldl -o "$bin"

if grep -qw aes /proc/cpuinfo; then aesni=yes; else aesni=no; fi
printf 'cores %s, AES-NI %s, %s pairs, one-thread runs on core %s\n\n' "$cores" "$aesni" "$pairs" "$core"
pin() { taskset -c "$core" "$@"; }
pinned=(taskset -c "$core")

# MB/s of openssl speed on 1 MiB buffers (it prints 1000s of bytes per
# second in its last line); arguments: a command prefix (taskset) and
# further options of openssl speed
ossl() {
    local pre=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do pre+=("$1"); shift; done
    [ $# -gt 0 ] && shift
    "${pre[@]}" openssl speed "$@" -bytes 1048576 -seconds 1 -evp aes-256-xts 2>/dev/null |
        awk '/^(evp|AES-256-XTS|aes-256-xts)/ { v = $NF } END { sub(/k$/, "", v); printf "%.0f\n", v / 1000 }'
}
# "<per core MB/s>" of one of our forms, or nothing when the processor lacks it
ours() {
    local r
    r=$("$@" 2>/dev/null) || return 0
    awk '{ print $3 }' <<<"$r"
}

# median and min-max of a list of numbers
stats() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ a[NR] = $1 } END {
    printf "%.2f (%.2f-%.2f)", a[int((NR + 1) / 2)], a[1], a[NR] }'; }
med() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ a[NR] = $1 } END { printf "%.0f", a[int((NR + 1) / 2)] }'; }

forms="ni128 ni256 ni"
[ "$aesni" = yes ] || forms=""
declare -A rate ratio
pools="1024 2048 16384"
declare -A wrate
for f in $forms $pools ossl; do rate[$f]=""; ratio[$f]=""; wrate[$f]=""; done
table=$(ours pin "$bin" table 64 3)
for f in $forms; do ours pin "$bin" "$f" 64 1 >/dev/null; done # warm-up
ossl "${pinned[@]}" >/dev/null
for ((i = 0; i < pairs; i++)); do
    o=$(ossl "${pinned[@]}")
    rate[ossl]+="$o "
    for f in $forms; do
        v=$(ours pin "$bin" "$f" 512 3)
        [ -n "$v" ] || continue
        rate[$f]+="$v "
        ratio[$f]+="$(awk -v a="$v" -v b="$o" 'BEGIN { printf "%.3f", a / b }') "
    done
done
"$bin" pool 256 1 >/dev/null
for ((i = 0; i < (pairs + 1) / 2; i++)); do
    o=$(ossl "${pinned[@]}")
    for kib in $pools; do
        read -r _ w v _ < <("$bin" pool 1024 3 "$kib")
        rate[$kib]+="$v "
        wrate[$kib]+="$w "
        ratio[$kib]+="$(awk -v a="$v" -v b="$o" 'BEGIN { printf "%.3f", a / b }') "
    done
done
echo "in memory, MB/s (10^6 bytes) per processor second, medians; ours/openssl per pair: median (min-max)"
printf '%-36s %10s   %s\n' form per_core vs_openssl
printf '%-36s %10s   %s\n' "ours table, one thread" "$table" "-"
declare -A names=([ni128]="ours AES-NI 128, one thread" [ni256]="ours AES-NI up to VAES 256, one thread"
    [ni]="ours best AES-NI, one thread")
for f in $forms; do
    [ -n "${rate[$f]}" ] || continue
    printf '%-36s %10s   %s\n' "${names[$f]}" "$(med "${rate[$f]}")" "$(stats "${ratio[$f]}")"
done
for kib in $pools; do
    printf '%-36s %10s   %s   (wall MB/s %s)\n' "ours pooled, $((kib / 1024)) MiB buffers" "$(med "${rate[$kib]}")" \
        "$(stats "${ratio[$kib]}")" "$(med "${wrate[$kib]}")"
done
printf '%-36s %10s   %s\n' "openssl, one process" "$(med "${rate[ossl]}")" "-"
echo

# copies (no globbing: the device path holds a "?")
set -f
data=$work/p
head -c $((size_mib * 1048576)) /dev/urandom >"$data"
key=0123456789abcdefghijklmnopqrstuv
hex=$(printf '%s' "$key" | od -An -tx1 | tr -d ' \n') # the same 32 bytes as device key
out=$work/o
back=$work/d

check() { # $1 form: the output decrypts back to the input
    case $1 in
    plain) cmp "$data" "$out" ;;
    engine)
        ZV_CRYPT_NAME=aes ZV_CRYPT_KEY=$key ZV_CRYPT_ENC=0 "$zvdd" "if=$out" "of=$back" bs=1M 2>/dev/null
        cmp "$data" "$back" && rm -f "$back" ;;
    device)
        "$zvdd" "if=$out?alg=aes&key=$hex" "of=$back" bs=1M 2>/dev/null
        cmp "$data" "$back" && rm -f "$back" ;;
    esac
}

copy_cmd() { # $1 form, $2 block size (default: none given), $3 output (default $out): the command line of the copy
    local bs="" dst=${3:-$out}
    [ "$2" = default ] || bs="bs=$2"
    case $1 in
    plain) echo env "$zvdd" "if=$data" "of=$dst" "$bs" ;;
    engine) echo env ZV_CRYPT_NAME=aes "ZV_CRYPT_KEY=$key" "$zvdd" "if=$data" "of=$dst" "$bs" ;;
    device) echo env "$zvdd" "if=$data" "of=$dst?alg=aes&key=$hex" "$bs" ;;
    esac
}

# "wall user sys maxrss_kB" of one run of a command
timed() {
    python3 - "$@" <<'PY'
import os, subprocess, sys, time
t0 = time.monotonic()
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
_, status, ru = os.wait4(p.pid, 0)
wall = time.monotonic() - t0
if status != 0:
    sys.exit("command failed: " + " ".join(sys.argv[1:]))
print("%.3f %.3f %.3f %d" % (wall, ru.ru_utime, ru.ru_stime, ru.ru_maxrss))
PY
}

mid() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
cat "$data" >/dev/null
# One table of rounds: $1 block size, $2 output ("file": $out, checked after
# every run; "null": /dev/null, each form checked once into $out before the
# rounds), $3 processors to pin the copies to (empty: none), $4 its heading.
rounds() {
    local bs=$1 kind=$2 cpus=$3 pin=() f i w u s m p pc
    [ -n "$cpus" ] && pin=(taskset -c "$cpus")
    declare -A wall user sys rss rel relc
    for f in plain engine device; do wall[$f]=""; user[$f]=""; sys[$f]=""; rss[$f]=0; rel[$f]=""; relc[$f]=""; done
    for f in plain engine device; do # warm, and checked
        rm -f "$out"
        # shellcheck disable=SC2046,SC2091
        "${pin[@]}" $(copy_cmd "$f" "$bs") >/dev/null 2>&1
        check "$f"
    done
    local dst=$out
    [ "$kind" = null ] && dst=/dev/null
    for ((i = 0; i < pairs; i++)); do
        for f in plain engine device; do # interleaved
            rm -f "$out"
            # shellcheck disable=SC2046,SC2091
            read -r w u s m < <(timed "${pin[@]}" $(copy_cmd "$f" "$bs" "$dst"))
            [ "$kind" = null ] || check "$f"
            wall[$f]+="$w "
            user[$f]+="$u "
            sys[$f]+="$s "
            [ "$m" -gt "${rss[$f]}" ] && rss[$f]=$m
            [ "$f" = plain ] && p=$w pc=$(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }')
            rel[$f]+="$(awk -v a="$w" -v b="$p" 'BEGIN { printf "%.3f", a / b }') "
            relc[$f]+="$(awk -v u="$u" -v s="$s" -v b="$pc" 'BEGIN { printf "%.3f", (u + s) / b }') "
        done
    done
    echo
    echo "$4, $pairs rounds; medians"
    echo "cipher/plain: the per-round ratio of wall times, median (min-max); cpu: the same of user + sys"
    printf '%-26s %8s %8s %8s %8s %10s   %-20s %s\n' copy wall_s user_s sys_s MB/s peak_RSS cipher/plain cpu
    for f in plain engine device; do
        w=$(mid "${wall[$f]}")
        case $f in
        plain) name="plain" r="-" rc="-" ;;
        engine) name="ZV_CRYPT_NAME=aes" r=$(stats "${rel[$f]}") rc=$(stats "${relc[$f]}") ;;
        device) name="of=o?alg=aes&key=..." r=$(stats "${rel[$f]}") rc=$(stats "${relc[$f]}") ;;
        esac
        awk -v n="$name" -v w="$w" -v u="$(mid "${user[$f]}")" -v s="$(mid "${sys[$f]}")" -v m="$size_mib" \
            -v k="${rss[$f]}" -v r="$r" -v rc="$rc" 'BEGIN { printf "%-26s %8.2f %8.2f %8.2f %8.0f %7.1f MB   %-20s %s\n",
                n, w, u, s, m * 1.048576 / (w > 0 ? w : 0.01), k / 1024, r, rc }'
    done
}

for bs in 1M default; do
    [ "$bs" = default ] && shown="the default block size (2 MiB)" || shown="bs=$bs"
    rounds "$bs" file "" "copies of $size_mib MiB in $dir, $shown, outputs checked with cmp"
done
# Copies to /dev/null pinned to one core (goal: cipher/plain at most 2.0)
# and to two (at most 1.15)
for bs in 64K 1M 2M; do
    rounds "$bs" null "$core" "copies of $size_mib MiB to /dev/null on core $core, bs=$bs"
done
if [ "$cores" -ge 2 ]; then
    two="$(( core > 0 ? core - 1 : 1 )),$core"
    for bs in 1M 2M; do
        rounds "$bs" null "$two" "copies of $size_mib MiB to /dev/null on cores $two, bs=$bs"
    done
fi
