#!/usr/bin/env bash
# Remote copy speed of zvdd against the python stand-in of the remote file
# service on loopback.  Not a test.
# Makes a random file of the given size, then times
#   zvdd if=zvp://.../f of=/dev/null bs=2M      (remote read)
#   zvdd if=<local file> of=zvp://.../up bs=2M  (remote write)
# with pack=none and pack=lz4, several runs each, and prints the median MB/s
# and zvdd's own user+sys seconds per GiB.  The python stand-in bounds the
# wall time, so the client's CPU time is the figure to watch; it is set
# beside a minimal loopback receiver of the same bytes (recv_into of a
# 2 MiB buffer until EOF, from a sender using os.sendfile).
#
# usage: bench/remote_copy.sh [dir=/tmp] [size=1G] [runs=3]
#   ZVDD=path selects the binary (default build/zvdd; run scripts/build.sh).
set -euo pipefail

dir=${1:-/tmp}
size=${2:-1G}
runs=${3:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
zvdd=${ZVDD:-$root/build/zvdd}
py=${PYTHON3:-/usr/bin/python3}
if [ ! -x "$zvdd" ]; then
    echo "no $zvdd: run scripts/build.sh first (or set ZVDD)" >&2
    exit 1
fi
bytes=$(numfmt --from=iec "$size")

work=$(mktemp -d "$dir/zv_remote_bench.XXXXXX")
mkdir "$work/root"
head -c "$bytes" /dev/urandom >"$work/root/f"
exec 3> >("$py" "$root/tests/support/zvsd_standin.py" --root "$work/root" --time-cap 3600 >"$work/port")
sdpid=$!
trap 'exec 3>&-; wait $sdpid 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(head -1 "$work/port")
url="zvp://127.0.0.1:$port"

# One timed run: "wall user sys" in seconds on stdout.
timed() {
    local TIMEFORMAT='%3R %3U %3S'
    { time "$@" >/dev/null 2>&1; } 2>&1
}

median() {
    awk -v c="$1" '{ print $c }' | sort -g | awk '{ v[NR] = $1 } END {
        if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

report() {  # name, file of "wall user sys" lines
    local wall cpu
    wall=$(median 1 <"$2")
    cpu=$(awk '{ print $2 + $3 }' "$2" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
    awk -v n="$1" -v w="$wall" -v c="$cpu" -v b="$bytes" 'BEGIN {
        printf "%-28s %8.1f MB/s   user+sys %6.3f s/GiB\n", n, b / w / 1e6, c * 1073741824 / b }'
}

for pack in none lz4; do
    : >"$work/read.$pack"
    : >"$work/write.$pack"
    for _ in $(seq "$runs"); do
        timed "$zvdd" "if=$url/f?pack=$pack" of=/dev/null bs=2M >>"$work/read.$pack"
        timed "$zvdd" "if=$work/root/f" "of=$url/up?pack=$pack" bs=2M >>"$work/write.$pack"
        cmp "$work/root/f" "$work/root/up"
        rm -f "$work/root/up"
    done
    report "remote read  pack=$pack" "$work/read.$pack"
    report "remote write pack=$pack" "$work/write.$pack"
done

# The minimal loopback receiver: its own user+sys per GiB.
"$py" - "$work/root/f" "$runs" <<'PYEOF'
import os, socket, sys, threading
path, runs = sys.argv[1], int(sys.argv[2])
size = os.path.getsize(path)
cpu = []
for _ in range(runs):
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen(1)
    def send():
        c, _ = ls.accept()
        with open(path, "rb") as f:
            off = 0
            while off < size:
                off += os.sendfile(c.fileno(), f.fileno(), off, size - off)
        c.close()
    t = threading.Thread(target=send)
    t.start()
    s = socket.create_connection(ls.getsockname())
    buf = bytearray(2 << 20)
    t0 = os.times()
    # only this thread receives; the sender's share is left out below
    import resource
    r0 = resource.getrusage(resource.RUSAGE_THREAD)
    while s.recv_into(buf):
        pass
    r1 = resource.getrusage(resource.RUSAGE_THREAD)
    t.join()
    s.close()
    ls.close()
    cpu.append((r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime))
cpu.sort()
print("%-28s %8s        user+sys %6.3f s/GiB" % ("loopback receiver", "", cpu[len(cpu) // 2] * (1 << 30) / size))
PYEOF
echo "cores: $(nproc)"
