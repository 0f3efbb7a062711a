#!/usr/bin/env bash
# Remote copy speed of zvdd against the python stand-in of the remote file
# service on loopback.  Not a test.
# Makes a random file of the given size, then times, in paired runs (see
# bench/lib.sh for the pairing, the ratios and the peak RSS),
#   zvdd if=zvp://.../f of=/dev/null bs=2M      (remote read)
#   zvdd if=<local file> of=zvp://.../up bs=2M  (remote write)
# with pack=none and pack=lz4, each round with one run of a minimal loopback
# receiver of the same bytes (a python process doing recv_into of a 2 MiB
# buffer until EOF, from a sender process using os.sendfile, started before
# the run).  The python stand-in bounds zvdd's wall time, so the CPU column
# (zvdd's own user+sys against the receiver's) is the figure to watch.
# Then one more row, the remote read into a .zvz container (packed blocks
# pass into it as they come, each unpacked once on arrival to check its
# length):
#   zvdd if=zvp://.../f of=<work>/f.zvz bs=2M
# paired with the same command of the binary named by ZVDD_BASE (a build
# of another revision, e.g. the one before a change), or, without it, with
# the remote read to /dev/null.
# Every written file is compared with its source after its run (a .zvz
# through zvdd reading it back).
#
# usage: [ZVDD_BASE=path] bench/remote_copy.sh [dir=/tmp] [size=1G] [pairs=7]
#   size takes the suffixes K, M, G (powers of 1024).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

dir=${1:-/tmp}
size=${2:-1G}
ZV_PAIRS=${3:-7}
py=${PYTHON3:-/usr/bin/python3}
zv_need_zvdd
bytes=$(zv_bytes "$size")

zv_workdir "$dir" remote_bench
mkdir "$work/root"
src=$work/root/f
head -c "$bytes" /dev/urandom >"$src"
exec 3> >("$py" "$ZV_ROOT/tests/support/zvsd_standin.py" --root "$work/root" --time-cap 3600 >"$work/port")
sdpid=$!
send_pid=
trap 'exec 3>&-; wait $sdpid 2>/dev/null || true; if [ -n "$send_pid" ]; then kill "$send_pid" 2>/dev/null || true; fi; zv_cleanup' EXIT
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || zv_fail "the remote file service stand-in did not start"
url="zvp://127.0.0.1:$(head -1 "$work/port")"
cat "$src" >/dev/null

# The receiver's sender: serves the file once with os.sendfile, then ends.
cat >"$work/send.py" <<'PY'
import os, socket, sys
path = sys.argv[1]
size = os.path.getsize(path)
ls = socket.socket()
ls.bind(("127.0.0.1", 0))
ls.listen(1)
print(ls.getsockname()[1], flush=True)
c, _ = ls.accept()
with open(path, "rb") as f:
    off = 0
    while off < size:
        off += os.sendfile(c.fileno(), f.fileno(), off, size - off)
c.close()
PY
cat >"$work/recv.py" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
buf = bytearray(2 << 20)
got = 0
while True:
    n = s.recv_into(buf)
    if not n:
        break
    got += n
sys.exit(0 if got == int(sys.argv[2]) else 1)
PY
prep_recv() {
    : >"$work/send.port"
    "$py" "$work/send.py" "$src" >"$work/send.port" &
    send_pid=$!
    for _ in $(seq 100); do [ -s "$work/send.port" ] && break; sleep 0.05; done
    [ -s "$work/send.port" ] || zv_fail "the loopback sender did not start"
    cmd_recv=("$py" "$work/recv.py" "$(head -1 "$work/send.port")" "$bytes")
}
check_recv() {
    wait "$send_pid" || zv_fail "the loopback sender failed"
    send_pid=
}

zv_machine
printf 'size %s bytes in %s\n' "$bytes" "$dir"
zv_head
for pack in none lz4; do
    cmd_read=("$zvdd" "if=$url/f?pack=$pack" of=/dev/null bs=2M)
    cmd_write=("$zvdd" "if=$src" "of=$url/up?pack=$pack" bs=2M)
    prep_write() { rm -f "$work/root/up"; }
    check_write() { cmp -s "$src" "$work/root/up" || zv_fail "remote write: output differs from the input"; }
    zv_rounds recv read write
    zv_row "remote read pack=$pack" "loopback receiver" recv read
    zv_row "remote write pack=$pack" "loopback receiver" recv write
done
rm -f "$work/root/up"

# zvp -> zvz: packed blocks into a container
check_zvz() {
    "$zvdd" "if=$work/f.zvz" "of=$work/f.back" bs=2M >/dev/null 2>&1 || zv_fail "the container does not read back"
    cmp -s "$src" "$work/f.back" || zv_fail "zvp -> zvz: the container differs from the input"
    rm -f "$work/f.back"
}
prep_zvz() { rm -f "$work/f.zvz" "$work/f.zvz".*; }
cmd_zvz=("$zvdd" "if=$url/f" "of=$work/f.zvz" bs=2M)
if [ -n "${ZVDD_BASE:-}" ]; then
    base=$(realpath "$ZVDD_BASE")
    [ -x "$base" ] || zv_fail "ZVDD_BASE is no binary"
    prep_base() { prep_zvz; }
    check_base() { check_zvz; }
    cmd_base=("$base" "if=$url/f" "of=$work/f.zvz" bs=2M)
    zv_pair "remote read into .zvz" "ZVDD_BASE" base zvz
else
    cmd_null=("$zvdd" "if=$url/f" of=/dev/null bs=2M)
    zv_pair "remote read into .zvz" "remote read to /dev/null" null zvz
fi
rm -f "$work/f.zvz" "$work/f.zvz".*
