#!/usr/bin/env python3
"""Seeds of fuzz_reopen: zvz containers and write caches written by zvdd
(finished, sealed, stopped by SIGINT or killed while they wait for input),
and forms of them a writer leaves that zvdd's own settings do not make
(small checkpoint steps, small cache blocks, block copies whose table
entries were never written, a cut copy, the other byte order), made from
zvdd's files here.

Byte 0 of a seed is the target's choice (bit 0: write cache; zvz: bit 1 a
side file follows with its 16-bit little-endian length, bit 2 a sealing
block is appended, bit 3 the container is finished; write cache: bits 2-7
the place of the sector written), as in tests/fuzz/fuzz_reopen.cpp.

usage: reopen_seeds.py ZVDD OUT_DIR
"""
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import zvz_layout  # noqa: E402

ZVDD = None
BLOCK = 4096
RAW_SIZE = 65536  # the target's source size


def data_of(n, seed=1):
    return bytes((i * 7 + seed) & 0xFF for i in range(n))


def run(*args, stdin=None):
    subprocess.run([ZVDD, *args], input=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)


def stopped(args, feed, done, sig):
    """zvdd with args reading a pipe fed with feed, stopped by sig once
    done() holds."""
    p = subprocess.Popen([ZVDD, *args], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    p.stdin.write(feed)
    p.stdin.flush()
    for _ in range(600):
        if done():
            break
        time.sleep(0.05)
    else:
        raise RuntimeError("zvdd did not store its input")
    p.send_signal(sig)
    try:
        p.wait(timeout=2)
    except subprocess.TimeoutExpired:
        p.stdin.close()
        p.wait(timeout=30)
    if not p.stdin.closed:
        p.stdin.close()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def zvz_seed(flags, container, side=None):
    if side is None:
        return bytes([flags & ~2]) + container
    return bytes([flags | 2]) + struct.pack("<H", len(side)) + side + container


def records_of(path):
    """Whole records from the header on (a little-endian container)."""
    try:
        data = read(path)
    except OSError:
        return 0
    n, pos = 0, zvz_layout.HEADER_SIZE
    while pos + 4 <= len(data):
        (z,) = struct.unpack_from("<I", data, pos)
        end = pos + ((z + 3) & ~3) + 8
        if z == 0 or z & zvz_layout.TRAILER_FLAG or end > len(data):
            break
        n, pos = n + 1, end
    return n


def with_checkpoints(container, step):
    """The container with off_blksize step, and the side file a writer
    keeps for it: its GUID, then the file offset of the record at every
    multiple of step."""
    hdr = zvz_layout.read_header(container)
    bo = hdr["bo"]
    out = bytearray(container)
    struct.pack_into(bo + "I", out, 32, step)
    cps, pos, off = [], zvz_layout.HEADER_SIZE, 0
    while pos + 4 <= len(container):
        (z,) = struct.unpack_from(bo + "I", container, pos)
        if z & zvz_layout.TRAILER_FLAG or z == 0:
            break
        if off and off % step == 0:
            cps.append(pos)
        pos += ((z + 3) & ~3) + 8
        off += hdr["block_len"]
    side = hdr["guid"] + b"".join(struct.pack(bo + "Q", c) for c in cps)
    return bytes(out), side, cps, pos


def zvz_seeds(work):
    seeds = {}
    src = os.path.join(work, "src")
    with open(src, "wb") as f:
        f.write(data_of(6 * BLOCK))
    whole = os.path.join(work, "whole.zvz")
    run("if=" + src, "of=" + whole, "bs=%d" % BLOCK)
    seeds["zvz_finished"] = zvz_seed(0x08, read(whole))
    sealed_src = os.path.join(work, "sealed_src")
    with open(sealed_src, "wb") as f:
        f.write(data_of(5 * BLOCK - 100))
    sealed = os.path.join(work, "sealed.zvz")
    run("if=" + sealed_src, "of=" + sealed, "bs=%d" % BLOCK)
    seeds["zvz_sealed"] = zvz_seed(0x00, read(sealed))
    for name, sig, flags in (("zvz_stopped_by_sigint", signal.SIGINT, 0x04), ("zvz_killed", signal.SIGKILL, 0x08)):
        c = os.path.join(work, name + ".zvz")
        stopped(["of=" + c, "bs=%d" % BLOCK], data_of(3 * BLOCK), lambda: records_of(c) == 3, sig)
        side = read(c + "_off") if os.path.exists(c + "_off") else None
        seeds[name] = zvz_seed(flags, read(c), side)
        if sig == signal.SIGINT:
            # and the same resumed by zvdd to its end
            run("if=" + src, "of=" + c, "bs=%d" % BLOCK, "conv=resume")
            seeds["zvz_resumed"] = zvz_seed(0x0c, read(c))
    # checkpoints every two blocks: in the side file of an unfinished
    # container, and in the trailer of a finished one
    stopped_c = seeds["zvz_stopped_by_sigint"]
    container = stopped_c[3 + struct.unpack_from("<H", stopped_c, 1)[0]:] if stopped_c[0] & 2 else stopped_c[1:]
    body, side, _, _ = with_checkpoints(container, 2 * BLOCK)
    seeds["zvz_side_checkpoints"] = zvz_seed(0x08, body, side)
    body, side, cps, end = with_checkpoints(read(whole), 2 * BLOCK)
    hdr = zvz_layout.read_header(body)
    bo = hdr["bo"]
    word = struct.pack(bo + "I", (8 * len(cps)) | zvz_layout.TRAILER_FLAG)
    trailed = bytearray(body[:end]) + word + b"".join(struct.pack(bo + "Q", c) for c in cps) + word
    struct.pack_into(bo + "Q", trailed, 40, end)
    seeds["zvz_trailer_checkpoints"] = zvz_seed(0x08, bytes(trailed))
    # the other byte order, stored records, a trailer
    be = os.path.join(work, "be.zvz")
    zvz_layout.build(be, zvz_layout.decode(whole), BLOCK, ">", off_blksize=2 * BLOCK, trailer_step=2 * BLOCK)
    seeds["zvz_big_endian"] = zvz_seed(0x0c, read(be))
    return seeds


def zvi_head(cache):
    magic = cache[:4]
    bo = "<" if magic == b"ZVI0" else ">"
    _major, _minor, sector, block, raw = struct.unpack_from(bo + "HHIIQ", cache, 4)
    n = (raw + block - 1) // block
    table = list(struct.unpack_from(bo + "%dQ" % n, cache, 24))
    return bo, sector, block, raw, table


def cache_of(view, base, sector, block, bo="<", unnamed=0, cut=0):
    """A cache of blocks of block bytes holding a copy of every block where
    view differs from base; then unnamed more copy places whose table
    entries were never written; the file then cut by cut bytes."""
    n = (len(base) + block - 1) // block
    first = 24 + 8 * n
    table, copies = [0] * n, b""
    for j in range(n):
        piece = view[j * block:(j + 1) * block]
        if piece != base[j * block:(j + 1) * block]:
            table[j] = first + len(copies)
            copies += piece.ljust(block, b"\0")
    copies += b"\0" * block * unnamed
    magic = b"ZVI0" if bo == "<" else b"ZVI1"
    out = magic + struct.pack(bo + "HHIIQ", 1, 0, sector, block, len(base)) + \
        struct.pack(bo + "%dQ" % n, *table) + copies
    return out[:len(out) - cut]


def zvi_seeds(work):
    seeds = {}
    base = os.path.join(work, "base.raw")
    base_bytes = data_of(RAW_SIZE)
    with open(base, "wb") as f:
        f.write(base_bytes)
    patch = os.path.join(work, "patch")
    with open(patch, "wb") as f:
        f.write(data_of(1024, 99))
    cache = os.path.join(work, "w.cache")
    run("if=" + patch, "of=" + base + "?wcache=" + cache, "bs=512", "seek=3", "conv=notrunc")
    written = read(cache)
    seeds["zvi_written"] = bytes([1 | (5 << 2)]) + written
    killed = os.path.join(work, "k.cache")
    stopped(["of=" + base + "?wcache=" + killed, "bs=512", "seek=20", "conv=notrunc"], data_of(512, 50),
            lambda: os.path.exists(killed) and os.path.getsize(killed) >= 32 + (1 << 20)
            and zvi_head(read(killed))[4][0] != 0, signal.SIGKILL)
    seeds["zvi_killed"] = bytes([1 | (40 << 2)]) + read(killed)
    # the view the written cache gives, in caches of 4 KiB blocks
    _bo, sector, block, _raw, table = zvi_head(written)
    view = bytearray(base_bytes)
    for j, at in enumerate(table):
        if at:
            view[j * block:(j + 1) * block] = written[at:at + block][:len(view) - j * block]
    view = bytes(view)
    seeds["zvi_small_blocks"] = bytes([1 | (9 << 2)]) + cache_of(view, base_bytes, sector, BLOCK)
    seeds["zvi_small_blocks_same_block"] = bytes([1 | (1 << 2)]) + cache_of(view, base_bytes, sector, BLOCK)
    seeds["zvi_small_blocks_big_endian"] = bytes([1 | (33 << 2)]) + cache_of(view, base_bytes, sector, BLOCK, ">")
    # writers stopped after they made room for a copy and before the table
    # named it: the places are there, the entries are 0; and every place
    # taken so
    seeds["zvi_small_blocks_unnamed_copy"] = bytes([1 | (20 << 2)]) + cache_of(view, base_bytes, sector, BLOCK,
                                                                               unnamed=1)
    seeds["zvi_small_blocks_all_places_taken"] = bytes([1 | (20 << 2)]) + cache_of(
        view, base_bytes, sector, BLOCK, unnamed=RAW_SIZE // BLOCK - 1)
    # a cache cut inside its copy
    seeds["zvi_small_blocks_cut"] = bytes([1 | (1 << 2)]) + cache_of(view, base_bytes, sector, BLOCK, cut=1000)
    # the first write's header and table, no copy yet
    seeds["zvi_table_only"] = bytes([1 | (2 << 2)]) + cache_of(base_bytes, base_bytes, sector, BLOCK)
    return seeds


def main():
    global ZVDD
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    ZVDD = os.path.abspath(sys.argv[1])
    out = sys.argv[2]
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="zv_seed.")
    try:
        seeds = zvz_seeds(work)
        seeds.update(zvi_seeds(work))
    finally:
        shutil.rmtree(work)
    for name, data in sorted(seeds.items()):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        print("%s: %d bytes" % (name, len(data)))


if __name__ == "__main__":
    main()
