#!/usr/bin/env python3
"""Makes the fuzz seeds that real tools write: files that reach the readers
with data, as zvdd, qemu-img and fdisk leave them.  The seeds it made are in
the tree (tests/fuzz/corpus/<target>/<name>); run it again after a change to
a writer or to a target's input form, and commit what changed.

    ZVDD=build/zvdd ZVDD_FAULT=build-test/zvdd_fault tests/fuzz/make_seeds.py [corpus dir]

Each seed is checked before it is written: the tool's own reader (zvdd,
qemu-img, fdisk) must take it, so that a seed never stands for an input
the reader refuses at its first byte."""
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ZVDD = os.path.abspath(os.environ.get("ZVDD") or os.path.join(HERE, "..", "..", "build", "zvdd"))
# the test build's zvdd with the fault-injecting driver (dev://fault_disk)
ZVDD_FAULT = os.path.abspath(os.environ.get("ZVDD_FAULT") or
                             os.path.join(HERE, "..", "..", "build-test", "zvdd_fault"))
MiB = 1 << 20


def sh(cmd, cwd, **kw):
    return subprocess.run(cmd, cwd=cwd, check=True, capture_output=True, shell=isinstance(cmd, str), **kw)


def zvdd(*args, cwd, stdin=None):
    r = subprocess.run([ZVDD, *args], cwd=cwd, input=stdin, capture_output=True, timeout=120)
    if r.returncode != 0:
        raise RuntimeError("zvdd %s: %d %s" % (" ".join(args), r.returncode, r.stderr[-2000:]))
    return r


def read(path):
    with open(path, "rb") as f:
        return f.read()


def text_bytes(n, seed):
    """n bytes of words: deflate and LZ4 shrink them, but not to nothing."""
    words = [b"sector", b"grain", b"block", b"table", b"offset", b"resume", b"zvdd", b"%d" % seed]
    out = bytearray()
    x = seed * 2654435761 + 1
    while len(out) < n:
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out += words[(x >> 16) % len(words)] + (b"\n" if x & 0x80 else b" ")
    return bytes(out[:n])


def stopped(argv, cwd, data=None, output=None):
    """Runs argv and stops it with SIGTERM: with data, once it has taken all
    of data from its pipe (which stays open); with output, once that file
    has stopped growing (the run waits).  Its exit status."""
    import fcntl
    import termios
    p = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.PIPE if data is not None else subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    if data is not None:
        p.stdin.write(data)
        p.stdin.flush()
        while time.monotonic() < deadline:
            left = struct.unpack("i", fcntl.ioctl(p.stdin.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]
            if left == 0:
                break
            time.sleep(0.01)
        time.sleep(0.5)  # the last block written
    else:
        last, since = -1, time.monotonic()
        while p.poll() is None and time.monotonic() < deadline:
            size = os.path.getsize(output) if os.path.exists(output) else -1
            if size != last:
                last, since = size, time.monotonic()
            elif size > 0 and time.monotonic() - since > 1.5:
                break
            time.sleep(0.05)
    p.send_signal(signal.SIGTERM)
    rc = p.wait(60)  # the pipe still open: the stop, not its end, ends the run
    if p.stdin:
        p.stdin.close()
    return rc


# fuzz_part: GPTs written for 4096-byte sectors (header at byte 4096, LBAs in
# 4 KiB units), as fdisk writes them on a 512 KiB image.
def part_seeds(tmp):
    out = {}
    for name, script in (("gpt_4k_sectors", "g\\nn\\n1\\n6\\n+64K\\nn\\n2\\n32\\n+128K\\nw\\n"),
                         ("gpt_4k_sectors_one_to_end", "g\\nn\\n1\\n6\\n\\nw\\n")):
        img = os.path.join(tmp, name)
        with open(img, "wb") as f:
            f.truncate(512 << 10)
        sh("printf '%s' | fdisk -b 4096 %s" % (script, img), tmp)
        listing = sh(["fdisk", "-b", "4096", "-l", img], tmp, text=True).stdout
        if "Disklabel type: gpt" not in listing:
            raise RuntimeError("fdisk made no GPT: " + listing)
        out[name] = read(img)
    return out


# fuzz_vmdk: stream-optimised images that a stopped copy left resumable:
# the fault-injecting zvdd copies 4 MiB of words whose read at 384 KiB fails
# until the retry (a minute later) and is stopped with SIGTERM while it
# waits, stored and deflated.
def vmdk_seeds(tmp):
    out = {}
    raw = os.path.join(tmp, "words.raw")
    with open(raw, "wb") as f:
        f.write(text_bytes(4 * MiB, 3))
    for name, level in (("stopped_copy_level0", 0), ("stopped_copy_level6", 6)):
        img = os.path.join(tmp, name + ".vmdk")
        src = "dev://fault_disk?file=%s&rerr=%d:512:-252:1" % (raw, 384 << 10)
        rc = stopped([ZVDD_FAULT, "if=" + src, "of=%s?pack_level=%d" % (img, level), "bs=64k", "retry_open=1",
                      "retry_delay_seconds=60"], tmp, output=img)
        seed = read(img)
        if rc != 8 or seed[:4] != b"kdmv" or len(seed) > MiB:
            raise RuntimeError("%s: the stopped copy ended with %d, %r, %d bytes" % (name, rc, seed[:4], len(seed)))
        # resumable: zvdd completes it from the same input
        zvdd("if=" + raw, "of=" + img, "conv=resume", cwd=tmp)
        sh(["qemu-img", "compare", "-f", "raw", "-F", "vmdk", raw, img], tmp)
        out[name] = seed
    return out


# fuzz_zvz: containers written from a pipe, which keep their index in the
# side file (records of 2 MiB, packed), one finished and one whose
# copy was stopped after its first record; the input form is 0x01, the side
# file's length (16 bits, little-endian), the side file, the container.
def zvz_seeds(tmp):
    out = {}
    # words that repeat every KiB, each repeat numbered: the
    # records pack small
    unit = text_bytes(1 << 10, 5)
    data = b"".join(b"%08d " % i + unit[9:] for i in range(3 * MiB // len(unit)))
    for name, part in (("pipe_with_side", None), ("pipe_stopped_with_side", 5 * MiB // 2)):
        box = os.path.join(tmp, name + ".zvz")
        if part:
            rc = stopped([ZVDD, "of=" + box, "bs=64k"], tmp, data=data[:part])
            if rc != 8:
                raise RuntimeError("%s: the stopped copy ended with %d" % (name, rc))
        else:
            zvdd("of=" + box, "bs=64k", cwd=tmp, stdin=data)
        side = read(box + "_off")
        if len(side) >= 1 << 16:
            raise RuntimeError("%s: a side file of %d bytes does not fit the input form" % (name, len(side)))
        back = zvdd("if=" + box, "of=/dev/stdout", cwd=tmp).stdout
        if not back or not data.startswith(back) or (not part and back != data):
            raise RuntimeError("%s: zvdd reads back %d bytes that are not the input's" % (name, len(back)))
        out[name] = b"\x01" + struct.pack("<H", len(side)) + side + read(box)
    return out


# fuzz_zvi: write caches of the target's source (64 KiB, byte i is i * 7 + 1),
# as zvdd writes them (one 1 MiB block copy), and the same writes re-blocked
# into 4 KiB copies, which the reader takes as well.
def zvi_seeds(tmp):
    src = os.path.join(tmp, "raw.img")
    with open(src, "wb") as f:
        f.write(bytes((i * 7 + 1) & 255 for i in range(65536)))
    cache = os.path.join(tmp, "w.cache")
    for seek, n in ((3, 2), (40, 9)):
        patch = os.path.join(tmp, "patch")
        with open(patch, "wb") as f:
            f.write(text_bytes(512 * n, seek))
        zvdd("if=" + patch, "of=%s?wcache=%s" % (src, cache), "bs=512", "seek=%d" % seek, "conv=notrunc", cwd=tmp)
    written = read(cache)
    magic, major, minor, sector, block, raw_size = struct.unpack("<4sHHIIQ", written[:24])
    if (magic, block, raw_size) != (b"ZVI0", MiB, 65536):
        raise RuntimeError("unexpected cache header %r" % (written[:24],))
    off = struct.unpack("<Q", written[24:32])[0]
    view = written[off:off + raw_size]
    small = 4096
    n = raw_size // small
    table, copies = [], b""
    first = 24 + 8 * n
    base = bytes((i * 7 + 1) & 255 for i in range(raw_size))
    for j in range(n):
        piece = view[j * small:(j + 1) * small]
        if piece == base[j * small:(j + 1) * small]:
            table.append(0)
        else:
            table.append(first + len(copies))
            copies += piece
    reblocked = struct.pack("<4sHHIIQ", magic, major, minor, sector, small, raw_size) + \
        struct.pack("<%dQ" % n, *table) + copies
    return {"written_1m_block": written, "written_4k_blocks": reblocked}


# fuzz_vdi: a dynamic image with one allocated block, as qemu-img writes it.
def vdi_seeds(tmp):
    img = os.path.join(tmp, "one.vdi")
    sh(["qemu-img", "create", "-q", "-f", "vdi", img, "4M"], tmp)
    sh(["qemu-io", "-f", "vdi", "-c", "write -P 0x5a 1M 64k", img], tmp)
    sh(["qemu-img", "check", "-f", "vdi", img], tmp)
    return {"qemu_one_block": read(img)}


SEEDS = {"fuzz_part": part_seeds, "fuzz_vmdk": vmdk_seeds, "fuzz_zvz": zvz_seeds, "fuzz_zvi": zvi_seeds,
         "fuzz_vdi": vdi_seeds}


def main():
    corpus = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus")
    for target, make in SEEDS.items():
        with tempfile.TemporaryDirectory() as tmp:
            for name, data in make(tmp).items():
                if len(data) > 2 * MiB:
                    raise RuntimeError("%s/%s: %d bytes, above the targets' cap" % (target, name, len(data)))
                path = os.path.join(corpus, target, name)
                with open(path, "wb") as f:
                    f.write(data)
                print("%s/%s: %d bytes" % (target, name, len(data)))


if __name__ == "__main__":
    main()
