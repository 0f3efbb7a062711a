#!/usr/bin/env bash
# zvz container speed against the lz4 command.  Not a test.
# Makes three inputs of the given size in the given directory: random,
# half-zero (1 MiB random and 1 MiB zeros in turn) and mixed (the start of a
# tar stream of /usr/lib).  For each it times, in paired runs (see
# bench/lib.sh for the pairing, the ratios and the peak RSS):
#   write: zvdd if=in of=o.zvz  against  lz4 -1 -B7  and  lz4 --fast=17
#          (the acceleration zvz uses);
#   read:  zvdd if=o.zvz of=/dev/null  against  lz4 -d -c o.lz4 >/dev/null;
#   copy:  zvdd if=o.zvz of=p.zvz (pack transport)  against  cp  and against
#          zvdd ... disable_pack_transport=1.
# Every output is checked with cmp after its run before its time counts
# (the containers and lz4 files are decoded back first).  The write rows
# name the output sizes in bytes (peer/zvdd).
#
# usage: bench/zvz_vs_lz4.sh [dir=/tmp] [size=1G] [pairs=7]
#   size takes the suffixes K, M, G (powers of 1024).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

dir=${1:-/tmp}
size=${2:-1G}
ZV_PAIRS=${3:-7}
zv_need_zvdd
zv_need_tools lz4:lz4 python3:python3
bytes=$(zv_bytes "$size")

zv_workdir "$dir" zvz_bench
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
[ "$(stat -c %s "$work/mixed.in")" -eq "$bytes" ] || zv_fail "/usr/lib gives less than $bytes bytes of tar stream"

# A container or lz4 file decoded back must give the input.
same_zvz() { # file what
    "$zvdd" if="$1" of="$work/check" >/dev/null 2>&1 || zv_fail "$2: $1 does not decode"
    cmp -s "$in" "$work/check" || zv_fail "$2: output differs from the input"
}
same_lz4() { # file what
    lz4 -d -q -f "$1" "$work/check" || zv_fail "$2: $1 does not decode"
    cmp -s "$in" "$work/check" || zv_fail "$2: output differs from the input"
}
size_of() { stat -c %s "$work/$1"; }

cmd_zvz_w=("$zvdd" "if=$work/in" "of=$work/o.zvz")
prep_zvz_w() { rm -f "$work/o.zvz" "$work/o.zvz_off"; }
check_zvz_w() { same_zvz "$work/o.zvz" "zvdd write"; }
cmd_lz4_1=(lz4 -q -f -1 -B7 "$work/in" "$work/o.lz4")
check_lz4_1() { same_lz4 "$work/o.lz4" "lz4 -1"; }
cmd_lz4_17=(lz4 -q -f --fast=17 -B7 "$work/in" "$work/o17.lz4")
check_lz4_17() { same_lz4 "$work/o17.lz4" "lz4 --fast=17"; }
cmd_zvz_r=("$zvdd" "if=$work/o.zvz" of=/dev/null)
cmd_lz4_d=(lz4 -d -c "$work/o.lz4")
cmd_pack=("$zvdd" "if=$work/o.zvz" "of=$work/p.zvz")
prep_pack() { rm -f "$work/p.zvz"; }
check_pack() {
    same_zvz "$work/p.zvz" "zvz copy (pack)"
    cmp -s <(tail -c +65 "$work/o.zvz") <(tail -c +65 "$work/p.zvz") || zv_fail "pack transport changed the records"
}
cmd_cp=(cp "$work/o.zvz" "$work/c.zvz")
check_cp() { same_zvz "$work/c.zvz" "cp"; }
cmd_nopack=("$zvdd" "if=$work/o.zvz" "of=$work/n.zvz" disable_pack_transport=1)
prep_nopack() { rm -f "$work/n.zvz"; }
check_nopack() { same_zvz "$work/n.zvz" "zvz copy (disable_pack_transport)"; }

zv_machine
printf 'size %s bytes in %s\n' "$bytes" "$dir"
zv_head
for in_name in random halfzero mixed; do
    # the sides read one fixed name
    ln -sf "$in_name.in" "$work/in"
    in=$work/$in_name.in
    cat "$in" >/dev/null
    zv_rounds zvz_w lz4_1 lz4_17
    zv_row "$in_name: write ($(size_of o.lz4)/$(size_of o.zvz))" "lz4 -1 -B7" lz4_1 zvz_w
    zv_row "$in_name: write ($(size_of o17.lz4)/$(size_of o.zvz))" "lz4 --fast=17" lz4_17 zvz_w
    zv_pair "$in_name: read of=/dev/null" "lz4 -d -c" lz4_d zvz_r
    zv_rounds pack cp nopack
    zv_row "$in_name: copy (pack)" "cp" cp pack
    zv_row "$in_name: copy (pack)" "disable_pack_transport=1" nopack pack
done
