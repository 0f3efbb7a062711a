"""Reader of stream-optimised VMDK images as this program writes them, for
the tests: the header with its resume fields, the descriptor text, the
grain directory and tables, and the grain records."""
import struct
import zlib

SECTOR = 512


def parse_header(data):
    h = data[:SECTOR]
    (version, flags, capacity, grain, desc_off, desc_size, gtes, rgd, gd, over_head, unclean) = \
        struct.unpack("<IIQQQQIQQQB", h[4:73])
    return {
        "magic": h[:4].decode("latin-1"), "version": version, "flags": flags, "capacity": capacity,
        "grain_size": grain, "desc_offset": desc_off, "desc_size": desc_size, "gtes_per_gt": gtes,
        "rgd_offset": rgd, "gd_offset": gd, "over_head": over_head, "unclean": unclean,
        "nl_chars": h[73:77], "compress": struct.unpack("<H", h[77:79])[0],
        "w_offset": struct.unpack("<Q", h[79:87])[0], "next_sector": struct.unpack("<I", h[87:91])[0],
        "level": h[91], "padding_zero": h[92:] == bytes(len(h) - 92),
    }


def descriptor(data, hdr):
    raw = data[hdr["desc_offset"] * SECTOR:(hdr["desc_offset"] + hdr["desc_size"]) * SECTOR]
    return raw.rstrip(b"\0").decode()


def tables(data, hdr):
    """The GD entries and the flat list of GT entries (one per grain slot)."""
    grains = -(-hdr["capacity"] // hdr["grain_size"])
    n_gts = -(-grains // hdr["gtes_per_gt"])
    gd_off = hdr["gd_offset"] * SECTOR
    gd = list(struct.unpack("<%dI" % n_gts, data[gd_off:gd_off + 4 * n_gts]))
    gt = []
    for sector in gd:
        off = sector * SECTOR
        gt.extend(struct.unpack("<%dI" % hdr["gtes_per_gt"], data[off:off + 4 * hdr["gtes_per_gt"]]))
    return gd, gt[:grains]


def records(data, hdr):
    """The grain records from overHead on, in file order, as (sector, lba,
    compressed size, inflated bytes), and the sector of the end-of-stream
    marker (None when the stream does not end in one)."""
    out = []
    sector = hdr["over_head"]
    while sector * SECTOR < len(data):
        lba, size = struct.unpack("<QI", data[sector * SECTOR:sector * SECTOR + 12])
        if lba == 0 and size == 0:
            marker = data[sector * SECTOR:(sector + 1) * SECTOR]
            return out, (sector if marker == bytes(SECTOR) else None)
        payload = data[sector * SECTOR + 12:sector * SECTOR + 12 + size]
        out.append((sector, lba, size, zlib.decompress(payload)))
        sector += -(-(12 + size) // SECTOR)
    return out, None
