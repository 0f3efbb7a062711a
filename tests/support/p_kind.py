"""The p-kind digest oracle: per-block digests folded into one value."""


def crc8(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def p_digest(block_digests):
    """Byte-wise sums of the block digests modulo 2^32, each sum reduced to
    the CRC-8 of its 4 little-endian bytes."""
    n = len(block_digests[0])
    sums = [0] * n
    for d in block_digests:
        for i in range(n):
            sums[i] = (sums[i] + d[i]) & 0xFFFFFFFF
    return bytes(crc8(s.to_bytes(4, "little")) for s in sums).hex()
