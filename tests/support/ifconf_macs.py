#!/usr/bin/env python3
"""Prints the MAC numbers (decimal) of the interfaces of the system's interface list (SIOCGIFCONF, at most 16
records) that are up, from the last record to the first, skipping numbers below 2^24.  The hardware address
comes from /sys/class/net/<name>/address."""
import array
import fcntl
import socket
import struct

SIOCGIFCONF, SIOCGIFFLAGS, IFF_UP = 0x8912, 0x8913, 1
REC = 40  # struct ifreq on x86_64

s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
buf = array.array("B", bytes(REC * 16))
ptr = buf.buffer_info()[0]
out = fcntl.ioctl(s.fileno(), SIOCGIFCONF, struct.pack("iL", REC * 16, ptr))
n = struct.unpack("iL", out)[0] // REC
names = [bytes(buf[i * REC:i * REC + 16]).split(b"\0")[0].decode() for i in range(n)]
macs = []
for name in reversed(names):
    req = struct.pack("16sH", name.encode(), 0) + bytes(REC - 18)
    flags = struct.unpack("H", fcntl.ioctl(s.fileno(), SIOCGIFFLAGS, req)[16:18])[0]
    if not flags & IFF_UP:
        continue
    with open("/sys/class/net/%s/address" % name.split(":")[0]) as f:
        v = int(f.read().strip().replace(":", ""), 16)
    if v >= 1 << 24:
        macs.append(v)
print(" ".join(str(v) for v in macs))
