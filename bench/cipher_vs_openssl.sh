#!/usr/bin/env bash
# Throughput of the sector cipher (XTS-AES-256) against OpenSSL, and the cost
# of the cipher in a copy.  Not a test.
#  1. bench/cipher_speed.cpp, built over build/ (run scripts/build.sh
#     first), times cipher_bs_encrypt on 1 MiB buffers in memory: the table
#     path with one worker, the AES-NI path with one worker (128-bit only,
#     and the best the processor has), and the pooled path with all workers;
#     also 64 KiB buffers, which stay in the calling thread (the loop's own
#     speed, without the hand-over to a worker).  Beside it `openssl speed -evp aes-256-xts` on
#     1 MiB buffers, one process and -multi <cores>.  MB/s per core and the
#     ratios ours/OpenSSL are printed.
#  2. Copies of one random file in dir (tmpfs for CPU-bound numbers): plain,
#     with the engine cipher (ZV_CRYPT_NAME=aes) and with the device cipher
#     (of='o?alg=aes&key=...').  Medians of warm runs: wall, user and sys
#     seconds and MB/s.  Each encrypted output is decrypted back and compared
#     with cmp before its time counts.
#
# usage: bench/cipher_vs_openssl.sh [size_MiB=1024] [dir=/dev/shm] [runs=5]
set -euo pipefail

size_mib=${1:-1024}
dir=${2:-/dev/shm}
runs=${3:-5}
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

cores=$(nproc)
if grep -qw aes /proc/cpuinfo; then aesni=yes; else aesni=no; fi
printf 'cores %s, AES-NI %s, %s runs\n\n' "$cores" "$aesni" "$runs"

# openssl speed prints the rate in 1000s of bytes per second in its last line
ossl() {
    openssl speed "$@" -bytes 1048576 -seconds 2 -evp aes-256-xts 2>/dev/null |
        awk '/^(evp|AES-256-XTS|aes-256-xts)/ { v = $NF } END { sub(/k$/, "", v); printf "%.0f\n", v / 1000 }'
}
o1=$(ossl)
om=$(ossl -multi "$cores")
read -r _ table_w table_c _ < <("$bin" table 64 "$runs")
if [ "$aesni" = yes ]; then
    read -r _ n1_w n1_c _ < <("$bin" ni128 512 "$runs")
    read -r _ ni_w ni_c _ < <("$bin" ni 512 "$runs")
    read -r _ in_w in_c _ < <("$bin" inline 512 "$runs")
else n1_w=0 n1_c=0 ni_w=0 ni_c=0 in_w=0 in_c=0; fi
read -r _ pool_w pool_c _ < <("$bin" pool 1024 "$runs")
echo "in memory, 1 MiB buffers, MB/s (10^6 bytes/s); per core = bytes per processor second, as openssl"
echo "speed counts by default; the ratio compares the per-core figures"
printf '%-28s %12s %10s %10s\n' form MB/s_wall per_core vs_openssl
awk -v tw="$table_w" -v tc="$table_c" -v n1w="$n1_w" -v n1c="$n1_c" -v nw="$ni_w" -v nc="$ni_c" \
    -v iw="$in_w" -v ic="$in_c" -v pw="$pool_w" -v pc="$pool_c" \
    -v o1="$o1" -v om="$om" -v c="$cores" 'BEGIN {
    printf "%-28s %12.0f %10.0f %10.2f\n", "ours table, 1 worker", tw, tc, tc / o1
    if (n1w > 0) printf "%-28s %12.0f %10.0f %10.2f\n", "ours AES-NI 128, 1 worker", n1w, n1c, n1c / o1
    if (nw > 0) printf "%-28s %12.0f %10.0f %10.2f\n", "ours AES-NI best, 1 worker", nw, nc, nc / o1
    if (iw > 0) printf "%-28s %12.0f %10.0f %10.2f\n", "ours AES-NI best, 64K inline", iw, ic, ic / o1
    printf "%-28s %12.0f %10.0f %10.2f\n", "ours pooled, " c " workers", pw, pc, pc / (om / c)
    printf "%-28s %12s %10.0f %10s\n", "openssl, 1 process", "-", o1, "-"
    printf "%-28s %12s %10.0f %10s\n", "openssl -multi " c " (total)", "-", om, "-"
    printf "%-28s %12s %10.0f %10s\n", "openssl -multi " c " (per core)", "-", om / c, "-"
}'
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

copy_cmd() { # $1 form: the command line of the copy
    case $1 in
    plain) echo env "$zvdd" "if=$data" "of=$out" bs=1M ;;
    engine) echo env ZV_CRYPT_NAME=aes "ZV_CRYPT_KEY=$key" "$zvdd" "if=$data" "of=$out" bs=1M ;;
    device) echo env "$zvdd" "if=$data" "of=$out?alg=aes&key=$hex" bs=1M ;;
    esac
}

# "wall user sys" of one run of a command
timed() {
    python3 - "$@" <<'PY'
import os, subprocess, sys, time
t0 = time.monotonic()
c0 = os.times()
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
c1 = os.times()
print("%.3f %.3f %.3f" % (time.monotonic() - t0, c1.children_user - c0.children_user,
                          c1.children_system - c0.children_system))
PY
}

declare -A wall user sys
for f in plain engine device; do wall[$f]=""; user[$f]=""; sys[$f]=""; done
cat "$data" >/dev/null
for f in plain engine device; do # warm, and checked
    rm -f "$out"
    # shellcheck disable=SC2046
    $(copy_cmd "$f") >/dev/null 2>&1
    check "$f"
done
for ((i = 0; i < runs; i++)); do
    for f in plain engine device; do # interleaved
        rm -f "$out"
        # shellcheck disable=SC2046
        read -r w u s < <(timed $(copy_cmd "$f"))
        check "$f"
        wall[$f]+="$w "
        user[$f]+="$u "
        sys[$f]+="$s "
    done
done
med() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
echo "copies of $size_mib MiB in $dir, bs=1M, medians of $runs warm runs, outputs checked with cmp"
printf '%-26s %8s %8s %8s %10s\n' copy wall_s user_s sys_s MB/s
for f in plain engine device; do
    w=$(med "${wall[$f]}")
    u=$(med "${user[$f]}")
    s=$(med "${sys[$f]}")
    case $f in
    plain) name="plain" ;;
    engine) name="ZV_CRYPT_NAME=aes" ;;
    device) name="of=o?alg=aes&key=..." ;;
    esac
    awk -v n="$name" -v w="$w" -v u="$u" -v s="$s" -v m="$size_mib" \
        'BEGIN { printf "%-26s %8.2f %8.2f %8.2f %10.0f\n", n, w, u, s, m * 1.048576 / (w > 0 ? w : 0.01) }'
done
