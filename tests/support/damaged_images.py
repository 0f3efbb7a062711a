"""Small images of every kind zvdd reads, damaged on purpose, and the
verdict on a run of zvdd over one of them.

make_seeds() writes the seed images of a 2 MiB disk (random and all-zero
pieces) with the real tools (qemu-img, ewfacquire, sfdisk, sgdisk) and with
zvdd's own writers; each Seed knows its files, the operand that reads it and
the bytes it must read back as.  judge() copies a damaged image with zvdd (a
copy to a raw file with bad-sector handling and a recognisable fill pattern,
and hash_mode=md5) and sorts the runs:

  failed      non-zero status and a message naming the image
  equal       status 0 and the reference bytes
  bad_ranges  status 0, different only in chunks filled with the pattern,
              which add up to the bad_bytes the run printed
  unfinished  status 0 on an unfinished container: the reference up to the
              readable length its warning gave
  wrong       status 0 with bytes that differ outside reported ranges
  fault       a crash, a sanitizer report, a time-out, or a failure that
              does not name the image

The CI table (tests/cli/test_damaged_images.py) and the hand-run trial
(damage_trial.py) share these."""
import hashlib
import os
import random
import re
import shutil
import struct
import subprocess

MiB = 1 << 20
DISK_SIZE = 2 * MiB
FILL = b"zvBAD!fill"  # 32-byte unit: these bytes, then zeros
FILL_UNIT = FILL + bytes(32 - len(FILL))
CHUNK = 4096  # bad_skip_sectors=8: the granularity of filled ranges
ANSI = re.compile(rb"\x1b\[[0-9;]*m")


def disk_bytes():
    """1 MiB random, 512 KiB zeros, 512 KiB random."""
    rnd = random.Random(12)
    return rnd.randbytes(MiB) + bytes(MiB // 2) + rnd.randbytes(MiB // 2)


def sh(cmd, cwd):
    return subprocess.run(cmd, shell=True, capture_output=True, check=True, timeout=120, cwd=cwd)


class Seed:
    """An undamaged image: files {name: bytes}, the file the operand names,
    the operand's query, and the bytes it reads back as."""

    def __init__(self, kind, files, main, ref, query=""):
        self.kind, self.files, self.main, self.ref, self.query = kind, files, main, ref, query

    def write(self, d, files=None):
        """Writes the files (or the given replacement set) into d; the
        operand of the main file."""
        os.makedirs(d, exist_ok=True)
        for name, data in (files or self.files).items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
        return os.path.join(d, self.main) + self.query


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def _files(d, names):
    return {n: _read(os.path.join(d, n)) for n in names}


def _zvdd_ok(zvdd, *args, cwd=None):
    p = subprocess.run([zvdd, *args], capture_output=True, timeout=120, cwd=cwd)
    if p.returncode != 0:
        raise RuntimeError("zvdd %s: %s" % (" ".join(args), p.stderr[-2000:]))


def make_seeds(d, zvdd):
    """Every seed, made in directory d: {kind: Seed}."""
    os.makedirs(d, exist_ok=True)
    disk = disk_bytes()
    raw = os.path.join(d, "disk.raw")
    with open(raw, "wb") as f:
        f.write(disk)
    seeds = {}
    for kind, fmt in (("qcow2", "qcow2"), ("vdi", "vdi"), ("vhd", "vpc -o force_size=on"),
                      ("vhdx", "vhdx -o log_size=1M,block_size=1M"), ("vmdk_sparse", "vmdk"),
                      ("vmdk_stream", "vmdk -o subformat=streamOptimized")):
        ext = {"vmdk_sparse": "vmdk", "vmdk_stream": "vmdk"}.get(kind, kind)
        name = "%s.%s" % (kind.split("_")[-1], ext)
        sh("qemu-img convert -O %s disk.raw %s" % (fmt, name), cwd=d)
        seeds[kind] = Seed(kind, _files(d, [name]), name, disk)
    # EWF in segments of 1 MiB
    sh("ewfacquire -u -q -t img -c deflate:fast -S 1.0MiB disk.raw", cwd=d)
    segs = sorted(n for n in os.listdir(d) if n.startswith("img.E"))
    seeds["ewf"] = Seed("ewf", _files(d, segs), "img.E01", disk)
    # zvz: 8 records of 256 KiB
    _zvdd_ok(zvdd, "if=" + raw, "of=" + os.path.join(d, "c.zvz"), "bs=256k")
    seeds["zvz"] = Seed("zvz", _files(d, ["c.zvz"]), "c.zvz", disk)
    # zvi: two 1 MiB blocks of the disk patched, the second in part
    patch = random.Random(13).randbytes(3 * 65536)
    with open(os.path.join(d, "patch.bin"), "wb") as f:
        f.write(patch)
    _zvdd_ok(zvdd, "if=" + os.path.join(d, "patch.bin"), "of=disk.raw?wcache=" + os.path.join(d, "w.cache"),
             "bs=64k", "seek=14", "conv=notrunc", cwd=d)
    view = bytearray(disk)
    view[14 * 65536:17 * 65536] = patch
    seeds["zvi"] = Seed("zvi", _files(d, ["w.cache", "w.zvi", "disk.raw"]), "w.zvi", bytes(view))
    # partition windows of a 3 MiB disk: the second partition
    table = disk + random.Random(14).randbytes(MiB)
    for kind, script in (("mbr", "label: dos\\nstart=2048,size=1024,type=83\\nstart=3072,size=2560,type=83\\n"),
                         ("gpt", "label: gpt\\nstart=2048,size=1024\\nstart=3072,size=2560\\n")):
        img = os.path.join(d, kind + ".img")
        with open(img, "wb") as f:
            f.write(table)
        sh("printf '%s' | sfdisk -q %s.img" % (script, kind), cwd=d)
        whole = _read(img)
        seeds[kind] = Seed(kind, {kind + ".img": whole}, kind + ".img", whole[3072 * 512:5632 * 512], "?vol_idx=2")
    return seeds


# Where the metadata of each seed lies, for damages aimed at it.

def qcow2_l1(data):
    return struct.unpack(">Q", data[40:48])[0]


def vdi_map(data):
    return struct.unpack("<I", data[0x154:0x158])[0]


def vhd_bat(data):
    dyn = struct.unpack(">Q", data[16:24])[0]
    return struct.unpack(">Q", data[dyn + 16:dyn + 24])[0]


def vmdk_gd(data):
    """File offset of the (primary) grain directory of a sparse extent."""
    return struct.unpack("<Q", data[56:64])[0] * 512


def zvz_records(data):
    """File offsets of the records of a finished zvz container."""
    bo = "<" if data[:4] == b"ZVZ0" else ">"
    pos, out = 64, []
    while pos + 4 <= len(data):
        (zlen,) = struct.unpack(bo + "I", data[pos:pos + 4])
        if zlen == 0 or zlen & 0x80000000:
            break
        out.append(pos)
        pos += 8 + ((zlen + 3) & ~3)
    return out


def flip(data, at, mask=1):
    b = bytearray(data)
    b[at] ^= mask
    return bytes(b)


def put(data, at, raw):
    b = bytearray(data)
    b[at:at + len(raw)] = raw
    return bytes(b)


# The verdict on runs of zvdd.

class Verdict:
    def __init__(self, kind, detail=""):
        self.kind, self.detail = kind, detail

    def __repr__(self):
        return "%s(%s)" % (self.kind, self.detail)


def _plain(err):
    return ANSI.sub(b"", err)


def _fault_text(p):
    err = p.stderr
    if p.returncode < 0 or p.returncode == 254:
        return "status %d" % p.returncode
    for t in (b"AddressSanitizer", b"LeakSanitizer", b"runtime error:", b"UndefinedBehaviorSanitizer"):
        if t in err:
            i = err.index(t)
            return err[i:i + 300].decode(errors="replace")
    return None


def filled_chunks(out):
    """Offsets and lengths of the CHUNK pieces of out that hold the fill
    pattern."""
    unit = FILL_UNIT * (CHUNK // 32)
    return [(o, len(out[o:o + CHUNK])) for o in range(0, len(out), CHUNK)
            if out[o:o + CHUNK] == unit[:len(out[o:o + CHUNK])]]


def first_difference(a, b, skip=()):
    """The first offset where a and b differ outside the ranges in skip
    (None when they agree there and have one length)."""
    holes = sorted(skip)
    pos, n = 0, min(len(a), len(b))
    for lo, ln in holes + [(n, 0)]:
        lo = min(lo, n)
        if a[pos:lo] != b[pos:lo]:
            for i in range(pos, lo):
                if a[i] != b[i]:
                    return i
        pos = max(pos, lo + ln)
    return None if len(a) == len(b) else n


def run_zvdd(zvdd, args, env, timeout):
    try:
        return subprocess.run([zvdd, *args], capture_output=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return None


def judge(zvdd, operand, names, ref, out_path, hash_run=True, env=None, timeout=60):
    """Reads operand with zvdd: the Verdict of the copy, when the digest run
    agrees with it (fails where the copy filled or failed, else gives the
    same bytes' digest).  A failure must name one of the files in names (the
    image, or the damaged file of a set)."""
    e = dict(os.environ)
    e.update(env or {})
    named = [n.encode() for n in names]
    copy = run_zvdd(zvdd, ["if=" + operand, "of=" + out_path, "bs=64k", "conv=bad_read", "bad_skip_sectors=8",
                           "bad_fill_str=" + FILL.decode()], e, timeout)
    v = _judge_copy(copy, named, ref, out_path)
    if not hash_run or v.kind in ("fault", "wrong"):
        return v
    # the digest run opens the input as the copy does: an image the copy
    # could not open is not tried again
    if v.kind == "failed" and re.search(rb"^open \[[^\n]*\] error:", _plain(copy.stderr), re.M):
        return v
    h = _judge_hash(run_zvdd(zvdd, ["if=" + operand, "hash_mode=md5"], e, timeout), named, ref)
    if h.kind in ("fault", "wrong"):
        return h
    # a digest of filled data fails; otherwise both runs see the same
    if h.kind != {"bad_ranges": "failed"}.get(v.kind, v.kind):
        return Verdict("fault", "copy %r but digest %r" % (v, h))
    return v


def _unfinished(err):
    m = re.search(rb"unfinished container: (\d+) bytes readable", err)
    return int(m.group(1)) if m else None


def _failure(p, named):
    """Verdict of a run with a non-zero status."""
    err = _plain(p.stderr)
    if not any(n in err for n in named):
        return Verdict("fault", "status %d without the file's name: %s" % (p.returncode, err[-400:]))
    lines = [l for l in err.split(b"\n") if b"error" in l] or err.strip().split(b"\n")[-1:]
    return Verdict("failed", lines[0][:200].decode(errors="replace"))


def _judge_copy(p, named, ref, out_path):
    if p is None:
        return Verdict("fault", "copy timed out")
    f = _fault_text(p)
    if f:
        return Verdict("fault", "copy: " + f)
    out = _read(out_path) if os.path.exists(out_path) else b""
    holes = filled_chunks(out)
    err = _plain(p.stderr)
    m = re.search(rb"bad_bytes: (\d+)", err)
    bad = int(m.group(1)) if m else 0
    if p.returncode != 0:
        v = _failure(p, named)
        # noted, not judged: a run that fails may have copied bytes read
        # through the damage before it met a check
        at = first_difference(out, ref[:len(out)], holes)
        if at is not None and v.kind == "failed":
            v.detail += " [wrote wrong bytes at %d]" % at
        return v
    n = _unfinished(err)
    want = ref if n is None else ref[:n]
    at = first_difference(out, want, holes)
    filled = sum(ln for _, ln in holes)
    if at is not None:
        return Verdict("wrong", "copy: byte %d differs (out %d bytes, want %d)" % (at, len(out), len(want)))
    if filled != bad:
        return Verdict("wrong", "copy: %d bytes filled, bad_bytes says %d" % (filled, bad))
    if n is not None:
        return Verdict("unfinished", "%d of %d bytes" % (n, len(ref)))
    return Verdict("bad_ranges" if filled else "equal", "%d bytes filled" % filled if filled else "")


def _judge_hash(p, named, ref):
    if p is None:
        return Verdict("fault", "digest timed out")
    f = _fault_text(p)
    if f:
        return Verdict("fault", "digest: " + f)
    if p.returncode != 0:
        return _failure(p, named)
    text = _plain(p.stdout + p.stderr)
    n = _unfinished(text)
    want = hashlib.md5(ref if n is None else ref[:n]).hexdigest().encode()
    if b"MD5: " + want not in text:
        return Verdict("wrong", "digest differs")
    if b"bad_bytes" in text:
        return Verdict("wrong", "digest of filled data ended 0")
    return Verdict("unfinished" if n is not None else "equal")


def fresh_dir(d):
    if os.path.exists(d):
        shutil.rmtree(d)
    os.makedirs(d)
    return d
