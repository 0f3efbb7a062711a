// UDP log packets.
#include "libbsv/bsv_net.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "libbsv/bsv_tag.h"
#include "libbsv/bsv_type.h"
#include "roreri/hash/crc.h"
#include "roreri/hash/rc4.h"
#include "roreri/tframe/app/app.h"

namespace {

// bsv_net_pack reads this once per packet, so that the flag byte and the scrambling of one packet
// agree even when another thread switches it meanwhile.
std::atomic<int> g_rc4{0};
// The key as two words, so that it can be read from any thread and from the
// crash handler without a lock.
std::atomic<uint64_t> g_key[2];
// Stays 0 until bsv_net_set_key has stored both words; key_bytes takes the built-in key while it
// is 0.
std::atomic<int> g_key_set{0};

void key_bytes(uint8_t out[BSV_NET_KEY_SIZE])
{
    if (!g_key_set.load(std::memory_order_acquire)) {
        memcpy(out, BSV_NET_DEFAULT_KEY, BSV_NET_KEY_SIZE);
        return;
    }
    // The acquire load that saw 1 pairs with the release store in bsv_net_set_key, which makes the
    // words stored before it visible here.
    const uint64_t a = g_key[0].load(std::memory_order_relaxed);
    const uint64_t b = g_key[1].load(std::memory_order_relaxed);
    memcpy(out, &a, 8);
    memcpy(out + 8, &b, 8);
}

// RC4 XORs the bytes with a key stream, so the same call scrambles and unscrambles. The context is
// set up anew for each packet, because datagrams can be lost or reordered and so cannot share one
// running stream.
void scramble(uint8_t *p, size_t n)
{
    uint8_t key[BSV_NET_KEY_SIZE];
    key_bytes(key);
    pl_rc4_ctx rc;
    pl_rc4_set_key(&rc, key, sizeof(key));
    pl_rc4_crypt(&rc, p, p, n);
    memset(key, 0, sizeof(key));
}

void put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Joins n bytes, at most 8, into a number. The bytes 00 05 give 5 with be set and 0x0500 without
// it.
uint64_t get_n(const uint8_t *p, int n, bool be)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v |= static_cast<uint64_t>(p[be ? n - 1 - i : i]) << (8 * i);
    return v;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

void bsv_net_set_rc4(int on)
{
    g_rc4.store(on != 0);
}

int bsv_net_get_rc4()
{
    return g_rc4.load();
}

void bsv_net_set_key(const uint8_t key[BSV_NET_KEY_SIZE])
{
    uint64_t a, b;
    memcpy(&a, key, 8);
    memcpy(&b, key + 8, 8);
    g_key[0].store(a, std::memory_order_relaxed);
    g_key[1].store(b, std::memory_order_relaxed);
    g_key_set.store(1, std::memory_order_release);
}

int bsv_net_set_key_hex(const char *hex)
{
    if (hex == nullptr || strlen(hex) != 2 * BSV_NET_KEY_SIZE)
        return -1;
    uint8_t key[BSV_NET_KEY_SIZE];
    // Two digits make one byte: "3f" gives 3 << 4 | 15 = 63. The key is handed on only after the
    // loop, so a bad digit leaves the old one in use.
    for (int i = 0; i < BSV_NET_KEY_SIZE; i++) {
        const int hi = hex_digit(hex[2 * i]);
        const int lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return -1;
        key[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    bsv_net_set_key(key);
    memset(key, 0, sizeof(key));
    return 0;
}

// Numbers are written byte by byte in little-endian order on any host, and BSV_NET_F_BE stays
// clear to match. A record that does not fit is cut, not refused.
int bsv_net_pack(uint8_t *packet, int type_id, const void *record, int len)
{
    if (packet == nullptr || record == nullptr || len < 0)
        return -1;
    const bool rc4 = g_rc4.load() != 0;
    memcpy(packet, "bsv", 3);
    packet[3] = static_cast<uint8_t>(BSV_NET_F_CRC | (rc4 ? BSV_NET_F_RC4 : 0));
    put16(packet + 6, BSV_TYPE_ORIGIN);
    put64(packet + 8, g_app.mac);
    put64(packet + 16, static_cast<uint64_t>(g_app.boot_time));
    put64(packet + 24, static_cast<uint64_t>(g_app.start_time));
    put32(packet + 32, g_app.ver_id);
    put16(packet + 36, static_cast<uint16_t>(bsv_app_id(g_app.app_name)));
    packet[38] = g_app.os_id;
    packet[39] = g_app.arch_id;
    put16(packet + 40, static_cast<uint16_t>(type_id != 0 ? type_id : BSV_TYPE_LOG));
    size_t pos = BSV_NET_HEAD;
    const size_t hlen = strnlen(g_app.hostname, sizeof(g_app.hostname) - 1);
    memcpy(packet + pos, g_app.hostname, hlen);
    pos += hlen;
    packet[pos++] = '\0';
    // One byte stays reserved for the CRC. With the host name "box1", pos is 42 + 4 + 1 = 47 and
    // the record may take 1472 - 1 - 47 = 1424 bytes.
    const size_t room = BSV_NET_MAX - 1 - pos;
    size_t n = static_cast<size_t>(len);
    bool cut = false;
    if (n > room) {
        n = room;
        cut = true;
    }
    memcpy(packet + pos, record, n);
    pos += n;
    // A cut can fall inside a string, and readers of the record search for its NUL, so the last
    // kept byte becomes one.
    if (cut && n > 0)
        packet[pos - 1] = '\0';
    // The CRC covers bytes 3 to the end and is taken before scrambling.
    put16(packet + 4, static_cast<uint16_t>(pos + 1));
    packet[pos] = hash_crc8(packet + 3, pos - 3, 0);
    pos++;
    // Scrambling starts after the flag byte, because the receiver needs the flags in clear to know
    // whether to unscramble.
    if (rc4)
        scramble(packet + 4, pos - 4);
    return static_cast<int>(pos);
}

// The RC4 flag stays set after unscrambling, so a second call on the same buffer would scramble it
// again: call this once per received packet.
int bsv_parse_net_type(uint8_t *packet, int len)
{
    if (len < 16) {
        BSV_DBG("len=%d error: len<16 \n", len);
        return -1;
    }
    if (memcmp(packet, "bsv", 3) != 0) {
        BSV_DBG("magic 0x%x-0x%x-0x%x error\n", packet[0], packet[1], packet[2]);
        return -1;
    }
    const int flags = packet[3];
    if (flags >= 16) {
        BSV_DBG("ver=%d not supportd\n", flags >> 4);
        return -1;
    }
    if (flags & BSV_NET_F_RC4)
        scramble(packet + 4, static_cast<size_t>(len - 4));
    // The sum must come after unscrambling and cover the same span as in bsv_net_pack. For len 60
    // that is 56 bytes, 3 to 58, with the CRC in byte 59.
    if ((flags & BSV_NET_F_CRC) && hash_crc8(packet + 3, static_cast<size_t>(len - 4), 0) != packet[len - 1]) {
        BSV_DBG("crc check failed\n");
        return -1;
    }
    const bool be = (flags & BSV_NET_F_BE) != 0;
    const int dlen = static_cast<int>(get_n(packet + 4, 2, be));
    if (dlen != len) {
        BSV_DBG("len=%d dlen=%d endian=%d error: len!=dlen\n", len, dlen, be ? 1 : 0);
        return -1;
    }
    return static_cast<int>(get_n(packet + 6, 2, be));
}

// Expects a packet that bsv_parse_net_type has accepted, since the fields are read as they lie.
// hostname and data point into packet and live no longer than its buffer.
int bsv_net_parse_origin(const uint8_t *packet, int len, bsv_origin *out)
{
    if (packet == nullptr || out == nullptr || len < 4)
        return -1;
    const int crc = (packet[3] & BSV_NET_F_CRC) ? 1 : 0;
    // The header, at least the host name's NUL, and the CRC byte.
    if (len < BSV_NET_HEAD + 1 + crc)
        return -1;
    // The search for the NUL ends before the CRC byte, which may itself be zero.
    const int end = len - crc;
    const void *nul = memchr(packet + BSV_NET_HEAD, 0, static_cast<size_t>(end - BSV_NET_HEAD));
    if (nul == nullptr)
        return -1;
    const bool be = (packet[3] & BSV_NET_F_BE) != 0;
    out->sid = get_n(packet + 8, 8, be);
    out->bid = get_n(packet + 16, 8, be);
    out->stime = get_n(packet + 24, 8, be);
    out->ver_id = static_cast<uint32_t>(get_n(packet + 32, 4, be));
    out->app_id = static_cast<uint16_t>(get_n(packet + 36, 2, be));
    out->os_id = packet[38];
    out->arch_id = packet[39];
    out->type_id = static_cast<uint16_t>(get_n(packet + 40, 2, be));
    out->hostname = reinterpret_cast<const char *>(packet + BSV_NET_HEAD);
    out->data = static_cast<const uint8_t *>(nul) + 1;
    // For len 60 with a CRC and the host name "box1", data starts at byte 47 and end is 59, so
    // data_len is 12.
    out->data_len = static_cast<int>(packet + end - out->data);
    return 0;
}
