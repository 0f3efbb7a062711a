// Binary value records, record types, id tables and UDP log packets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_net.h"
#include "libbsv/bsv_type.h"
#include "roreri/hash/crc.h"
#include "roreri/roreri/pl_init.h"
#include "roreri/tframe/app/app.h"
#include "support/log_capture.h"

namespace {

// A type-1 record built by hand: numbers little-endian, then six strings.
std::vector<uint8_t> log_record(const std::vector<std::string> &strs, uint32_t tid = 0x01020304)
{
    std::vector<uint8_t> r(21, 0);
    const uint64_t sec = 1700000000;
    for (int i = 0; i < 8; i++)
        r[i] = static_cast<uint8_t>(sec >> (8 * i));
    r[8] = 0x40;  // usec 0x40
    r[12] = 0x2a;  // pid 42
    memcpy(&r[16], &tid, 4);
    r[20] = 3;
    for (const auto &s : strs) {
        r.insert(r.end(), s.begin(), s.end());
        r.push_back(0);
    }
    return r;
}

bool logged(log_capture &cap, const std::string &text)
{
    for (const auto &l : cap.take())
        if (l.text == text)
            return true;
    return false;
}

TEST(BsvValue, LayoutFieldsAndReads)
{
    bsv_value *v = bsv_type_open_value(BSV_TYPE_LOG);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(bsv_value_get_count(v), 11);
    const int offsets[] = {0, 8, 12, 16, 20, 21};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(v->val[i].offset, offsets[i]) << i;
    EXPECT_EQ(v->first_str, 5);
    EXPECT_STREQ(bsv_value_get_name(v, 10), "msg");

    const auto rec = log_record({"tg", "main", "a.cpp", "12", "fn", "hello"});
    const int len = static_cast<int>(rec.size());
    // The fifth string first: the walk passes the earlier ones.
    EXPECT_STREQ(bsv_value_get_str(v, rec.data(), len, 9), "fn");
    EXPECT_STREQ(bsv_value_get_str(v, rec.data(), len, 6), "main");
    EXPECT_EQ(bsv_value_get_u64(v, rec.data(), len, 0), 1700000000u);
    EXPECT_EQ(bsv_value_get_u8(v, rec.data(), len, 3), 0x04);  // low byte of a u32
    EXPECT_EQ(bsv_value_get_u32(v, rec.data(), len, 2), 42u);
    value2 out;
    ASSERT_EQ(bsv_value_get_by_name(v, rec.data(), len, "msg", &out), 0);
    EXPECT_EQ(out.type, VAL_TYPE_STR);
    EXPECT_STREQ(out.data.str, "hello");
    ASSERT_EQ(bsv_value_get_by_name(v, rec.data(), len, "level", &out), 0);
    EXPECT_EQ(out.type, VAL_TYPE_U8);
    EXPECT_EQ(out.data.u8, 3);
    EXPECT_EQ(bsv_value_get_by_name(v, rec.data(), len, "nope", &out), -1);
    // A record cut inside its strings: nothing is read past its end.
    EXPECT_EQ(bsv_value_get(&out, v, rec.data(), 24, 10), -1);
    // Cut before the NUL of the last string: that string is not handed out
    // (its reader would run past the record), the ones before it are.
    EXPECT_EQ(bsv_value_get(&out, v, rec.data(), len - 1, 10), -1);
    EXPECT_STREQ(out.data.str, "");
    EXPECT_STREQ(bsv_value_get_str(v, rec.data(), len - 1, 9), "fn");
    bsv_value_exit(v);

    bsv_value *be = bsv_type_open_value(BSV_TYPE_LOG_BE);
    ASSERT_NE(be, nullptr);
    EXPECT_EQ(bsv_value_get_u64(be, rec.data(), len, 0), 0x00f1536500000000ull);
    bsv_value_exit(be);
    bsv_value *o = bsv_type_open_value(BSV_TYPE_ORIGIN);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->val[o->first_str].offset, BSV_ORIGIN_FIXED);
    bsv_value_exit(o);
    bsv_value *t3 = bsv_type_open_value(BSV_TYPE_LOG3);
    ASSERT_NE(t3, nullptr);
    EXPECT_EQ(t3->val[t3->first_str].offset, BSV_LOG3_FIXED);
    bsv_value_exit(t3);
}

TEST(BsvValue, LayoutErrors)
{
    log_capture cap;
    EXPECT_EQ(bsv_value_init("a-u8,b-u24", 0), nullptr);
    EXPECT_TRUE(logged(cap, "type=[u24] error\n"));
    EXPECT_EQ(value_get_info(nullptr, "a-u8,bu16"), -1);
    EXPECT_TRUE(logged(cap, "buf=[bu16] info=[a-u8,bu16] error\n"));
    EXPECT_EQ(bsv_type_open_value(4), nullptr);
    EXPECT_TRUE(logged(cap, "type=4 error: not found\n"));
}

TEST(BsvType, EndianAndIdTables)
{
    log_capture cap;
    EXPECT_EQ(bsv_type_get_os_endian(1), 0);
    EXPECT_EQ(bsv_type_get_os_endian(2), 1);
    EXPECT_EQ(bsv_type_get_os_endian(3), 0);
    EXPECT_EQ(bsv_type_get_os_endian(5), 0);
    EXPECT_TRUE(logged(cap, "type=5 error: not found\n"));
    EXPECT_EQ(bsv_app_id("zvdd"), 11);
    EXPECT_EQ(bsv_app_id("zvsd"), 1);
    EXPECT_EQ(bsv_app_id(""), 0);
    EXPECT_EQ(bsv_app_id(nullptr), 0);
    struct {
        const char *(*fn)(const char *);
        const char *id;
        const char *name;
    } rows[] = {{bsv_app_name, "11", "zvdd"},       {bsv_app_name, "12", "unkown(12)"},
                {bsv_os_name, "5", "freebsd"},      {bsv_os_name, "2", "linux"},
                {bsv_arch_name, "25", "loongarch64"}, {bsv_arch_name, "21", "unkown(21)"},
                {bsv_arch_name, "2", "x64"}};
    for (const auto &r : rows)
        EXPECT_STREQ(r.fn(r.id), r.name) << r.id;
}

class BsvNet : public ::testing::Test {
protected:
    void SetUp() override
    {
        pl_os_info_init();
        g_app.app_name = "zvdd";
        g_app.ver_id = 0x01070700;
        // Fixed times: the packet carries them, and with the clock's values a
        // packet cut by one byte could end on its own CRC in one run of 256.
        g_app.boot_time = 1700000000;
        g_app.start_time = 1700000100;
    }
    void TearDown() override { bsv_net_set_rc4(0); }
};

TEST_F(BsvNet, PacketLayoutAndChecks)
{
    snprintf(g_app.hostname, sizeof(g_app.hostname), "h");
    std::vector<uint8_t> rec(100, 'r');
    rec.back() = 0;
    uint8_t pkt[BSV_NET_MAX];
    ASSERT_EQ(bsv_net_pack(pkt, 0, rec.data(), 100), 145);
    EXPECT_EQ(memcmp(pkt, "bsv\x02", 4), 0);
    EXPECT_EQ(pkt[4] | pkt[5] << 8, 145);
    EXPECT_EQ(pkt[6] | pkt[7] << 8, 5);
    EXPECT_EQ(pkt[36] | pkt[37] << 8, 11);
    EXPECT_EQ(pkt[40] | pkt[41] << 8, 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(pkt + 42), 2), std::string("h\0", 2));
    std::vector<uint8_t> plain(pkt, pkt + 145);

    bsv_origin o;
    EXPECT_EQ(bsv_parse_net_type(pkt, 145), 5);
    ASSERT_EQ(bsv_net_parse_origin(pkt, 145, &o), 0);
    EXPECT_EQ(o.ver_id, 0x01070700u);
    EXPECT_EQ(o.os_id, 2);
    EXPECT_EQ(o.arch_id, 2);
    EXPECT_EQ(o.stime, static_cast<uint64_t>(g_app.start_time));
    EXPECT_STREQ(o.hostname, "h");
    EXPECT_EQ(o.data_len, 100);
    // Too short for the header, host and CRC; a host name without its NUL.
    EXPECT_EQ(bsv_net_parse_origin(pkt, 43, &o), -1);
    std::vector<uint8_t> nonul(pkt, pkt + 45);
    nonul[42] = nonul[43] = 'x';
    EXPECT_EQ(bsv_net_parse_origin(nonul.data(), 45, &o), -1);

    // Scrambled with the default key: every byte from 4 on differs in
    // general, and the same key restores it.
    bsv_net_set_rc4(1);
    ASSERT_EQ(bsv_net_pack(pkt, 0, rec.data(), 100), 145);
    EXPECT_EQ(pkt[3], 0x06);
    EXPECT_NE(memcmp(pkt + 4, plain.data() + 4, 141), 0);
    std::vector<uint8_t> copy(pkt, pkt + 145);
    EXPECT_EQ(bsv_parse_net_type(copy.data(), 145), 5);
    EXPECT_EQ(memcmp(copy.data() + 4, plain.data() + 4, 140), 0);  // the CRC byte covers the flags

    log_capture cap;
    struct {
        const char *what;
        int len;
        int change_at;  // -1: none
        const char *text;
    } rows[] = {{"last byte", 145, 144, "crc check failed\n"},
                {"one byte short", 144, -1, "crc check failed\n"},
                {"too short", 15, -1, "len=15 error: len<16 \n"},
                {"magic", 145, 0, "magic 0x63-0x73-0x76 error\n"},
                {"version", 145, 3, "ver=1 not supportd\n"}};
    for (const auto &r : rows) {
        std::vector<uint8_t> p(pkt, pkt + 145);
        if (r.change_at == 3)
            p[3] = 0x16;
        else if (r.change_at >= 0)
            p[r.change_at] ^= 1;
        EXPECT_EQ(bsv_parse_net_type(p.data(), r.len), -1) << r.what;
        EXPECT_TRUE(logged(cap, r.text)) << r.what;
    }
    // Length field changed, CRC made right again: the length check catches it.
    bsv_net_set_rc4(0);
    ASSERT_EQ(bsv_net_pack(pkt, 0, rec.data(), 100), 145);
    pkt[4] = 144;
    pkt[144] = hash_crc8(pkt + 3, 141, 0);
    EXPECT_EQ(bsv_parse_net_type(pkt, 145), -1);
    EXPECT_TRUE(logged(cap, "len=145 dlen=144 endian=0 error: len!=dlen\n"));
}

TEST_F(BsvNet, OversizeRecordIsCutAndKeyIsASetting)
{
    std::vector<uint8_t> rec(3000, 'z');
    uint8_t pkt[BSV_NET_MAX];
    ASSERT_EQ(bsv_net_pack(pkt, 0, rec.data(), 3000), 1472);
    EXPECT_EQ(pkt[4] | pkt[5] << 8, 1472);
    EXPECT_EQ(pkt[1470], 0);  // the cut record ends in NUL
    EXPECT_EQ(bsv_parse_net_type(pkt, 1472), 5);

    EXPECT_EQ(bsv_net_set_key_hex("00112233"), -1);
    EXPECT_EQ(bsv_net_set_key_hex("zz112233445566778899aabbccddeeff"), -1);
    ASSERT_EQ(bsv_net_set_key_hex("00112233445566778899aabbccddeeff"), 0);
    bsv_net_set_rc4(1);
    const int n = bsv_net_pack(pkt, 0, rec.data(), 200);
    ASSERT_EQ(n, static_cast<int>(42 + strlen(g_app.hostname) + 1 + 200 + 1));
    std::vector<uint8_t> copy(pkt, pkt + n);
    EXPECT_EQ(bsv_parse_net_type(copy.data(), static_cast<int>(copy.size())), 5);
    bsv_net_set_key(reinterpret_cast<const uint8_t *>(BSV_NET_DEFAULT_KEY));
}

} // namespace
