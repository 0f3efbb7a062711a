#!/usr/bin/env python3
"""The hostile-file trial, run by hand (not a CI test: it takes minutes).

Seeded mutations of every kind of image zvdd reads (bit flips, integer
fields set to limits, cuts, extensions), each read by zvdd (a copy with
bad-sector handling and a digest run, judged by damaged_images.judge) and by
the format's own tool where there is one (qemu-img convert with the format
named, ewfexport), then counted per kind:

  failed / equal / bad_ranges / unfinished   as judge() says
  wrong_data    status 0 and unreported wrong bytes, the mutation changed
                bytes of data that the format carries no checksum for
                (expected: such damage cannot be seen)
  wrong_agrees  status 0 and unreported wrong bytes where the format's own
                tool reads the same bytes from the damaged file (a changed
                table entry that still names a valid place, a changed size)
  wrong_real    status 0 and unreported wrong bytes otherwise: a fault
  fault         crash, sanitizer report, time-out, unnamed failure

and beside them how the format's tool judged the same files.  Cases of
wrong_real and fault are kept in <work>/keep/ for a look.

  tests/support/damage_trial.py [--zvdd build/zvdd] [--count 300] [--kinds qcow2,vdi]
                                [--asan build-test/zvdd --asan-every 10] [--work /tmp/zv_trial]
"""
import argparse
import collections
import json
import os
import random
import shutil
import struct
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import damaged_images as di  # noqa: E402

QEMU_FORMAT = {"qcow2": "qcow2", "vdi": "vdi", "vhd": "vpc", "vhdx": "vhdx", "vmdk_sparse": "vmdk",
               "vmdk_stream": "vmdk"}
ASAN_ENV = {"ZV_THREAD_STACK_SIZE": "4M",
            "ASAN_OPTIONS": "detect_leaks=1:abort_on_error=0:handle_segv=0:handle_sigbus=0:handle_sigill=0:"
                            "handle_sigfpe=0:handle_abort=0:allow_user_segv_handler=1:use_sigaltstack=0",
            "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1"}


def qemu_data_ranges(path, fmt):
    """Host ranges of the allocated data of an image, as qemu-img maps it."""
    p = subprocess.run(["qemu-img", "map", "-f", fmt, "--output=json", path], capture_output=True, timeout=60)
    if p.returncode != 0:
        return []
    return [(e["offset"], e["offset"] + e["length"]) for e in json.loads(p.stdout)
            if e.get("data") and "offset" in e]


def vhdx_data_ranges(data):
    """Payload blocks of a VHDX file, from its region table and BAT."""
    bat_guid = bytes.fromhex("6677c22d23f600429d64115e9bfd4a08")
    meta_off = bat_off = None
    for i in range(struct.unpack("<I", data[0x30000 + 8:0x30000 + 12])[0]):
        e = 0x30000 + 16 + 32 * i
        if data[e:e + 16] == bat_guid:
            bat_off = struct.unpack("<Q", data[e + 16:e + 24])[0]
        else:
            meta_off = struct.unpack("<Q", data[e + 16:e + 24])[0]
    block = 1 << 20  # as the seed is made
    out = []
    for k in range(2):
        entry = struct.unpack("<Q", data[bat_off + 8 * k:bat_off + 8 * k + 8])[0]
        if entry & 7 == 6:  # fully present
            off = (entry >> 20) << 20
            out.append((off, off + block))
    del meta_off
    return out


def stream_grains(data):
    """Compressed grain payloads of a stream-optimised VMDK."""
    pos, out = struct.unpack("<Q", data[0x40:0x48])[0] * 512, []  # overHead
    while pos + 16 <= len(data):
        val, size, typ = struct.unpack("<QII", data[pos:pos + 16])
        if size == 0:
            if typ == 0:  # end of stream
                break
            pos += 512 + val * 512  # a metadata marker and its sectors
            continue
        out.append((pos + 12, pos + 12 + size))
        pos += (12 + size + 511) // 512 * 512
    return out


def data_ranges(seed, seed_dir):
    """{file name: [(lo, hi)]} where a flipped byte is data that no checksum
    covers."""
    k, name = seed.kind, seed.main
    data = seed.files[name]
    if k in ("qcow2", "vdi", "vmdk_sparse"):
        return {name: qemu_data_ranges(os.path.join(seed_dir, name), QEMU_FORMAT[k])}
    if k == "vhd":
        # each block's sector bitmap (which sectors hold data) is as
        # unchecked as the data after it
        dyn = struct.unpack(">Q", data[16:24])[0]
        bat, n, bs = struct.unpack(">QII", data[dyn + 16:dyn + 24] + data[dyn + 28:dyn + 36])
        out = []
        for e in struct.unpack(">%dI" % n, data[bat:bat + 4 * n]):
            if e != 0xffffffff:
                out.append((e * 512, e * 512 + (bs // 512 + 4095) // 4096 * 512 + bs))
        return {name: out}
    if k == "vhdx":
        return {name: vhdx_data_ranges(data)}
    if k == "vmdk_stream":
        return {name: stream_grains(data)}
    if k == "zvz":
        out = []
        for pos in di.zvz_records(data):
            (zlen,) = struct.unpack("<I", data[pos:pos + 4])
            out.append((pos + 4, pos + 4 + zlen))
        return {name: out}
    if k == "zvi":
        c = seed.files["w.cache"]
        n = (struct.unpack("<Q", c[16:24])[0] + (1 << 20) - 1) >> 20
        table = struct.unpack("<%dQ" % n, c[24:24 + 8 * n])
        return {"w.cache": [(o, o + (1 << 20)) for o in table if o]}
    if k in ("mbr", "gpt"):
        return {name: [(3072 * 512, 5632 * 512)]}
    return {}  # EWF: every chunk has a checksum


def meta_ranges(seed, data_zones):
    """{file: [(lo, hi)]}: the parts of each file outside its data (where
    most of the aimed mutations go); for a partitioned disk its table
    sectors (the MBR's entries; the GPT's header, first entries and backup
    header)."""
    if seed.kind in ("mbr", "gpt"):
        n = len(seed.files[seed.main])
        return {seed.main: [(446, 512)] if seed.kind == "mbr" else [(512, 1536), (n - 512, n)]}
    out = {}
    for name, data in seed.files.items():
        if seed.kind == "zvi" and name == "disk.raw":
            continue
        zones = sorted(data_zones.get(name, []))
        gaps, pos = [], 0
        for lo, hi in zones:
            if lo > pos:
                gaps.append((pos, lo))
            pos = max(pos, hi)
        if pos < len(data):
            gaps.append((pos, len(data)))
        out[name] = gaps or [(0, len(data))]
    return out


LIMITS = [b"\x00", b"\xff", b"\x7f", b"\x80", b"\x01"]


def mutate(rnd, seed, meta):
    """One mutation: (description, files, {file: [changed offsets]})."""
    files = dict(seed.files)
    names = sorted(meta)
    name = rnd.choice(names)
    data = files[name]
    kinds = ["flip", "flip_meta", "int_meta", "cut", "extend"] + (["renamed_cut"] if "vmdk" in seed.kind else [])
    how = rnd.choices(kinds, [3, 3, 3, 2, 1, 1][:len(kinds)])[0]

    def meta_offset():
        lo, hi = rnd.choice(meta[name])
        return rnd.randrange(lo, hi)

    if how in ("flip", "flip_meta"):
        at = rnd.randrange(len(data)) if how == "flip" else meta_offset()
        files[name] = di.flip(data, at, 1 << rnd.randrange(8))
        return "%s %s@%d" % (how, name, at), files, {name: [at]}
    if how == "int_meta":
        width = rnd.choice([1, 2, 4, 8])
        at = meta_offset() & ~(width - 1)
        kind = rnd.randrange(len(LIMITS) + 1)
        if kind == len(LIMITS):
            raw = bytes(width)
            raw = raw[:-1] + b"\x01" if rnd.random() < 0.5 else b"\x01" + raw[1:]
        else:
            fill = LIMITS[kind]
            raw = fill * width if fill in (b"\x00", b"\xff") else (
                fill + b"\xff" * (width - 1) if rnd.random() < 0.5 else b"\xff" * (width - 1) + fill)
        files[name] = di.put(data, at, raw[:max(0, len(data) - at)])
        return "int %s@%d=%s" % (name, at, raw.hex()), files, {name: list(range(at, at + width))}
    if how == "cut":
        at = rnd.randrange(len(data))
        files[name] = data[:at]
        return "cut %s@%d" % (name, at), files, {name: None}
    if how == "renamed_cut":
        # a cut copy under another name beside the intact image
        at = rnd.randrange(len(data))
        files["copy_" + name] = data[:at]
        return "renamed_cut %s@%d" % (name, at), files, {"copy_" + name: None}
    extra = rnd.choice([bytes(rnd.randrange(1, 4096)), rnd.randbytes(rnd.randrange(1, 70000))])
    files[name] = data + extra
    return "extend %s+%d" % (name, len(extra)), files, {name: None}


def in_zones(changed, zones):
    """Whether the mutation changed bytes of unchecked data (an integer
    written over the end of a record's data and its closing length word
    counts: the data bytes are what the reader cannot see)."""
    for name, offs in changed.items():
        if offs is None:
            return False
        if any(lo <= o < hi for o in offs for lo, hi in zones.get(name, [])):
            return True
    return False


def tool_read(seed, d, out, main):
    """The format's own tool over the damaged files: (status, bytes or None)."""
    k = seed.kind
    main = os.path.join(d, main)
    if k in QEMU_FORMAT:
        p = subprocess.run(["qemu-img", "convert", "-f", QEMU_FORMAT[k], "-O", "raw", main, out],
                           capture_output=True, timeout=120)
    elif k == "ewf":
        p = subprocess.run(["ewfexport", "-u", "-q", "-f", "raw", "-t", out[:-4], main], capture_output=True,
                           timeout=120, stdin=subprocess.DEVNULL)
    elif k in ("mbr", "gpt"):
        p = subprocess.run(["sfdisk", "--json", main], capture_output=True, timeout=60)
        if p.returncode == 0:
            try:
                parts = json.loads(p.stdout)["partitiontable"]["partitions"]
                part = parts[1]
                with open(main, "rb") as f:
                    f.seek(part["start"] * 512)
                    return 0, f.read(min(part["size"] * 512, os.path.getsize(main)))
            except (KeyError, IndexError, ValueError):
                return 1, None
        return p.returncode or 1, None
    else:
        return None, None
    if p.returncode != 0 or not os.path.exists(out):
        return p.returncode or 1, None
    with open(out, "rb") as f:
        return 0, f.read()


def one_case(args, seed, seed_dir, meta, zones, idx, rnd_seed):
    rnd = random.Random(rnd_seed)
    what, files, changed = mutate(rnd, seed, meta)
    d = di.fresh_dir(os.path.join(args.work, "cases", "%s_%d" % (seed.kind, idx)))
    seed.write(d, {n: b for n, b in files.items() if not (seed.kind == "zvi" and n == "disk.raw")})
    main = next((n for n in changed if n.startswith("copy_")), seed.main)
    operand = os.path.join(d, main) + seed.query
    names = [os.path.join(d, main)] + [os.path.join(d, n) for n in changed]
    out = os.path.join(d, "out.raw")
    asan = args.asan and idx % args.asan_every == 0
    v = di.judge(args.zvdd, operand, names, seed.ref, out, timeout=args.timeout)
    av = None
    if asan:
        av = di.judge(args.asan, operand, names, seed.ref, os.path.join(d, "out_asan.raw"), env=ASAN_ENV,
                      timeout=args.timeout * 4)
    t_status, t_bytes = tool_read(seed, d, os.path.join(d, "tool.raw"), main)
    kind = v.kind
    if kind == "wrong":
        if in_zones(changed, zones):
            kind = "wrong_data"
        else:
            zout = di._read(out) if os.path.exists(out) else b""
            kind = "wrong_agrees" if t_bytes is not None and t_bytes == zout else "wrong_real"
    if kind == "equal" and main != seed.main and t_bytes != seed.ref:
        # the disk, from a file other than the cut one that was named
        kind, v.detail = "wrong_real", "read the image beside the one named"
    if av is not None and av.kind == "fault":
        kind = "fault"
        v = av
    tool = None if t_status is None else ("tool_ok" if t_status == 0 else "tool_failed")
    if tool == "tool_ok":
        tool += "_same" if t_bytes == seed.ref else "_other"
    if kind in ("wrong_real", "fault"):
        keep = os.path.join(args.work, "keep", "%s_%d" % (seed.kind, idx))
        if os.path.exists(keep):
            shutil.rmtree(keep)
        shutil.copytree(d, keep)
    shutil.rmtree(d)
    return seed.kind, idx, what, kind, v.detail, tool


def main():
    ap = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--zvdd", default=os.path.join(here, "..", "..", "build", "zvdd"))
    ap.add_argument("--asan", default=None, help="the sanitizer build's zvdd, run on a sample")
    ap.add_argument("--asan-every", type=int, default=10)
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--kinds", default="")
    ap.add_argument("--work", default="/tmp/zv_damage_trial")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--timeout", type=int, default=30)
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()
    args.zvdd = os.path.abspath(args.zvdd)
    if args.asan:
        args.asan = os.path.abspath(args.asan)
    di.fresh_dir(args.work)
    seed_dir = os.path.join(args.work, "seeds")
    seeds = di.make_seeds(seed_dir, args.zvdd)
    kinds = [k for k in seeds if not args.kinds or k in args.kinds.split(",")]
    jobs = []
    for k in kinds:
        zones = data_ranges(seeds[k], seed_dir)
        meta = meta_ranges(seeds[k], zones)
        for i in range(args.count):
            jobs.append((seeds[k], meta, zones, i, "%d/%s/%d" % (args.seed, k, i)))
    results = []
    with ThreadPoolExecutor(args.jobs) as pool:
        futs = [pool.submit(one_case, args, s, seed_dir, m, z, i, rs) for s, m, z, i, rs in jobs]
        for f in futs:
            r = f.result()
            results.append(r)
            if args.verbose or r[3] in ("wrong_real", "fault"):
                print("%-12s %4d %-40s %-12s %s %s" % (r[0], r[1], r[2], r[3], r[5], r[4]), flush=True)
    cols = ["failed", "equal", "bad_ranges", "unfinished", "wrong_data", "wrong_agrees", "wrong_real", "fault"]
    tcols = ["tool_failed", "tool_ok_same", "tool_ok_other"]
    print("\n%-12s " % "kind" + " ".join("%12s" % c for c in cols + tcols))
    for k in kinds:
        c = collections.Counter(r[3] for r in results if r[0] == k)
        t = collections.Counter(r[5] for r in results if r[0] == k)
        print("%-12s " % k + " ".join("%12d" % c[x] for x in cols) + " " + " ".join("%12d" % t[x] for x in tcols))
    # zvdd's verdicts beside the tool's, per kind
    print("\nzvdd verdict x tool verdict:")
    for k in kinds:
        pairs = collections.Counter((r[3], r[5]) for r in results if r[0] == k and r[5] is not None)
        print("  %-12s " % k + ", ".join("%s/%s: %d" % (a, b, n) for (a, b), n in sorted(pairs.items())))
    # where the tool and zvdd disagree on success
    print("\nzvdd failed, tool read the original bytes:")
    for r in results:
        if r[3] == "failed" and r[5] == "tool_ok_same":
            print("  %-12s %4d %-40s %s" % (r[0], r[1], r[2], r[4]))
    print("\nzvdd read (equal/bad_ranges/unfinished), tool failed:")
    for r in results:
        if r[3] in ("equal", "bad_ranges", "unfinished") and r[5] == "tool_failed":
            print("  %-12s %4d %-40s %s" % (r[0], r[1], r[2], r[3]))


if __name__ == "__main__":
    main()
