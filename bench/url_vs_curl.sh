#!/usr/bin/env bash
# URL input speed of zvdd against the curl tool.  Not a test.
# Serves one random file of the given size with tests/support/http_range_standin.py
# on loopback and times, in paired runs (see bench/lib.sh for the pairing,
# the ratios and the peak RSS),
#   - `curl -s -o a URL` (one un-ranged transfer) against
#   - `zvdd if=URL of=b bs=N` (one ranged request per block) at bs=64k, 1M and 4M.
# Every output is checked with cmp after its run before its time counts.
#
# usage: bench/url_vs_curl.sh [dir=/tmp] [size=512M] [pairs=7]
#   size takes the suffixes K, M, G (powers of 1024).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

dir=${1:-/tmp}
size=${2:-512M}
ZV_PAIRS=${3:-7}
py=/usr/bin/python3
[ -x "$py" ] || py=python3
zv_need_zvdd
zv_need_tools curl:curl
bytes=$(zv_bytes "$size")

zv_workdir "$dir" url_bench
srv=
# Every step may fail (the stand-in is usually gone once its fifo closes):
# the work directory, a file of the given size, always goes.
cleanup() {
    exec 3>&- || true
    if [ -n "$srv" ]; then
        kill "$srv" 2>/dev/null || true
        wait "$srv" 2>/dev/null || true
    fi
    zv_cleanup
}
trap cleanup EXIT
in=$work/disk.img
head -c "$bytes" /dev/urandom >"$in"

# The stand-in runs while its standard input (a fifo held here) stays open.
mkfifo "$work/hold"
"$py" "$ZV_ROOT/tests/support/http_range_standin.py" "$in" --cap 86400 <"$work/hold" >"$work/port" 2>/dev/null &
srv=$!
exec 3>"$work/hold"
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || zv_fail "the http stand-in did not start"
url=http://127.0.0.1:$(head -1 "$work/port")/disk.img

prep_curl() { rm -f "$work/a"; }
prep_zvdd() { rm -f "$work/b"; }
check_curl() { cmp -s "$in" "$work/a" || zv_fail "curl: output differs from the input"; }
check_zvdd() { cmp -s "$in" "$work/b" || zv_fail "zvdd: output differs from the input"; }
cmd_curl=(curl -s -o "$work/a" "$url")

zv_machine
printf 'size %s bytes in %s\n' "$bytes" "$dir"
zv_head
for bs in 64k 1M 4M; do
    cmd_zvdd=("$zvdd" "if=$url" "of=$work/b" "bs=$bs")
    zv_pair "http read, bs=$bs" "curl -s -o" curl zvdd
done
