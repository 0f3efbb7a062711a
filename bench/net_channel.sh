#!/usr/bin/env bash
# Throughput of the network channels on loopback.  Not a test.  Builds a
# small sender over the libraries of build/ (run scripts/build.sh first) and
# pushes one file through tcp:// (to a python sink) and tcps:// (to an
# openssl s_server sink, one connection each), and sends the same file with
# a python3 ssl client (OpenSSL underneath) with the same cipher suite to
# the same kind of sink, in paired runs (see bench/lib.sh for the pairing,
# the ratios and the peak RSS, here the sender's).  A run lasts until its
# sender has exited; the sink is started before it and waited for after it,
# untimed.  Rows: tcps:// against the python ssl client, and tcps:// against
# plain tcp:// (the cost of TLS).
#
# usage: bench/net_channel.sh [size_MiB=1024] [dir=/tmp] [pairs=7]
set -euo pipefail
source "$(dirname "$0")/lib.sh"

size_mib=${1:-1024}
dir=${2:-/tmp}
ZV_PAIRS=${3:-7}
b=$ZV_ROOT/build
for l in liblibnet.a liblibssl.a liblibzvcli.a libroreri.a; do
    [ -f "$b/$l" ] || zv_fail "no build/$l: run scripts/build.sh first"
done
zv_need_tools openssl:openssl python3:python3

zv_workdir "$dir" net_bench
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    zv_cleanup
}
trap cleanup EXIT
bin=$work/net_send
g++ -std=c++20 -O2 -I"$ZV_ROOT/src/lib" -I"$ZV_ROOT/src" "$ZV_ROOT/bench/net_send.cpp" \
    -Wl,--start-group "$b/liblibnet.a" "$b/liblibssl.a" "$b/liblibzvcli.a" "$b/libroreri.a" -Wl,--end-group \
    -lmbedtls -lmbedx509 -lmbedcrypto -lxxhash -pthread -ldl -o "$bin"
python3 "$ZV_ROOT/tests/support/tls_test_ca.py" "$work" bench >/dev/null
export ZV_CA_FILE=$work/bench-ca.pem
unset http_proxy
data=$work/data.bin
head -c $((size_mib * 1048576)) /dev/urandom >"$data"
cat "$data" >/dev/null
cat >"$work/py_send.py" <<'PY'
import socket, ssl, sys
port, cipher, path, ca = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
ctx = ssl.create_default_context(cafile=ca)
ctx.maximum_version = ssl.TLSVersion.TLSv1_2
ctx.set_ciphers(cipher)
with socket.create_connection(("127.0.0.1", port)) as raw, ctx.wrap_socket(raw, server_hostname="localhost") as s:
    with open(path, "rb") as f:
        for blk in iter(lambda: f.read(1 << 20), b""):
            s.sendall(blk)
PY

# Starts an s_server sink on an ephemeral port; sets port, sink_pid,
# keeper_pid and sink_out.  Its output goes through grep, which keeps the
# ACCEPT and CIPHER lines and drops the received data.
start_tls_sink() {
    local fifo=$work/in.$RANDOM
    sink_out=$work/out.$RANDOM
    : >"$sink_out"
    mkfifo "$fifo"
    # s_server drops its client at EOF of its input: keep the input open
    sleep 600 >"$fifo" </dev/null 2>/dev/null &
    keeper_pid=$!
    pids+=("$keeper_pid")
    { openssl s_server -accept 127.0.0.1:0 -naccept 1 -cert "$work/bench-server.pem" \
        -key "$work/bench-server.key" <"$fifo" 2>/dev/null |
        grep -a --line-buffered -E '^(ACCEPT|CIPHER is)' >"$sink_out"; } &
    sink_pid=$!
    pids+=("$sink_pid")
    wait_port 's/^ACCEPT 127.0.0.1:\([0-9]*\)$/\1/p'
}

# A plain sink: accepts one connection and drains it.
start_tcp_sink() {
    sink_out=$work/out.$RANDOM
    : >"$sink_out"
    keeper_pid=
    python3 -c 'import socket,sys
s=socket.socket(); s.bind(("127.0.0.1",0)); s.listen(1); print("PORT", s.getsockname()[1], flush=True)
c,_=s.accept()
while c.recv(1<<20): pass' >"$sink_out" </dev/null &
    sink_pid=$!
    pids+=("$sink_pid")
    wait_port 's/^PORT \([0-9]*\)$/\1/p'
}

wait_port() {
    port=
    for _ in $(seq 200); do
        port=$(sed -n "$1" "$sink_out" | head -1)
        [ -n "$port" ] && return 0
        sleep 0.05
    done
    zv_fail "sink did not start"
}

stop_sink() {
    wait "$sink_pid" 2>/dev/null || true
    if [ -n "$keeper_pid" ]; then kill "$keeper_pid" 2>/dev/null || true; fi
}

# The sides: each starts its sink (and names its port) before the run.
cipher=
prep_tcp() {
    start_tcp_sink
    cmd_tcp=("$bin" "tcp://127.0.0.1:$port?connect_timeout=5&read_timeout=60" "$data")
}
prep_tcps() {
    start_tls_sink
    cmd_tcps=("$bin" "tcps://localhost:$port?connect_timeout=5&read_timeout=60" "$data")
}
prep_py() {
    [ -n "$cipher" ] || zv_fail "no cipher suite seen from the tcps:// run"
    start_tls_sink
    cmd_py=(python3 "$work/py_send.py" "$port" "$cipher" "$data" "$ZV_CA_FILE")
}
check_tcp() { stop_sink; }
check_tcps() {
    stop_sink
    cipher=$(sed -n 's/^CIPHER is \(.*\)$/\1/p' "$sink_out" | head -1)
}
check_py() { stop_sink; }

zv_rounds tcp tcps py
zv_machine
printf 'file %s MiB, suite %s\n' "$size_mib" "$cipher"
zv_head
zv_row "tcps://" "python3 ssl, same suite" py tcps
zv_row "tcps://" "tcp://" tcp tcps
for kind in tcp tcps py; do
    awk -v k="$kind" -v t="$(zv_median "${ZV_WALL[$kind]}")" -v m="$size_mib" \
        'BEGIN { if (t > 0) printf "%-6s %8.1f MB/s (median)\n", k, m * 1.048576 / t }'
done
