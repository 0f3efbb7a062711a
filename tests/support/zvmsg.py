#!/usr/bin/env python3
"""Encoder and decoder of the remote file service's tagged message layout.

Each attribute: a big-endian u32 header (bit 31 named, bits 24-30 type,
bits 0-23 raw length = header + name part + value, padding not counted);
named attributes then carry a u16 big-endian name length, the name, a NUL
and zeros up to a multiple of 4; then the value; then zeros up to a
multiple of 4.  The root of a message is one unnamed table.

Fields are (name, type, value) tuples: integers for the integer types,
str for strings (the NUL is added/removed here), bytes for binary and
unspec, and lists of fields for arrays and tables.

usage: zvmsg.py decode FILE        print the message as JSON
       zvmsg.py encode JSON OUT    write the message described by JSON
"""
import json
import struct
import sys

UNSPEC, ARRAY, TABLE, BINARY, STRING, INT64, INT32, INT16, INT8 = range(9)
INT_SIZES = {INT64: 8, INT32: 4, INT16: 2, INT8: 1}


def _pad(n):
    return (n + 3) & ~3


def _name_part(name):
    raw = name.encode()
    part = (len(raw) + 6) & ~3
    body = struct.pack(">H", len(raw)) + raw + b"\0"
    return body + b"\0" * (part - len(body))


def _value_bytes(typ, value):
    if typ in INT_SIZES:
        return (value & ((1 << (8 * INT_SIZES[typ])) - 1)).to_bytes(INT_SIZES[typ], "big")
    if typ == STRING:
        return value.encode() + b"\0"
    if typ in (ARRAY, TABLE):
        return b"".join(encode_attr(n, t, v) for n, t, v in value)
    return bytes(value)


def encode_attr(name, typ, value, named=True):
    """One attribute with its padding."""
    body = (_name_part(name) if named else b"") + _value_bytes(typ, value)
    raw = 4 + len(body)
    if raw > 0xFFFFFF:
        raise ValueError("attribute too long")
    head = (0x80000000 if named else 0) | (typ << 24) | raw
    out = struct.pack(">I", head) + body
    return out + b"\0" * (_pad(raw) - raw)


def encode_message(fields, root_type=TABLE):
    """The root container (unnamed) holding the fields."""
    return encode_attr("", root_type, fields, named=False)


def _decode_value(typ, value):
    if typ in INT_SIZES:
        if len(value) != INT_SIZES[typ]:
            raise ValueError("integer of %d bytes" % len(value))
        return int.from_bytes(value, "big")
    if typ == STRING:
        if not value or value[-1] != 0:
            raise ValueError("string without NUL")
        return value[:-1].decode()
    if typ in (ARRAY, TABLE):
        return decode_attrs(value)
    if typ > INT8:
        raise ValueError("type %d" % typ)
    return bytes(value)


def decode_attrs(data):
    """The fields of a container's value; raises ValueError when malformed."""
    fields = []
    off = 0
    while off < len(data):
        if len(data) - off < 4:
            raise ValueError("truncated header")
        (head,) = struct.unpack_from(">I", data, off)
        raw = head & 0xFFFFFF
        typ = (head >> 24) & 0x7F
        if raw < 4 or off + raw > len(data):
            raise ValueError("bad length")
        body = data[off + 4:off + raw]
        name = ""
        if head & 0x80000000:
            if len(body) < 2:
                raise ValueError("short name part")
            (n,) = struct.unpack_from(">H", body, 0)
            part = (n + 6) & ~3
            if part > len(body) or body[2 + n] != 0:
                raise ValueError("bad name")
            name = body[2:2 + n].decode()
            body = body[part:]
        fields.append((name, typ, _decode_value(typ, body)))
        off += _pad(raw)
    return fields


def decode_message(data):
    """(root type, fields)."""
    if len(data) < 4:
        raise ValueError("short message")
    (head,) = struct.unpack_from(">I", data, 0)
    raw = head & 0xFFFFFF
    if raw < 4 or raw > len(data):
        raise ValueError("bad root length")
    return (head >> 24) & 0x7F, decode_attrs(data[4:raw])


def _to_json(fields):
    out = []
    for n, t, v in fields:
        if t in (ARRAY, TABLE):
            v = _to_json(v)
        elif isinstance(v, bytes):
            v = v.hex()
        out.append([n, t, v])
    return out


def _from_json(fields):
    out = []
    for n, t, v in fields:
        if t in (ARRAY, TABLE):
            v = _from_json(v)
        elif t in (BINARY, UNSPEC):
            v = bytes.fromhex(v)
        out.append((n, t, v))
    return out


def main():
    if sys.argv[1] == "decode":
        with open(sys.argv[2], "rb") as f:
            root, fields = decode_message(f.read())
        print(json.dumps({"root": root, "fields": _to_json(fields)}))
    elif sys.argv[1] == "encode":
        with open(sys.argv[2]) as f:
            desc = json.load(f)
        with open(sys.argv[3], "wb") as f:
            f.write(encode_message(_from_json(desc)))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
