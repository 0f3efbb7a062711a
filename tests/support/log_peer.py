#!/usr/bin/env python3
"""Receivers and decoders for the logger's network and capture targets.

usage: log_peer.py MODE HOST COUNT [KEYHEX]
  syslog-udp  receive COUNT datagrams and print each as hex
  syslog-tcp  accept one connection, read COUNT NUL-ended messages, print each as hex
  bsv         receive COUNT UDP log packets, print each decoded as one line of
              tab-separated name=value pairs, texts with backslash escapes
              (KEYHEX: the 16-byte RC4 key as 32 hex digits)
The first line on standard output is the bound port.  Every receiver gives up after 10 s.

As a module: crc8, rc4, decode_bsv (packet -> dict) and read_pcap (bytes -> (header, packets)).
"""
import socket
import struct
import sys

LIMIT = 10.0


def crc8(data, crc=0):
    """CRC-8 with the polynomial 0x07, no reflection, no final xor."""
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def rc4(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 0xFF
        s[i], s[j] = s[j], s[i]
    out = bytearray()
    i = j = 0
    for b in data:
        i = (i + 1) & 0xFF
        j = (j + s[i]) & 0xFF
        s[i], s[j] = s[j], s[i]
        out.append(b ^ s[(s[i] + s[j]) & 0xFF])
    return bytes(out)


LOG_NAMES = ["tag", "tid_name", "file", "line", "func", "msg"]


def decode_record(rec):
    """A type-1 log record: five little-endian numbers, then six NUL-ended strings."""
    sec, usec, pid, tid, level = struct.unpack_from("<QIIIB", rec, 0)
    parts = rec[21:].split(b"\0")
    out = {"sec": sec, "usec": usec, "pid": pid, "tid": tid, "level": level,
           "ends_nul": rec.endswith(b"\0"), "rec_len": len(rec)}
    for name, value in zip(LOG_NAMES, parts):
        out[name] = value.decode("utf-8", "replace")
    return out


def decode_bsv(pkt, key=None):
    """One UDP log packet; raises ValueError when a check fails."""
    if len(pkt) < 16 or pkt[:3] != b"bsv":
        raise ValueError("header")
    flags = pkt[3]
    body = pkt[4:]
    if flags & 0x04:
        if key is None:
            raise ValueError("scrambled without a key")
        body = rc4(key, body)
    pkt = pkt[:4] + body
    if flags & 0x02 and crc8(pkt[3:-1]) != pkt[-1]:
        raise ValueError("crc")
    length, htype = struct.unpack_from("<HH", pkt, 4)
    if length != len(pkt):
        raise ValueError("length")
    sid, bid, stime, ver, app, os_id, arch, type_id = struct.unpack_from("<QQQIHBBH", pkt, 8)
    end = pkt.index(b"\0", 42)
    host = pkt[42:end].decode()
    rec = pkt[end + 1:len(pkt) - (1 if flags & 0x02 else 0)]
    out = {"flags": flags, "len": length, "dlen": len(pkt), "htype": htype, "sid": sid, "bid": bid,
           "stime": stime, "ver_id": ver, "app_id": app, "os_id": os_id, "arch_id": arch,
           "type_id": type_id, "host": host}
    out.update(decode_record(rec))
    return out


def read_pcap(data):
    """(global header fields, [(sec, usec, caplen, wirelen, data)]) of a little-endian capture."""
    head = struct.unpack_from("<IHHiIII", data, 0)
    packets = []
    off = 24
    while off + 16 <= len(data):
        sec, usec, cap, wire = struct.unpack_from("<IIII", data, off)
        packets.append((sec, usec, cap, wire, data[off + 16:off + 16 + cap], off))
        off += 16 + cap
    return head, packets


def pairs(fields):
    return "\t".join("%s=%s" % (k, str(v).encode("unicode_escape").decode()) for k, v in fields.items())


def main():
    mode, host, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    key = bytes.fromhex(sys.argv[4]) if len(sys.argv) > 4 else None
    if not host.startswith("127."):
        sys.exit("loopback addresses only")
    kind = socket.SOCK_STREAM if mode == "syslog-tcp" else socket.SOCK_DGRAM
    s = socket.socket(socket.AF_INET, kind)
    s.settimeout(LIMIT)
    s.bind((host, 0))
    if kind == socket.SOCK_STREAM:
        s.listen(1)
    print(s.getsockname()[1], flush=True)
    try:
        if mode == "syslog-tcp":
            c, _ = s.accept()
            c.settimeout(LIMIT)
            buf = b""
            while count > 0:
                data = c.recv(65536)
                if not data:
                    break
                buf += data
                while count > 0 and b"\0" in buf:
                    msg, buf = buf.split(b"\0", 1)
                    print((msg + b"\0").hex(), flush=True)
                    count -= 1
            return
        for _ in range(count):
            data, _ = s.recvfrom(65536)
            if mode == "bsv":
                try:
                    fields = decode_bsv(data, key)
                except ValueError as e:
                    fields = {"error": str(e), "hex": data.hex()}
                print(pairs(fields), flush=True)
            else:
                print(data.hex(), flush=True)
    except socket.timeout:
        print("timeout", flush=True)


if __name__ == "__main__":
    main()


class LogTargets:
    """The binary under test copied into a directory with a "zvdd.ini" whose
    [log] section writes a log file into file_dir, sends syslog datagrams and
    UDP log packets to receivers of this object on 127.0.0.1."""

    def __init__(self, binary, directory, extra=""):
        import os
        import shutil
        self.dir = directory
        self.syslog = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.syslog.bind(("127.0.0.1", 0))
        self.bsv = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.bsv.bind(("127.0.0.1", 0))
        self.binary = os.path.join(directory, "zvdd")
        shutil.copy2(binary, self.binary)
        with open(os.path.join(directory, "zvdd.ini"), "w") as f:
            f.write("[log]\nfile_dir = logs\nfile = zv.log\n"
                    "syslog = udp://127.0.0.1:%d\nbsvlog = udp://127.0.0.1:%d\n%s"
                    % (self.syslog.getsockname()[1], self.bsv.getsockname()[1], extra))
        self.log_path = os.path.join(directory, "logs", "zv.log")

    @staticmethod
    def _drain(sock, wait):
        out = []
        sock.settimeout(wait)
        try:
            while True:
                out.append(sock.recv(65536))
                sock.settimeout(0.2)
        except socket.timeout:
            pass
        return out

    def datagrams(self, wait=5.0):
        """(syslog datagrams, decoded UDP log packets) received so far."""
        return self._drain(self.syslog, wait), [decode_bsv(p) for p in self._drain(self.bsv, wait)]

    def close(self):
        self.syslog.close()
        self.bsv.close()
