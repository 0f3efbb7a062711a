"""Reader of EWF segment files for the tests: the chain of sections, and the
set identifier that the volume and data sections carry (with a writer for
it, to make the segments of a set that tools here write with a zero one
tell apart)."""
import struct
import zlib

DESCRIPTOR = 76
MEDIA = 1052        # volume, disk and data sections of the EnCase layouts
SET_ID_AT = 64
MEDIA_SUM_AT = 1048


def sections(data):
    """(offset, type, size) of every section, up to the closing one."""
    out, off = [], 13
    while off + DESCRIPTOR <= len(data):
        kind = data[off:off + 16].rstrip(b"\0").decode("latin-1")
        nxt, size = struct.unpack_from("<QQ", data, off + 16)
        out.append((off, kind, size))
        if kind in ("next", "done") or nxt <= off:
            break
        off = nxt
    return out


def media_sections(data):
    return [off for off, kind, size in sections(data)
            if kind in ("volume", "disk", "data") and size - DESCRIPTOR >= MEDIA]


def set_identifiers(data):
    """The set identifier of each volume, disk or data section."""
    return [data[off + DESCRIPTOR + SET_ID_AT:off + DESCRIPTOR + SET_ID_AT + 16] for off in media_sections(data)]


def with_set_identifier(data, ident):
    """The segment file with ident in every volume, disk and data section,
    their checksums made right."""
    d = bytearray(data)
    for off in media_sections(data):
        body = off + DESCRIPTOR
        d[body + SET_ID_AT:body + SET_ID_AT + 16] = ident
        struct.pack_into("<I", d, body + MEDIA_SUM_AT, zlib.adler32(bytes(d[body:body + MEDIA_SUM_AT])))
    return bytes(d)
