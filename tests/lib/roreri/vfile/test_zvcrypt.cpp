// The cipher hook: a toy position-keyed cipher through files and a counting
// driver with short writes.  The callbacks are process-wide and cannot be
// taken back, so every test that registers them runs in a child.
#include <gtest/gtest.h>

#include <string>

#include "vfile_test_util.h"
#include "../../../support/hard_stop.h"
#include "roreri/vfile/zvcrypt.h"

using vftest::temp_dir;

namespace {

// Each byte is XORed with a value of the key and its stream position, so a
// byte enciphered twice or at the wrong place shows.
struct toy {
    uint8_t key;
};
struct toy_log {
    std::string alg, key;
    int opens = 0, closes = 0, encs = 0, decs = 0;
};
toy_log &tl() {
    static toy_log l;
    return l;
}

uint8_t ks(uint8_t key, int64_t pos) { return (uint8_t)(key + pos * 131 + (pos >> 8)); }

std::string enc(const std::string &plain, uint8_t key, int64_t pos) {
    std::string s = plain;
    for (size_t i = 0; i < s.size(); ++i) s[i] = (char)(s[i] ^ ks(key, pos + (int64_t)i));
    return s;
}

uintptr_t toy_open(const char *alg, const char *key) {
    tl().alg = alg;
    tl().key = key;
    if (strcmp(key, "bad") == 0) return 0;
    ++tl().opens;
    return reinterpret_cast<uintptr_t>(new toy{(uint8_t)key[0]});
}
void toy_close(uintptr_t c) {
    ++tl().closes;
    delete reinterpret_cast<toy *>(c);
}
void toy_apply(uintptr_t c, int encrypt, void *data, uint32_t len, int64_t pos) {
    ++(encrypt ? tl().encs : tl().decs);
    auto *d = static_cast<uint8_t *>(data);
    for (uint32_t i = 0; i < len; ++i) d[i] ^= ks(reinterpret_cast<toy *>(c)->key, pos + i);
}

void install() { zvfile_set_crypt_func(toy_open, toy_close, toy_apply); }

std::string pattern(size_t n) { return ostest::pattern(n, 3); }

}  // namespace

TEST(ZvCrypt, NothingWithoutCallbacks) {
    vftest::start();
    vftest::counting c;
    zvfile_ctx *f = vftest::over(&c, "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(zvfile_crypt_open(f, "toy", "K"), -1);
    EXPECT_EQ(f->cipher, 0u);
    zvclose(f);
}

// Enciphered on the way out (buffered and direct pieces alike), deciphered
// on the way in, at every position; the caller's data stays plain.
TEST(ZvCrypt, FileRoundTrip) {
    vftest::start();
    temp_dir t;
    std::string p = t / "c";
    IN_CHILD({
        install();
        const std::string data = pattern(300010);
        std::string mine = data;
        zvfile_ctx *w = zvopen((p + "?alg=toy&key=K1").c_str(), "wb");
        ASSERT_NE(w, nullptr);
        EXPECT_NE(w->cipher, 0u);
        EXPECT_EQ(tl().alg, "toy");
        EXPECT_EQ(tl().key, "K1");
        EXPECT_EQ(zvwrite(mine.data(), 1, 10, w), 10u);
        EXPECT_EQ(zvwrite(mine.data() + 10, 1, 300000, w), 300000u);  // more than the free room
        EXPECT_TRUE(mine == data);
        EXPECT_EQ(zvclose(w), 0);
        EXPECT_EQ(tl().closes, 1);
        std::string on_disk = ostest::read_file(p);
        ASSERT_EQ(on_disk.size(), data.size());
        EXPECT_TRUE(on_disk == enc(data, 'K', 0));

        zvfile_ctx *r = zvopen((p + "?key=K1").c_str(), "rb");
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(tl().alg, "");
        EXPECT_TRUE(vftest::drain(r, 4099) == data);
        for (int64_t at : {(int64_t)1, (int64_t)262143, (int64_t)262144, (int64_t)300000}) {
            EXPECT_EQ(zvseek(r, at, 0), 0);
            EXPECT_TRUE(vftest::drain(r, 1000) == data.substr((size_t)at)) << at;
        }
        EXPECT_EQ(zvclose(r), 0);
        EXPECT_EQ(tl().closes, 2);

        // Another key reads other bytes; no key reads the stored bytes.
        zvfile_ctx *o = zvopen((p + "?key=Z").c_str(), "rb");
        ASSERT_NE(o, nullptr);
        EXPECT_FALSE(vftest::drain(o, 4096) == data);
        zvclose(o);
        zvfile_ctx *n = zvopen(p.c_str(), "rb");
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->cipher, 0u);
        EXPECT_TRUE(vftest::drain(n, 4096) == on_disk);
        zvclose(n);
        EXPECT_EQ(tl().closes, 3);
    });
}

// Text lines of an enciphered file, and an append stream whose position is
// the end of the file.
TEST(ZvCrypt, LinesAndAppend) {
    vftest::start();
    temp_dir t;
    std::string p = t / "lines";
    IN_CHILD({
        install();
        ASSERT_TRUE(ostest::write_file(p, enc("one\r\ntwo\n", 'L', 0)));
        zvfile_ctx *a = zvopen((p + "?key=L").c_str(), "a");
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(zvputs("three", a), '\n');
        EXPECT_EQ(zvtell(a), 15);
        EXPECT_EQ(zvclose(a), 0);
        EXPECT_TRUE(ostest::read_file(p) == enc("one\r\ntwo\nthree\n", 'L', 0));
        zvfile_ctx *r = zvopen((p + "?key=L").c_str(), "r");
        ASSERT_NE(r, nullptr);
        char line[32];
        for (const char *want : {"one\n", "two\n", "three\n"}) {
            ASSERT_NE(zvgets(line, sizeof(line), r), nullptr);
            EXPECT_STREQ(line, want);
        }
        EXPECT_EQ(zvgets(line, sizeof(line), r), nullptr);
        zvclose(r);
    });
}

// A driver that takes fewer bytes than it is given: the rest is enciphered
// at its own position on the next call, never twice.
TEST(ZvCrypt, ShortWrites) {
    vftest::start();
    IN_CHILD({
        install();
        struct Case {
            std::vector<int64_t> script;
            size_t first, second;  // a buffered write, then one larger than the free room
        } cases[] = {
            {{5, 3, 7}, 40, 0},
            {{1, 1, 1, 1}, 4, 0},
            {{4, 100000, 7}, 10, 300000},
            {{200000}, 100, 262144},
        };
        for (const auto &k : cases) {
            vftest::counting c;
            c.script = k.script;
            zvfile_ctx *f = vftest::over(&c, "wb");
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(zvfile_crypt_open(f, "toy", "S"), 0);
            const std::string data = pattern(k.first + k.second);
            std::string mine = data;
            EXPECT_EQ(zvwrite(mine.data(), 1, (uint32_t)k.first, f), k.first);
            if (k.second) {
                EXPECT_EQ(zvwrite(mine.data() + k.first, 1, (uint32_t)k.second, f), k.second);
            }
            EXPECT_EQ(zvflush(f), 0);
            EXPECT_EQ(zverror(f), 0);
            EXPECT_TRUE(mine == data);
            EXPECT_EQ(c.data.size(), data.size());
            EXPECT_TRUE(c.data == enc(data, 'S', 0)) << k.first << "+" << k.second;
            // And back through the same driver.
            EXPECT_EQ(zvseek(f, 0, 0), 0);
            f->flags &= ~ZVFILE_F_NOREAD;
            EXPECT_TRUE(vftest::drain(f, 777) == data);
            zvclose(f);
        }
    });
}

// A refused key closes what was opened and gives NULL; so does a driver
// without a position when a cipher needs one.
TEST(ZvCrypt, RefusedKeysAndNoPosition) {
    vftest::start();
    temp_dir t;
    std::string p = t / "r";
    ostest::write_file(p, "plain");
    IN_CHILD({
        install();
        EXPECT_EQ(zvopen((p + "?key=bad").c_str(), "r"), nullptr);
        EXPECT_EQ(tl().opens, 0);
        zvfile_ctx *k = zvopen((p + "?alg=toy").c_str(), "r");  // an algorithm without a key: no cipher
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(k->cipher, 0u);
        EXPECT_EQ(vftest::drain(k), "plain");
        zvclose(k);

        vftest::counting c;
        zvfile_drv d = *vftest::counting::drv();
        d.seek = nullptr;
        zvfile_ctx *f = vftest::over(&c, "w+b", &d);
        ASSERT_EQ(zvfile_crypt_open(f, "", "N"), 0);
        EXPECT_EQ(zvwrite("abc", 1, 3, f), 3u);
        EXPECT_EQ(zvflush(f), -1);  // nothing goes out unenciphered
        EXPECT_TRUE(c.data.empty());
        EXPECT_EQ(zverror(f), 1);
        c.data = "xyz";
        char b[4] = {};
        EXPECT_EQ(zvread(b, 1, 3, f), 0u);
        zvclose(f);
        EXPECT_EQ(tl().closes, 1);
    });
}

// Reopening keeps the stream's cipher; a key of the new path is opened and
// closed again with the record it came with.
TEST(ZvCrypt, ReopenKeepsTheCipher) {
    vftest::start();
    temp_dir t;
    std::string one = t / "one", two = t / "two";
    IN_CHILD({
        install();
        zvfile_ctx *f = zvopen((one + "?key=A").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        uintptr_t cipher = f->cipher;
        EXPECT_EQ(zvwrite("first", 1, 5, f), 5u);
        ASSERT_EQ(zvreopen((two + "?key=B").c_str(), "wb", f), f);
        EXPECT_EQ(f->cipher, cipher);
        EXPECT_EQ(tl().opens, 2);
        EXPECT_EQ(tl().closes, 1);
        EXPECT_EQ(zvwrite("second", 1, 6, f), 6u);
        EXPECT_EQ(zvclose(f), 0);
        EXPECT_EQ(tl().closes, 2);
        EXPECT_TRUE(ostest::read_file(one) == enc("first", 'A', 0));
        EXPECT_TRUE(ostest::read_file(two) == enc("second", 'A', 0));
    });
}

TEST(ZvCrypt, CallbackChecksStopTheProcess) {
    vftest::start();
    EXPECT_HARD_STOP(zvfile_set_crypt_func(nullptr, toy_close, toy_apply), "_o!=NULL");
    EXPECT_HARD_STOP(zvfile_set_crypt_func(toy_open, nullptr, toy_apply), "_c!=NULL");
    EXPECT_HARD_STOP(zvfile_set_crypt_func(toy_open, toy_close, nullptr), "_d!=NULL");
}
