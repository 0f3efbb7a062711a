#!/usr/bin/env bash
# Throughput of the network channels on loopback.  Not a test.  Builds a
# small sender over the libraries of build/ (run scripts/build.sh first) and
# pushes one file through tcp:// (to a python sink) and tcps:// (to an
# openssl s_server sink, one connection each), then sends the same file
# with a python3 ssl client (OpenSSL underneath) with the same cipher suite
# to the same kind of sink.  Prints MB/s of each (median of several runs)
# and the ratio tcps:// / python ssl.
#
# usage: bench/net_channel.sh [size_MiB=1024] [dir=/tmp] [runs=3]
set -euo pipefail

size_mib=${1:-1024}
dir=${2:-/tmp}
runs=${3:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
b=$root/build
for l in liblibnet.a liblibssl.a liblibzvcli.a libroreri.a; do
    if [ ! -f "$b/$l" ]; then
        echo "no build/$l: run scripts/build.sh first" >&2
        exit 1
    fi
done

work=$(mktemp -d "$dir/zv_net_bench.XXXXXX")
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
bin=$work/net_send
g++ -std=c++20 -O2 -I"$root/src/lib" -I"$root/src" "$root/bench/net_send.cpp" \
    -Wl,--start-group "$b/liblibnet.a" "$b/liblibssl.a" "$b/liblibzvcli.a" "$b/libroreri.a" -Wl,--end-group \
    -lmbedtls -lmbedx509 -lmbedcrypto -lxxhash -pthread -ldl -o "$bin"
python3 "$root/tests/support/tls_test_ca.py" "$work" bench >/dev/null
export ZV_CA_FILE=$work/bench-ca.pem
unset http_proxy
data=$work/data.bin
head -c $((size_mib * 1048576)) /dev/urandom >"$data"
cat "$data" >/dev/null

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
    echo "sink did not start" >&2
    exit 1
}

py_send() {
    python3 - "$1" "$2" "$data" "$ZV_CA_FILE" <<'PY'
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
}

# One timed run of a kind; appends the seconds until the sink has exited
# to times_<kind>.
timed() {
    local kind=$1
    if [ "$kind" = tcp ]; then start_tcp_sink; else start_tls_sink; fi
    local t0 t1
    t0=$(date +%s.%N)
    case $kind in
        tcp) "$bin" "tcp://127.0.0.1:$port?connect_timeout=5&read_timeout=60" "$data" >"$work/sent" ;;
        tcps) "$bin" "tcps://localhost:$port?connect_timeout=5&read_timeout=60" "$data" >"$work/sent" ;;
        py) py_send "$port" "$cipher" ;;
    esac
    wait "$sink_pid" 2>/dev/null || true
    t1=$(date +%s.%N)
    [ -n "$keeper_pid" ] && kill "$keeper_pid" 2>/dev/null || true
    if [ "$kind" != py ] && [ "$(cut -d' ' -f1 "$work/sent")" != $((size_mib * 1048576)) ]; then
        echo "$kind: short send: $(cat "$work/sent")" >&2
        exit 1
    fi
    if [ "$kind" = tcps ]; then
        cipher=$(sed -n 's/^CIPHER is \(.*\)$/\1/p' "$sink_out" | head -1)
    fi
    eval "times_$kind+=\"$(echo "$t1 - $t0" | bc) \""
}

cipher=
times_tcp=
times_tcps=
times_py=
for _ in $(seq "$runs"); do
    for kind in tcp tcps py; do
        if [ "$kind" = py ] && [ -z "$cipher" ]; then
            echo "no cipher suite seen from the tcps:// run" >&2
            exit 1
        fi
        timed "$kind"
    done
done
med() { python3 -c 'import statistics,sys; print("%.3f" % statistics.median(map(float, sys.argv[1:])))' "$@"; }
printf 'file %s MiB, %s runs, suite %s\n' "$size_mib" "$runs" "$cipher"
for kind in tcp tcps py; do
    eval "t=\$(med \$times_$kind)"
    mbs=$(echo "scale=1; $size_mib * 1.048576 / $t" | bc)
    eval "mbs_$kind=$mbs"
    printf '%-12s %8s s %10s MB/s\n' "$kind" "$t" "$mbs"
done
printf 'ratio tcps:// / python ssl: %s\n' "$(echo "scale=2; $mbs_tcps / $mbs_py" | bc)"
