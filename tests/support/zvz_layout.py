"""zvz container layout, read and built with the standard library only.

parse(path) checks and returns the header, the records and the trailer;
lz4_frame() wraps raw LZ4 blocks into one LZ4 frame that the lz4 command
decodes; build() writes a container with stored ("none") records in either
byte order, for fixtures the program itself never writes.
"""
import os
import struct
import subprocess

MAGIC = {b"ZVZ0": "<", b"ZVZ1": ">"}
HEADER_SIZE = 64
TRAILER_FLAG = 0x80000000


class LayoutError(Exception):
    pass


def read_header(data):
    if len(data) < HEADER_SIZE:
        raise LayoutError("short header")
    magic = data[:4]
    if magic not in MAGIC:
        raise LayoutError("bad magic %r" % magic)
    bo = MAGIC[magic]
    (major, minor, pack_type, block_len, sector, _r1, file_len, off_blksize, _r2,
     off_cache) = struct.unpack(bo + "HHIIIIQIIQ", data[4:48])
    return {"magic": magic.decode(), "bo": bo, "major": major, "minor": minor,
            "pack_type": pack_type, "block_len": block_len, "sector_size": sector,
            "file_len": file_len, "off_blksize": off_blksize, "off_cache": off_cache,
            "guid": data[48:64]}


def parse(path):
    """The container's header, records [(file offset, zlen, bytes)] and
    trailer (None or (tlen, [checkpoints])).  Raises LayoutError on any
    framing fault: misaligned records, length words that differ, records
    beyond file_len, a trailer that does not end the file."""
    with open(path, "rb") as f:
        data = f.read()
    hdr = read_header(data)
    bo, bl = hdr["bo"], hdr["block_len"]
    nrec = -(-hdr["file_len"] // bl) if bl else 0
    pos, records = HEADER_SIZE, []
    while len(records) < nrec:
        if pos % 4:
            raise LayoutError("record at %d not aligned" % pos)
        (zlen,) = struct.unpack(bo + "I", data[pos:pos + 4])
        if zlen == 0 or zlen & TRAILER_FLAG or zlen > 2 * bl:
            raise LayoutError("bad length word %#x at %d" % (zlen, pos))
        z4 = (zlen + 3) & ~3
        end = pos + 4 + z4
        if end + 4 > len(data):
            raise LayoutError("record at %d runs past the end" % pos)
        (zlen2,) = struct.unpack(bo + "I", data[end:end + 4])
        if zlen2 != zlen or data[pos + 4 + zlen:end] != b"\0" * (z4 - zlen):
            raise LayoutError("record at %d: closing word or padding differs" % pos)
        records.append((pos, zlen, data[pos + 4:pos + 4 + zlen]))
        pos = end + 4
    trailer = None
    if hdr["off_cache"]:
        oc = hdr["off_cache"]
        if oc != pos:
            raise LayoutError("trailer at %d, records end at %d" % (oc, pos))
        (w1,) = struct.unpack(bo + "I", data[oc:oc + 4])
        (w2,) = struct.unpack(bo + "I", data[-4:])
        tlen = w1 & ~TRAILER_FLAG
        if w1 != w2 or not w1 & TRAILER_FLAG or oc + 8 + tlen != len(data) or tlen % 8:
            raise LayoutError("bad trailer")
        trailer = (tlen, list(struct.unpack(bo + "%dQ" % (tlen // 8), data[oc + 4:oc + 4 + tlen])))
    elif pos != len(data):
        raise LayoutError("%d bytes after the records" % (len(data) - pos))
    return {"header": hdr, "records": records, "trailer": trailer, "size": len(data)}


def lz4_frame(blocks, stored=False):
    """One LZ4 frame of raw blocks: FLG 0x60 (independent blocks), BD 0x70
    (4 MiB), header checksum 0x73 (constant for these two bytes).  Stored
    blocks carry bit 31 in their length word."""
    out = bytearray(b"\x04\x22\x4d\x18\x60\x70\x73")
    for b in blocks:
        out += struct.pack("<I", len(b) | (TRAILER_FLAG if stored else 0)) + b
    out += b"\0\0\0\0"
    return bytes(out)


def lz4_literal_block(data):
    """One raw LZ4 block holding data as a single run of literals (valid
    LZ4, no compression); the empty input gives the single byte 00."""
    n = len(data)
    out = bytearray([min(n, 15) << 4])
    if n >= 15:
        rest = n - 15
        while rest >= 255:
            out.append(255)
            rest -= 255
        out.append(rest)
    return bytes(out) + bytes(data)


def lz4_decode(frame):
    """The plain bytes of a frame, decoded by the lz4 command."""
    r = subprocess.run(["lz4", "-d", "-c"], input=frame, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, check=True)
    return r.stdout


def decode(path):
    """The plain content of a container, unpacked by the lz4 command."""
    lay = parse(path)
    blocks = [r[2] for r in lay["records"]]
    if not blocks:
        return b""
    return lz4_decode(lz4_frame(blocks, stored=lay["header"]["pack_type"] == 0))


def checkpoints(path, step):
    """The file offsets of the records at k x step (k >= 1), from the records."""
    lay = parse(path)
    bl = lay["header"]["block_len"]
    return [r[0] for i, r in enumerate(lay["records"]) if i and (i * bl) % step == 0]


def build(path, data, block_len, bo=">", off_blksize=0x8000000, trailer_step=0):
    """Writes a container of stored ("none") records; with trailer_step, a
    trailer holding the checkpoints of every multiple of it."""
    magic = b"ZVZ1" if bo == ">" else b"ZVZ0"
    hdr = magic + struct.pack(bo + "HHIIIIQIIQ", 1, 0, 0, block_len, 512, 0, len(data),
                              off_blksize, 0, 0) + os.urandom(16)
    body, cps, pos = bytearray(), [], HEADER_SIZE
    for off in range(0, len(data), block_len):
        blk = data[off:off + block_len]
        if trailer_step and off and off % trailer_step == 0:
            cps.append(pos)
        z4 = (len(blk) + 3) & ~3
        rec = struct.pack(bo + "I", len(blk)) + blk + b"\0" * (z4 - len(blk)) + struct.pack(bo + "I", len(blk))
        body += rec
        pos += len(rec)
    if cps:
        tlen = 8 * len(cps)
        w = struct.pack(bo + "I", tlen | TRAILER_FLAG)
        hdr = hdr[:40] + struct.pack(bo + "Q", pos) + hdr[48:]
        body += w + struct.pack(bo + "%dQ" % len(cps), *cps) + w
    with open(path, "wb") as f:
        f.write(hdr + body)


if __name__ == "__main__":
    import sys
    cmd = sys.argv[1]
    if cmd == "build":
        with open(sys.argv[3], "rb") as f:
            content = f.read()
        build(sys.argv[2], content, int(sys.argv[4]), sys.argv[5] if len(sys.argv) > 5 else ">")
    elif cmd == "decode":
        sys.stdout.buffer.write(decode(sys.argv[2]))
    elif cmd == "parse":
        lay = parse(sys.argv[2])
        h = lay["header"]
        print(h["magic"], h["pack_type"], h["block_len"], h["file_len"], h["off_cache"], len(lay["records"]),
              lay["trailer"][0] if lay["trailer"] else 0)
    elif cmd == "check":
        # the trailer holds exactly the checkpoints of the records at every
        # multiple of step; prints its byte length (0: no trailer)
        lay = parse(sys.argv[2])
        want = checkpoints(sys.argv[2], int(sys.argv[3]))
        got = lay["trailer"][1] if lay["trailer"] else []
        if got != want:
            print("trailer %r != records %r" % (got[:8], want[:8]))
            sys.exit(1)
        print(lay["trailer"][0] if lay["trailer"] else 0)
    elif cmd == "frame":
        # raw LZ4 blocks given as files -> one frame on standard output
        blocks = []
        for p in sys.argv[2:]:
            with open(p, "rb") as f:
                blocks.append(f.read())
        sys.stdout.buffer.write(lz4_frame(blocks))
