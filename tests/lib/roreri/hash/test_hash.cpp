// Checksums, table hashes, RC4 and the random sources against python3's zlib,
// reference implementations of the published algorithms, xxhsum and openssl
// (gen_hash_cases.py), and against bitwise CRC references written here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "roreri/hash/crc.h"
#include "roreri/hash/hash_tab.h"
#include "roreri/hash/rand.h"
#include "roreri/hash/rc4.h"
#include "support/log_capture.h"

namespace {

// One input as hex text, decoded by unhex, with its expected results. The CRC test reads crc32 and
// the table hash test reads the other five.
struct hash_case {
    const char *hex;
    uint32_t crc32;
    uint32_t oaat;
    uint32_t murmur2;
    uint64_t siphash;
    uint64_t murmur3;
    uint64_t xxh64;
};

// The offset is the keystream position at which the bytes in stream begin, not a position inside
// the stream text.
struct rc4_case {
    const char *key;
    int offset;
    const char *stream;
};

#include "hash_cases.inc"

// Reads two digits at a time and stops at the terminator. A lone last digit is dropped, so "abc"
// gives the single byte ab, and an empty text gives an empty vector.
std::vector<uint8_t> unhex(const char *h) {
    std::vector<uint8_t> v;
    for (size_t i = 0; h[i] && h[i + 1]; i += 2) v.push_back((uint8_t)std::stoi(std::string(h + i, 2), nullptr, 16));
    return v;
}

// Bitwise references of the CRCs as the catalogue describes them.
uint8_t ref_crc8(const std::vector<uint8_t> &d) {
    uint8_t r = 0;
    for (uint8_t b : d) {
        r ^= b;
        // The top bit decides whether the polynomial is applied after the shift. Byte 0x01 moves
        // up to 0x80 in seven steps, and the eighth shifts it out and leaves 0x07.
        for (int k = 0; k < 8; k++) r = (r & 0x80) ? (uint8_t)((r << 1) ^ 0x07) : (uint8_t)(r << 1);
    }
    return r;
}

// CRC-16/UMTS (0x8005, no reflection, start 0, no xor) with its two bytes
// exchanged.
uint16_t ref_crc16(const std::vector<uint8_t> &d) {
    uint16_t r = 0;
    for (uint8_t b : d) {
        // The byte enters at the high end because this CRC shifts left. Byte 0x01 becomes 0x0100,
        // reaches 0x8000 after seven steps and turns into 0x8005 on the eighth.
        r ^= (uint16_t)(b << 8);
        for (int k = 0; k < 8; k++) r = (r & 0x8000) ? (uint16_t)((r << 1) ^ 0x8005) : (uint16_t)(r << 1);
    }
    // The exchange turns the 0x8005 of byte 0x01 into 0x0580, the value that
    // Crc16TableAndLengthZero expects at index 1.
    return (uint16_t)((r >> 8) | (r << 8));
}

// CRC-64/REDIS: reflected Jones polynomial, no inversion.
uint64_t ref_crc64(const std::vector<uint8_t> &d) {
    uint64_t r = 0;
    for (uint8_t b : d) {
        r ^= b;
        // In the reflected form the lowest bit is tested and the register moves right, which is
        // why the byte was put into the low end without a shift.
        for (int k = 0; k < 8; k++) r = (r & 1) ? (r >> 1) ^ 0x95AC9329AC4BC9B5ull : r >> 1;
    }
    return r;
}

TEST(Crc, CheckValuesForEverySplit) {
    const char *s = "123456789";
    // The 55 pairs with a <= b cut the text into three pieces. Pieces are empty when a is 0, a
    // equals b or b is 9, so zero-length calls inside a chain are covered too.
    for (size_t a = 0; a <= 9; a++) {
        for (size_t b = a; b <= 9; b++) {
            SCOPED_TRACE(testing::Message() << "split " << a << "," << b);
            // Each result is the start value of the next call, innermost first, so the pieces must
            // be chained in text order to equal one pass over the nine bytes.
            uint8_t c8 = hash_crc8(s + b, 9 - b, hash_crc8(s + a, b - a, hash_crc8(s, a, 0)));
            uint16_t c16 = hash_crc16(s + b, 9 - b, hash_crc16(s + a, b - a, hash_crc16(s, a, 0)));
            uint32_t c32 = hash_crc32(s + b, 9 - b, hash_crc32(s + a, b - a, hash_crc32(s, a, 0)));
            uint64_t c64 = hash_crc64(s + b, 9 - b, hash_crc64(s + a, b - a, hash_crc64(s, a, 0)));
            EXPECT_EQ(c8, 0xf4);
            EXPECT_EQ(c16, 0xe8fe);
            EXPECT_EQ(c32, 0xcbf43926u);
            EXPECT_EQ(c64, 0xe9c6d914c4b8d9caull);
        }
    }
}

TEST(Crc, AgreeWithReferences) {
    for (const auto &c : hash_cases) {
        auto d = unhex(c.hex);
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(hash_crc32(d.data(), d.size(), 0), c.crc32);
        EXPECT_EQ(hash_crc8(d.data(), d.size(), 0), ref_crc8(d));
        EXPECT_EQ(hash_crc16(d.data(), d.size(), 0), ref_crc16(d));
        EXPECT_EQ(hash_crc64(d.data(), d.size(), 0), ref_crc64(d));
        // The text has no leading zeros, so it can be shorter than eight digits; a CRC of 0 is
        // just "0".
        char want[16];
        snprintf(want, sizeof(want), "%x", c.crc32);
        EXPECT_STREQ(hash_crc32_str(d.data(), d.size()), want);
    }
}

TEST(Crc, Crc16TableAndLengthZero) {
    // With start 0, the CRC of the single byte i is entry i of a byte-wise lookup table, so these
    // values pin the table's first five entries.
    const uint16_t want[] = {0x0000, 0x0580, 0x0F80, 0x0A00, 0x1B80};
    for (uint8_t i = 0; i < 5; i++) EXPECT_EQ(hash_crc16(&i, 1, 0), want[i]) << int(i);
    uint8_t x = 0;
    // Zero bytes must hand back the start value unchanged, otherwise a chained CRC would be lost
    // at an empty piece.
    EXPECT_EQ(hash_crc32(&x, 0, 0x12345678u), 0x12345678u);
    EXPECT_EQ(hash_crc64(&x, 0, 77), 77u);
    EXPECT_EQ(hash_crc8(&x, 0, 0x33), 0x33);
}

TEST(Crc, Crc8NullDataIsCheckedAssertion) {
    log_capture cap;
    // The failed check logs and returns 0 rather than the start value 0x10, and the process goes
    // on.
    EXPECT_EQ(hash_crc8(nullptr, 4, 0x10), 0);
    auto lines = cap.take();
    // One line is the failed expression and the other comes from the stack dump.
    ASSERT_EQ(lines.size(), 2u) << log_capture::join(lines);
    EXPECT_EQ(lines[0].text, "expr[data]: chk_assert failed\n");
    EXPECT_EQ(lines[0].level, 3);
    EXPECT_EQ(lines[1].func, "pl_dump_stack");
}

TEST(Crc, File) {
    // mkstemp fills in the X characters and creates the file. Only the name is needed afterwards,
    // so the descriptor is closed at once.
    char path[] = "/tmp/zv_crc_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::mt19937 rng(7);
    // Around the 2 MiB read size and across several full reads.
    for (size_t n : {size_t(0), size_t(1), size_t(2097151), size_t(2097152), size_t(2097153), size_t(5000000)}) {
        std::vector<uint8_t> d(n);
        for (auto &b : d) b = (uint8_t)rng();
        FILE *f = fopen(path, "wb");
        ASSERT_TRUE(f);
        if (n) {
            ASSERT_EQ(fwrite(d.data(), 1, n, f), n);
        }
        fclose(f);
        // The preset 1 must neither survive nor act as a start value: the empty file has to give
        // 0, and the others the CRC begun at 0.
        uint32_t crc = 1;
        EXPECT_EQ(hash_crc32_file(path, &crc), 0);
        EXPECT_EQ(crc, hash_crc32(d.data(), n, 0)) << n;
    }
    unlink(path);
    // The file was just removed, so opening it must fail.
    uint32_t crc = 5;
    EXPECT_EQ(hash_crc32_file(path, &crc), -1);
    // A directory opens but cannot be read.
    EXPECT_EQ(hash_crc32_file("/", &crc), -1);
}

TEST(TableHash, AgreeWithVectors) {
    for (const auto &c : hash_cases) {
        auto d = unhex(c.hex);
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(hash_one_at_a_time(d.data(), d.size()), c.oaat);
        EXPECT_EQ(hash_murmur2(d.data(), d.size()), c.murmur2);
        EXPECT_EQ(hash_siphash24(d.data(), d.size()), c.siphash);
        EXPECT_EQ(hash_murmur3_128(d.data(), d.size()), c.murmur3);
        EXPECT_EQ(hash_xxh64(d.data(), d.size()), c.xxh64);
    }
}

TEST(TableHash, NullAndAddressIndependence) {
    EXPECT_EQ(hash_murmur2(nullptr, 5), 0u);
    EXPECT_EQ(hash_one_at_a_time(nullptr, 5), 0u);
    EXPECT_EQ(hash_murmur2("abc", 0), 0u);
    // The same bytes at every alignment give the same hash.
    const char msg[] = "dictionary key 0123456789";
    // The buffer starts on a multiple of 8, so off is the exact misalignment. The text has 25
    // bytes, so even offset 7 ends at byte 32 of 64.
    alignas(8) char buf[64];
    uint32_t want = hash_murmur2(msg, sizeof(msg) - 1);
    for (int off = 0; off < 8; off++) {
        memcpy(buf + off, msg, sizeof(msg) - 1);
        EXPECT_EQ(hash_murmur2(buf + off, sizeof(msg) - 1), want) << off;
        EXPECT_EQ(hash_murmur3_128(buf + off, sizeof(msg) - 1), hash_murmur3_128(msg, sizeof(msg) - 1));
        EXPECT_EQ(hash_siphash24(buf + off, sizeof(msg) - 1), hash_siphash24(msg, sizeof(msg) - 1));
    }
}

TEST(Rc4, Rfc6229Streams) {
    for (const auto &c : rc4_cases) {
        auto key = unhex(c.key);
        auto want = unhex(c.stream);
        // RC4 combines its keystream with the input by XOR, so encrypting zeros exposes the
        // keystream itself. The bytes before the offset must be generated as well, because the
        // cipher cannot skip ahead.
        std::vector<uint8_t> zero(c.offset + 16, 0), out(c.offset + 16);
        pl_rc4_ctx ctx;
        pl_rc4_set_key(&ctx, key.data(), key.size());
        pl_rc4_crypt(&ctx, zero.data(), out.data(), out.size());
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + c.offset, out.end()), want) << c.key << " @" << c.offset;
    }
}

TEST(Rc4, SplitCallsAndInPlaceRoundTrip) {
    const struct {
        const char *key, *plain, *cipher;
    } t[] = {
        {"Key", "Plaintext", "bbf316e8d940af0ad3"},
        {"Wiki", "pedia", "1021bf0420"},
        {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
    };
    for (const auto &c : t) {
        size_t n = strlen(c.plain);
        // The context has to carry its position from the first call to the second. Cuts 0 and n
        // make one of the two calls empty, which must not disturb the stream.
        for (size_t cut = 0; cut <= n; cut++) {
            std::vector<uint8_t> buf(c.plain, c.plain + n);
            pl_rc4_ctx ctx;
            pl_rc4_set_key(&ctx, c.key, strlen(c.key));
            pl_rc4_crypt(&ctx, buf.data(), buf.data(), cut);
            pl_rc4_crypt(&ctx, buf.data() + cut, buf.data() + cut, n - cut);
            EXPECT_EQ(buf, unhex(c.cipher)) << c.key << " cut " << cut;
            // Setting the key again restarts the keystream; a second pass from the old position
            // would not undo the first.
            pl_rc4_set_key(&ctx, c.key, strlen(c.key));
            pl_rc4_crypt(&ctx, buf.data(), buf.data(), n);
            EXPECT_EQ(std::string(buf.begin(), buf.end()), c.plain);
        }
    }
}

TEST(Rand, FastGeneratorSequence) {
    // Before any seeding the state is 0x811c9dc5; run where nothing drew yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style starts the test program anew for the child, so draws made by other
    // tests in this process cannot have moved the state.
    EXPECT_EXIT(
        {
            bool ok = true;
            for (uint32_t w : xorshift_unseeded) ok = ok && pl_rand_next() == w;
            exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    pl_rand_seed(12345);
    for (uint32_t w : xorshift_12345) EXPECT_EQ(pl_rand_next(), w);
    // The loop above has used up the start of the sequence, so the seed is set again before the
    // first value is compared.
    pl_rand_seed(12345);
    EXPECT_EQ(pl_rand_next_proc(), xorshift_12345[0]);
}

TEST(Rand, Rand31Sequence) {
    pl_rand31_seed(42);
    for (uint32_t w : rand31_42) EXPECT_EQ(pl_rand31_next(), w);
}

TEST(Rand, StringsAndRanges) {
    const std::string alnum = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    char buf[64];
    memset(buf, 'x', sizeof(buf));
    // The size counts the terminator. Sizes 0 and 1 leave the x in place, while size 2 writes one
    // character and a null and must not touch buf[2].
    pl_rand_str(buf, 0);
    pl_rand_str(buf, 1);
    EXPECT_EQ(buf[0], 'x');
    pl_rand_str(buf, 2);
    EXPECT_NE(alnum.find(buf[0]), std::string::npos);
    EXPECT_EQ(buf[1], 0);
    EXPECT_EQ(buf[2], 'x');
    std::set<char> seen;
    // Fifty texts of 63 characters make 3150 draws from 62 characters. Without the digits at most
    // 52 different ones could appear, so more than 55 needs each group.
    for (int i = 0; i < 50; i++) {
        pl_rand_str(buf, sizeof(buf));
        EXPECT_EQ(strlen(buf), sizeof(buf) - 1);
        EXPECT_EQ(strspn(buf, alnum.c_str()), sizeof(buf) - 1);
        seen.insert(buf, buf + strlen(buf));
        pl_rand_hex_str(buf, 17);
        EXPECT_EQ(strspn(buf, "0123456789abcdef"), 16u);
        EXPECT_EQ(buf[16], 0);
    }
    EXPECT_GT(seen.size(), 55u);  // all three groups of the alphabet are drawn
    // The upper bound is exclusive, so the range 0 to 1 can only give 0.
    for (auto r : {std::pair<uint32_t, uint32_t>{0, 1}, {5, 9}, {1000, 70000}, {0, 0x7fffffff}}) {
        for (int i = 0; i < 200; i++) {
            uint32_t v = pl_rand_range(r.first, r.second);
            EXPECT_GE(v, r.first);
            EXPECT_LT(v, r.second);
        }
    }
}

}  // namespace
