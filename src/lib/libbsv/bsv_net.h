// UDP log packets: "bsv", flags, length, header type 5, the origin header,
// the host name and one record, closed by a CRC-8 and optionally scrambled
// with RC4.
//
// RC4 under a key known to both sides only obscures the packets: it gives no
// confidentiality and no protection against forged packets.
#pragma once

#include <cstddef>
#include <cstdint>

#define BSV_NET_MAX 1472
#define BSV_NET_HEAD 42
#define BSV_NET_F_BE 0x01
#define BSV_NET_F_CRC 0x02
#define BSV_NET_F_RC4 0x04
#define BSV_NET_KEY_SIZE 16
// The RC4 key used until the setting "bsvlog_key" of the logger's section
// (32 hex digits) replaces it: the 16 bytes of the text "zvdd.bsvlog.1707",
// 7a7664642e6273766c6f672e31373037.
#define BSV_NET_DEFAULT_KEY "zvdd.bsvlog.1707"

struct bsv_origin {
    uint64_t sid, bid, stime;
    uint32_t ver_id;
    uint16_t app_id;
    uint8_t os_id, arch_id;
    uint16_t type_id;
    const char *hostname;
    const uint8_t *data;  // the carried record
    int data_len;
};

// Switches scrambling of sent packets on (for good once on) or off.
void bsv_net_set_rc4(int on);
int bsv_net_get_rc4();
// The process-wide 16-byte key.
void bsv_net_set_key(const uint8_t key[BSV_NET_KEY_SIZE]);
// The key from 32 hex digits: 0, or -1 (key unchanged).
int bsv_net_set_key_hex(const char *hex);
// A packet around a record (type_id 0: the log record type 1) in packet
// (BSV_NET_MAX bytes); its length, or -1.
int bsv_net_pack(uint8_t *packet, int type_id, const void *record, int len);
// Checks a received packet (unscrambling it in place): the type of the
// header in bytes 6-7, or -1.
int bsv_parse_net_type(uint8_t *packet, int len);
// Fields of a checked packet; -1 for a packet too short for the header, the
// host name with its NUL and the CRC byte.  Never reads past len.
int bsv_net_parse_origin(const uint8_t *packet, int len, bsv_origin *out);
