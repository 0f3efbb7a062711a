// The message codec: golden bytes, malformed input, policy rules, growth,
// and a cross-check with the independent python codec.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libzvsd/msg_codec.h"
#include "support/cmd_output.h"
#include "roreri/env/os_malloc.h"
#include "support/test_files.h"

namespace {

// Writes two lowercase digits per byte, high half first, so the byte 0x6c becomes "6c" and results
// can be compared with the golden strings as plain text.
std::string hex(const void *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        uint8_t b = static_cast<const uint8_t *>(p)[i];
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

// Inverse of hex for the malformed inputs. It takes digits in pairs, so "860000" gives three
// bytes; a last digit without a partner is dropped.
std::vector<uint8_t> unhex(const std::string &s)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        v.push_back(uint8_t(strtoul(s.substr(i, 2).c_str(), nullptr, 16)));
    return v;
}

// Each test gets a fresh fixture with a zeroed buffer. TearDown also runs after a failed ASSERT,
// so tests leave the freeing to it and may call msgbuf_init again on the same buffer.
struct msg_fixture : ::testing::Test {
    msg_buf b{};
    void TearDown() override { msgbuf_free(&b); }
    // The root attribute stands at the front of the buffer. It is looked up anew on each call
    // because growth can move b.data, so a pointer kept from before an add may be stale.
    const msg_attr *root() const { return reinterpret_cast<const msg_attr *>(b.data); }
    std::string bytes() const { return hex(b.data, size_t(attr_pad_len(root()))); }
    // Parses only the root's value, behind its header. The entries put in tab point into the
    // buffer and are good only until it is changed or freed.
    int parse(const msg_policy *pol, int n, const msg_attr **tab)
    {
        return msg_parse(pol, n, tab, msg_data(root()), msg_data_len(root()));
    }
};

// Parses raw root-value bytes (a copy of exactly that size, so that
// AddressSanitizer sees any read beyond them).
int parse_raw(const std::vector<uint8_t> &v, const msg_policy *pol, int n, const msg_attr **tab,
              std::vector<uint8_t> &keep)
{
    // The bytes live in the caller's vector because the table entries point into them after the
    // return.
    keep = v;
    keep.shrink_to_fit();
    return msg_parse(pol, n, tab, keep.empty() ? nullptr : keep.data(), int(keep.size()));
}

} // namespace

TEST_F(msg_fixture, msg_golden_encodings)
{
    ASSERT_EQ(0, msgbuf_init(&b, MSG_TYPE_TABLE));
    ASSERT_EQ(0, msg_add_u32(&b, "len", 7));
    // The root word is type 2 with length 0x14 = 20. The field word has the top bit set for a
    // named field, type 6 and length 0x10 = 16: 4 header bytes, 8 for the name part (2 length
    // bytes, "len", its NUL, 2 of padding) and 4 for the big-endian value.
    EXPECT_EQ("02000014" "86000010" "00036c656e000000" "00000007", bytes());

    ASSERT_EQ(0, msgbuf_init(&b, MSG_TYPE_TABLE));
    ASSERT_EQ(0, msg_add_u64(&b, "o", 0x0000000100000002ull));
    ASSERT_EQ(0, msg_add_string(&b, "s", "ab"));
    // The length is passed explicitly since the value is raw bytes with zeros in front, already in
    // big-endian order.
    ASSERT_EQ(0, msg_add_field(&b, MSG_TYPE_INT32, "", "\0\0\0\1", 4));
    msg_policy pol[] = {{"o", MSG_TYPE_INT64}, {"s", MSG_TYPE_STRING}, {"", MSG_TYPE_INT32}};
    const msg_attr *tab[3];
    // the empty name fails the name check of an entry that could take it
    EXPECT_EQ(-1, parse(pol, 3, tab));
    EXPECT_EQ(nullptr, tab[2]);
    ASSERT_EQ(0, parse(pol, 2, tab));
    ASSERT_TRUE(tab[0] && tab[1]);
    EXPECT_EQ("0000000100000002", hex(msg_data(tab[0]), 8));
    EXPECT_EQ(0x0000000100000002ull, msg_get_u64(tab[0]));
    EXPECT_EQ(3, msg_data_len(tab[1]));
    // The raw length counts the header, the name part and "ab" with its NUL, but not the padding
    // after the value: 11 here, where the padded length is 12. The step to the next attribute must
    // therefore use the padded length.
    EXPECT_EQ(4 + 4 + 3, attr_raw_len(tab[1]));
    EXPECT_EQ("61620000", hex(msg_data(tab[1]), 4));  // NUL and one zero byte of padding
    // the empty name has a 4-byte name part
    const uint8_t *third = reinterpret_cast<const uint8_t *>(tab[1]) + attr_pad_len(tab[1]);
    EXPECT_EQ("8600000c" "00000000" "00000001", hex(third, 12));
}

TEST(msg_codec, msg_malformed_table)
{
    msg_policy pol[] = {{"v", MSG_TYPE_INT32}};
    // An entry of this type takes a field of whatever type, so the rows that fail with it fail on
    // the structure or an unknown type number, not on a mismatch with the policy.
    msg_policy any[] = {{"v", MSG_TYPE_UNSPEC}};
    msg_policy other[] = {{"vv", MSG_TYPE_INT32}};
    // Two kinds of bad input are told apart. A length that cannot be walked (below 4, a payload
    // below 2, beyond the data) ends the parse with 0 and keeps what was found before it; an
    // attribute that fits but has a bad name part or type gives -1. A wrong value size gives -1
    // only if an entry asks for that name: raw length 0x0b = 11 leaves 3 value bytes, refused for
    // "v" and passed over for "vv".
    struct row {
        const char *what;
        std::string bytes;
        const msg_policy *pol;
        int ret;
        bool found;
    } rows[] = {
        {"good", "8600000c" "00017600" "00000007", pol, 0, true},
        {"type 9", "8900000c" "00017600" "00000007", any, -1, false},
        {"int32 of 3 bytes, with its entry", "8600000b" "00017600" "00000700", pol, -1, false},
        {"int32 of 3 bytes, no entry", "8600000b" "00017600" "00000700", other, 0, false},
        {"truncated sibling", "8600000c" "00017600" "00000007" "86000010" "0001", pol, 0, true},
        {"name part larger than payload", "86000006" "00017600", any, -1, false},
        {"name NUL beyond the attribute", "86000007" "00017600", any, -1, false},
        {"payload below 2", "86000005" "00", any, 0, false},
        {"raw length below 4", "86000002" "00017600", any, 0, false},
        {"raw length zero", "00000000", any, 0, false},
        {"three bytes only", "860000", any, 0, false},
        {"raw length beyond the data", "860000ff" "00017600" "00000007", any, 0, false},
        {"name without NUL", "8600000c" "00017678" "00000007", any, -1, false},
    };
    for (const row &r : rows) {
        // The slot starts as a non-null dummy, so the rows that expect nothing found also prove
        // that the parser clears the table itself.
        const msg_attr *tab[1] = {reinterpret_cast<const msg_attr *>(1)};
        std::vector<uint8_t> keep;
        EXPECT_EQ(r.ret, parse_raw(unhex(r.bytes), r.pol, 1, tab, keep)) << r.what;
        if (r.ret == 0) {
            EXPECT_EQ(r.found, tab[0] != nullptr) << r.what;
        }
        // the attribute check alone stays inside the attribute
        std::vector<uint8_t> one = unhex(r.bytes);
        if (one.size() >= 4) {
            const msg_attr *a = reinterpret_cast<const msg_attr *>(one.data());
            // The check is called only when the header's length lies within the bytes at hand; the
            // rows with lengths 0, 2 and 255 are skipped. Its result does not matter here, only
            // what it reads.
            if (attr_raw_len(a) >= 4 && size_t(attr_raw_len(a)) <= one.size())
                (void)msg_check_attr(a, true);
        }
    }
}

TEST_F(msg_fixture, msg_policy_rules)
{
    ASSERT_EQ(0, msgbuf_init(&b, MSG_TYPE_TABLE));
    ASSERT_EQ(0, msg_add_u64(&b, "n", 5));
    ASSERT_EQ(0, msg_add_u32(&b, "d", 1));
    ASSERT_EQ(0, msg_add_u32(&b, "d", 2));
    ASSERT_EQ(0, msg_add_string(&b, "x", "unknown"));
    // This name begins with the "d" of a real field but is 256 characters long, and must not match
    // it.
    std::string longname(256, 'd');
    msg_policy pol[] = {{"n", MSG_TYPE_INT32}, {"n", MSG_TYPE_UNSPEC}, {"d", MSG_TYPE_INT32},
                        {longname.c_str(), MSG_TYPE_UNSPEC}, {nullptr, MSG_TYPE_INT32}};
    const msg_attr *tab[5];
    ASSERT_EQ(0, parse(pol, 5, tab));
    EXPECT_EQ(nullptr, tab[0]);  // int32 does not match int64
    ASSERT_NE(nullptr, tab[1]);  // type 0 matches any type
    EXPECT_EQ(MSG_TYPE_INT64, attr_type(tab[1]));
    ASSERT_NE(nullptr, tab[2]);
    EXPECT_EQ(1u, msg_get_u32(tab[2]));  // the first duplicate wins
    EXPECT_EQ(nullptr, tab[3]);
    EXPECT_EQ(nullptr, tab[4]);
    // Unlike msg_parse, this call fails when an entry stays empty: the int32 "n" finds no field.
    // Without that entry it succeeds, although the message holds fields that no entry names.
    EXPECT_EQ(-1, msg_parse_all(pol, 3, tab, msg_data(root()), msg_data_len(root())));
    EXPECT_EQ(0, msg_parse_all(pol + 1, 2, tab, msg_data(root()), msg_data_len(root())));

    // by position
    msg_policy apol[] = {{nullptr, MSG_TYPE_INT32}, {nullptr, MSG_TYPE_STRING}};
    // Names are ignored and entries are filled in order, passing over fields of the wrong type:
    // the int64 "n" is skipped, the first "d" fills entry 0, the second "d" is not a string, and
    // "x" fills entry 1.
    ASSERT_EQ(0, msg_parse_array(apol, 2, tab, msg_data(root()), msg_data_len(root())));
    ASSERT_TRUE(tab[0] && tab[1]);
    EXPECT_EQ(1u, msg_get_u32(tab[0]));
    EXPECT_STREQ("unknown", msg_get_string(tab[1]));
}

TEST_F(msg_fixture, msg_growth_and_nesting)
{
    ASSERT_EQ(0, msgbuf_init(&b, MSG_TYPE_TABLE));
    EXPECT_EQ(256, b.size);
    std::vector<uint8_t> big(200, 0xab);
    ASSERT_EQ(0, msg_add_field(&b, MSG_TYPE_BINARY, "a", big.data(), int(big.size())));
    // Root header 4, field header 4, name part 4 and 200 bytes of value make 212, which still fits
    // in 256.
    EXPECT_EQ(256, b.size);
    // The returned value is held across the growth below and handed back at close. Zero means
    // failure. Nested fields are closed innermost first.
    uintptr_t outer = msg_open_nested(&b, "t", false);
    ASSERT_NE(0u, outer);
    uintptr_t inner = msg_open_nested(&b, "arr", true);
    ASSERT_NE(0u, inner);
    ASSERT_EQ(0, msg_add_u16(&b, "", 1));
    // needs 300 bytes more than the buffer holds: +512
    int used = int(reinterpret_cast<uint8_t *>(b.head) - b.data) + attr_pad_len(b.head);
    // At this point 244 bytes are used and 12 are left. The new field costs 4 for its header and 8
    // for the name part of "bb", so a value of 12 + 300 - 12 = 300 bytes makes it 312 long,
    // exactly 300 too many.
    int want = b.size - used + 300 - 4 - 8;
    std::vector<uint8_t> more(size_t(want), 0xcd);
    ASSERT_EQ(0, msg_add_field(&b, MSG_TYPE_BINARY, "bb", more.data(), want));
    EXPECT_EQ(256 + 512, b.size);
    msg_close_nested(&b, inner);
    ASSERT_EQ(0, msg_printf(&b, "p", "%s-%d", "x", 42));
    msg_close_nested(&b, outer);
    ASSERT_EQ(0, msg_add_u8(&b, "z", 9));
    // With both nested fields closed, the head is the root again, so "z" went to the top level and
    // not into "t".
    EXPECT_EQ(reinterpret_cast<msg_attr *>(b.data), b.head);

    msg_policy top[] = {{"a", MSG_TYPE_BINARY}, {"t", MSG_TYPE_TABLE}, {"z", MSG_TYPE_INT8}};
    const msg_attr *tab[3];
    ASSERT_EQ(0, msg_parse_all(top, 3, tab, msg_data(root()), msg_data_len(root())));
    EXPECT_EQ(9, msg_get_u8(tab[2]));
    EXPECT_EQ(200, msg_data_len(tab[0]));
    msg_policy sub[] = {{"arr", MSG_TYPE_ARRAY}, {"p", MSG_TYPE_STRING}};
    const msg_attr *st[2];
    ASSERT_EQ(0, msg_parse_all(sub, 2, st, msg_data(tab[1]), msg_data_len(tab[1])));
    EXPECT_STREQ("x-42", msg_get_string(st[1]));
    EXPECT_TRUE(msg_check_list(st[0], MSG_TYPE_INT16) == false);  // mixed types in the array
    msg_policy inpos[] = {{nullptr, MSG_TYPE_INT16}, {nullptr, MSG_TYPE_BINARY}};
    const msg_attr *it[2];
    // The contents are read back after the buffer grew with both nested fields open, which shows
    // that their lengths and earlier data survived it.
    ASSERT_EQ(0, msg_parse_array(inpos, 2, it, msg_data(st[0]), msg_data_len(st[0])));
    ASSERT_TRUE(it[0] && it[1]);
    EXPECT_EQ(1, msg_get_u16(it[0]));
    EXPECT_EQ(want, msg_data_len(it[1]));

    // reuse of the buffer: a new message starts at the front, nothing is freed
    uint8_t *keep = b.data;
    ASSERT_EQ(0, msgbuf_init(&b, MSG_TYPE_TABLE));
    EXPECT_EQ(keep, b.data);
    // Only the root header is left, so nothing of the former message counts.
    EXPECT_EQ(4, attr_raw_len(root()));
}

TEST_F(msg_fixture, msg_reserve_and_string_begin)
{
    ASSERT_EQ(0, msgbuf_init(&b, MSG_TYPE_TABLE));
    void *v = nullptr;
    msg_attr *a = msg_reserve_binary(&b, "data", 100, &v);
    ASSERT_NE(nullptr, a);
    memcpy(v, "hello", 5);
    // Cuts the 100 reserved bytes down to the 5 written. This comes before the next add, so that
    // "path" follows the shortened field.
    ASSERT_EQ(0, msg_set_data_len(&b, a, 5));
    char *s = msg_string_begin(&b, "path", 64);
    ASSERT_NE(nullptr, s);
    // The pointer from msg_string_begin must not be used after this call; the text is written
    // through the new one, before msg_string_end closes the field.
    s = msg_string_grow(&b, 1000);  // moves the buffer
    ASSERT_NE(nullptr, s);
    strcpy(s, "/x/y");
    msg_string_end(&b);
    ASSERT_EQ(0, msg_add_u32(&b, "fd", 3));
    msg_policy pol[] = {{"data", MSG_TYPE_BINARY}, {"path", MSG_TYPE_STRING}, {"fd", MSG_TYPE_INT32}};
    const msg_attr *tab[3];
    ASSERT_EQ(0, msg_parse_all(pol, 3, tab, msg_data(root()), msg_data_len(root())));
    EXPECT_EQ("68656c6c6f", hex(msg_data(tab[0]), size_t(msg_data_len(tab[0]))));
    EXPECT_STREQ("/x/y", msg_get_string(tab[1]));
    EXPECT_EQ(3u, msg_get_u32(tab[2]));
    EXPECT_TRUE(attr_equal(tab[2], tab[2]));
    EXPECT_FALSE(attr_equal(tab[1], tab[2]));
    // The copy is a separate allocation that the caller releases with os_free; freeing the message
    // buffer does not cover it.
    msg_attr *d = attr_dup(tab[1]);
    ASSERT_NE(nullptr, d);
    EXPECT_TRUE(attr_equal(d, tab[1]));
    os_free(d);
}

TEST_F(msg_fixture, msg_low_level_parse)
{
    ASSERT_EQ(0, msgbuf_init(&b, MSG_TYPE_ARRAY));
    // attr_put takes the payload as raw bytes, so the number is put in big-endian order first.
    uint32_t be = htobe32(7);
    ASSERT_NE(nullptr, attr_put(&b, MSG_TYPE_INT32, &be, 4));
    ASSERT_NE(nullptr, attr_put(&b, MSG_TYPE_STRING, "no-nul", 6));
    ASSERT_NE(nullptr, attr_put(&b, MSG_TYPE_BINARY, "abc", 3));
    // Indexed by attribute type, hence one slot more than the highest type. Zeroed slots ask for
    // no check.
    attr_info info[MSG_TYPE_LAST + 1] = {};
    info[MSG_TYPE_INT32].check = ATTR_CHECK_INT32;
    info[MSG_TYPE_STRING].check = ATTR_CHECK_STRING;
    info[MSG_TYPE_BINARY].maxlen = 2;
    const msg_attr *tab[MSG_TYPE_LAST + 1];
    // The return value counts the accepted attributes. The string fails for lack of a NUL and the
    // binary because 3 bytes exceed its maximum of 2; without the info table, all three are taken.
    EXPECT_EQ(1, attr_parse(root(), tab, info, MSG_TYPE_LAST + 1));
    ASSERT_NE(nullptr, tab[MSG_TYPE_INT32]);
    EXPECT_EQ(nullptr, tab[MSG_TYPE_STRING]);
    EXPECT_EQ(nullptr, tab[MSG_TYPE_BINARY]);
    EXPECT_EQ(3, attr_parse(root(), tab, nullptr, MSG_TYPE_LAST + 1));
}

TEST_F(msg_fixture, msg_cross_check_with_python)
{
    const test_files::temp_dir dir("zvmsg_");
    ASSERT_FALSE(dir.path().empty());
    std::string d = dir.path(), tool = std::string(ZV_PYTHON3) + " " + ZV_SUPPORT_DIR + "/zvmsg.py ";

    // built here, decoded there
    ASSERT_EQ(0, msgbuf_init(&b, MSG_TYPE_TABLE));
    ASSERT_EQ(0, msg_add_u32(&b, "fd", 3));
    ASSERT_EQ(0, msg_add_u64(&b, "off", 0x123456789abcull));
    ASSERT_EQ(0, msg_add_string(&b, "path", "/a b"));
    ASSERT_EQ(0, msg_add_field(&b, MSG_TYPE_BINARY, "data", "\x01\x02\x03\x04\x05", 5));
    uintptr_t c = msg_open_nested(&b, "list", true);
    // A null name is encoded like an empty one: the decoder shows both list items with the name
    // "".
    ASSERT_EQ(0, msg_add_u8(&b, nullptr, 1));
    ASSERT_EQ(0, msg_add_u16(&b, nullptr, 2));
    msg_close_nested(&b, c);
    std::string f = d + "/m.bin";
    ASSERT_TRUE(test_files::write_file(f, b.data, size_t(attr_pad_len(root()))));
    std::string out = cmd_output(tool + "decode " + f);
    EXPECT_EQ("{\"root\": 2, \"fields\": [[\"fd\", 6, 3], [\"off\", 5, 20015998343868], [\"path\", 4, \"/a b\"], "
              "[\"data\", 3, \"0102030405\"], [\"list\", 1, [[\"\", 8, 1], [\"\", 7, 2]]]]}\n",
              out);

    // built there, parsed here
    std::string j = d + "/m.json", o = d + "/o.bin";
    // The position 8589934593 is 2^33 + 1, so both 32-bit halves are non-zero and a lost or
    // swapped half would show. The five-byte blob checks that padding is not counted as data.
    ASSERT_TRUE(test_files::write_file(j, std::string("[[\"len\", 6, 4096], [\"name\", 4, \"file.img\"], "
                                                      "[\"pos\", 5, 8589934593], [\"blob\", 3, \"deadbeef01\"], "
                                                      "[\"t\", 2, [[\"k\", 7, 65535]]]]")));
    cmd_output(tool + "encode " + j + " " + o);
    const std::vector<uint8_t> v = test_files::read_bytes(o);
    ASSERT_GE(v.size(), 4u);
    const msg_attr *r = reinterpret_cast<const msg_attr *>(v.data());
    // The header may be read only after the size check above. The file must then be exactly one
    // padded root, with no bytes behind it.
    ASSERT_EQ(int(v.size()), attr_pad_len(r));
    msg_policy pol[] = {{"len", MSG_TYPE_INT32}, {"name", MSG_TYPE_STRING}, {"pos", MSG_TYPE_INT64},
                        {"blob", MSG_TYPE_BINARY}, {"t", MSG_TYPE_TABLE}};
    const msg_attr *tab[5];
    ASSERT_EQ(0, msg_parse_all(pol, 5, tab, msg_data(r), msg_data_len(r)));
    EXPECT_EQ(4096u, msg_get_u32(tab[0]));
    EXPECT_STREQ("file.img", msg_get_string(tab[1]));
    EXPECT_EQ(8589934593ull, msg_get_u64(tab[2]));
    EXPECT_EQ("deadbeef01", hex(msg_data(tab[3]), size_t(msg_data_len(tab[3]))));
    // The nested table passes because its one item is an int16, unlike the mixed array in the
    // growth test.
    EXPECT_TRUE(msg_check_list(tab[4], MSG_TYPE_INT16));
    msg_policy sub[] = {{"k", MSG_TYPE_INT16}};
    const msg_attr *st[1];
    ASSERT_EQ(0, msg_parse_all(sub, 1, st, msg_data(tab[4]), msg_data_len(tab[4])));
    EXPECT_EQ(65535, msg_get_u16(st[0]));
}
