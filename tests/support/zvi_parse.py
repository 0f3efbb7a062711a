"""Readers of the write cache's files, for the tests: the cache file
("ZVI0" little-endian, "ZVI1" big-endian) and the ".zvi" descriptor."""
import struct

HEAD_SIZE = 24


def parse_cache(path):
    """The header fields, the block table and the block copies of a cache file."""
    with open(path, "rb") as f:
        data = f.read()
    magic = data[:4]
    order = "<" if magic == b"ZVI0" else ">"
    major, minor, sector, block, raw_size = struct.unpack(order + "HHIIQ", data[4:24])
    n = (raw_size + block - 1) // block
    table = list(struct.unpack(order + "%dQ" % n, data[24:24 + 8 * n]))
    return {
        "magic": magic.decode("latin-1"), "major": major, "minor": minor,
        "sector_size": sector, "block_size": block, "raw_size": raw_size,
        "table": table, "data": data,
    }


def block(cache, j):
    """The copy of block j (None when not cached)."""
    off = cache["table"][j]
    if off == 0:
        return None
    return cache["data"][off:off + cache["block_size"]]


def parse_desc(path):
    """{section: {key: value}} of a descriptor; double quotes removed."""
    out, sec = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            line = line.strip()
            if line.startswith("[") and line.endswith("]"):
                sec = out.setdefault(line[1:-1], {})
            elif "=" in line and sec is not None:
                k, v = line.split("=", 1)
                if len(v) >= 2 and v[0] == v[-1] == '"':
                    v = v[1:-1]
                sec[k] = v
    return out
