// The sector cipher against an independent XTS oracle (tweaks computed in
// python, AES blocks by the openssl command; python3-cryptography's XTS
// decryptor as a second oracle), on the table path and on the AES-NI path.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "libcrypt/aes.h"
#include "libcrypt/crypt_bs2.h"
#include "roreri/os/os_sysinfo.h"
#include "roreri/string/str_vector.h"
#include "support/test_files.h"
#include "roreri/tframe/thread_pool.h"
#include "support/test_files.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 g(seed);
    bytes b(n);
    for (auto &c : b)
        c = static_cast<uint8_t>(g());
    return b;
}

const bytes &key_a()
{
    static const bytes k = [] {
        bytes b(32);
        const char *text = "0123456789abcdefghijklmnopqrstuv";
        memcpy(b.data(), text, 32);
        return b;
    }();
    return k;
}

std::string tmp_dir()
{
    static const std::string *dir = new std::string(test_files::temp_dir::make_for_process("zv_crypt_"));
    return *dir;
}

// Runs the oracle script as a child; results are cached, both paths share them.
bytes oracle(const char *mode, const bytes &key, const bytes &data, uint64_t unit)
{
    static std::map<std::tuple<std::string, bytes, bytes, uint64_t>, bytes> cache;
    auto k = std::make_tuple(std::string(mode), key, data, unit);
    auto it = cache.find(k);
    if (it != cache.end())
        return it->second;
    const std::string dir = tmp_dir();
    test_files::write_file(dir + "/key", key);
    test_files::write_file(dir + "/in", data);
    unlink((dir + "/out").c_str());
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string script = std::string(ZV_SUPPORT_DIR) + "/xts_oracle.py";
        const std::string u = std::to_string(unit);
        execl(ZV_PYTHON3, ZV_PYTHON3, script.c_str(), mode, (dir + "/key").c_str(), (dir + "/in").c_str(),
              (dir + "/out").c_str(), u.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "oracle " << mode << " failed";
    bytes out = test_files::read_bytes(dir + "/out");
    for (const char *f : {"/key", "/in", "/out"})
        unlink((dir + f).c_str());
    cache.emplace(std::move(k), out);
    return out;
}

struct Handle {
    cipher_bs_ctx *ctx;
    explicit Handle(const bytes &key = key_a())
    {
        ctx = cipher_bs_open("aes");
        EXPECT_NE(ctx, nullptr);
        if (ctx != nullptr) {
            EXPECT_EQ(cipher_setkey(ctx, key.data()), 0);
        }
    }
    ~Handle() { cipher_bs_close(ctx); }
    bytes enc(uint64_t off, bytes b) const
    {
        cipher_bs_encrypt(ctx, off, b.data(), static_cast<uint32_t>(b.size()));
        return b;
    }
    bytes dec(uint64_t off, bytes b) const
    {
        cipher_bs_decrypt(ctx, off, b.data(), static_cast<uint32_t>(b.size()));
        return b;
    }
    // In calls of 64 KiB at the matching offsets: all in the caller's thread.
    bytes enc_inline(uint64_t off, bytes b) const
    {
        for (size_t i = 0; i < b.size(); i += 65536) {
            const size_t n = std::min<size_t>(65536, b.size() - i);
            cipher_bs_encrypt(ctx, off + i, b.data() + i, static_cast<uint32_t>(n));
        }
        return b;
    }
};

// The highest instruction level; setting it restores the processor's own.
constexpr int kTopLevel = 3;

// Parameter: 0 = table path, 1 = AES-NI path, 2 = AES-NI with the 256-bit
// VAES forms, 3 = the 512-bit VAES forms.
class CipherPath : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        aes_ni_set(GetParam());
        if (aes_ni_enabled() != GetParam())
            GTEST_SKIP() << "this CPU lacks the instructions of level " << GetParam() << ": path not tested";
    }
    void TearDown() override { aes_ni_set(kTopLevel); }
};

TEST_P(CipherPath, HandleUsesTheChosenPath)
{
    Handle h;
    EXPECT_EQ(cipher_bs_uses_ni(h.ctx), GetParam());
}

// Units 0, 1, 2047, 2048 and 2^32+5 (tweak bytes 4 to 7 in use): the
// oracle's bytes, a round trip, the second oracle decrypting, and other bytes
// one unit lower.
TEST_P(CipherPath, MatchesOracleAtUnits)
{
    Handle h;
    const bytes plain = random_bytes(2048, 7);
    for (uint64_t unit : {uint64_t{0}, uint64_t{1}, uint64_t{2047}, uint64_t{2048}, (uint64_t{1} << 32) + 5}) {
        SCOPED_TRACE(unit);
        const bytes c = h.enc(unit * 512, plain);
        EXPECT_NE(c, plain);
        EXPECT_EQ(c, oracle("enc", key_a(), plain, unit));
        EXPECT_EQ(h.dec(unit * 512, c), plain);
        EXPECT_EQ(oracle("cdec", key_a(), c, unit), plain);
        if (unit > 0) {
            EXPECT_NE(h.dec(unit * 512 - 512, c), plain);
        }
    }
}

TEST_P(CipherPath, OneCallEqualsPerUnitCalls)
{
    Handle h;
    const bytes plain = random_bytes(16 * 512, 8);
    const bytes whole = h.enc(3 * 512, plain);
    bytes parts = plain;
    for (size_t i = 0; i < parts.size(); i += 512)
        cipher_bs_encrypt(h.ctx, 3 * 512 + i, parts.data() + i, 512);
    EXPECT_EQ(whole, parts);
}

// Pooled buffers (1 MiB, and 1 MiB + 1000 bytes whose tail lands in the
// last piece) give the bytes of 64 KiB calls in the caller's thread at the
// matching offsets, for piece counts standing for processor counts that do
// not divide the 2048 units evenly.
TEST_P(CipherPath, PooledEqualsInlineAndOracle)
{
    const uint64_t off = 5 * 512;
    Handle h;
    for (size_t len : {size_t{1} << 20, (size_t{1} << 20) + 1000}) {
        SCOPED_TRACE(len);
        const bytes plain = random_bytes(len, 9);
        const bytes inl = h.enc_inline(off, plain);
        EXPECT_EQ(inl, oracle("enc", key_a(), plain, 5));
        for (int pieces : {1, 3, 7, 0}) {
            SCOPED_TRACE(pieces);
            ASSERT_EQ(cipher_bs_set_pieces(h.ctx, pieces), 0);
            const bytes c = h.enc(off, plain);
            EXPECT_EQ(c, inl);
            EXPECT_EQ(h.dec(off, c), plain);
        }
    }
}

// Counts the pieces handed to the pool.
int g_submitted = 0;

int submit_counted(thread_pool *pool, void (*fn)(void *), void *arg)
{
    g_submitted++;
    return thead_ctx_create(pool, fn, arg);
}

// Up to 64 KiB the caller's thread does the work; above, every call hands
// one piece per processor to the pool and the pieces together give the
// bytes of the caller's thread.  The processors are those the opening
// thread may run on: pinned to one, the caller does every call itself.
TEST_P(CipherPath, OnePiecePerProcessorAbove64KiB)
{
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    int first = 0;
    while (!CPU_ISSET(first, &all))
        first++;
    for (bool pinned : {false, true}) {
        SCOPED_TRACE(pinned ? "pinned to one processor" : "every processor");
        if (pinned) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(first, &one);
            ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
        }
        const int ncpu = os_get_cpu_allowed();
        Handle h;
        ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
        cipher_bs_set_submit(h.ctx, submit_counted);
        struct Case {
            size_t len;
            int pieces;
        };
        const int per_cpu = ncpu > 1 ? ncpu : 0;
        const Case cases[] = {{65536, 0}, {65536 + 512, per_cpu}, {(size_t{4} << 20) + 3 * 512 + 1000, per_cpu}};
        for (const Case &c : cases) {
            SCOPED_TRACE(c.len);
            const bytes plain = random_bytes(c.len, 15);
            const bytes inl = h.enc_inline(512, plain);
            g_submitted = 0;
            const bytes enc = h.enc(512, plain);
            // pieces of no whole unit (more processors than units) are not handed over
            const int expect = c.pieces > 0 && c.len / static_cast<size_t>(ncpu) < 512 ? 1 : c.pieces;
            EXPECT_EQ(g_submitted, expect);
            EXPECT_EQ(enc, inl);
            EXPECT_EQ(h.dec(512, enc), plain);
        }
    }
}
// No ciphertext stealing: 1000 bytes change in their first 992, the last 8
// stay; an offset inside a unit counts as the unit's start.
TEST_P(CipherPath, TailAndUnalignedOffset)
{
    Handle h;
    const bytes plain = random_bytes(1000, 10);
    const bytes c = h.enc(0, plain);
    EXPECT_EQ(c, oracle("enc", key_a(), plain, 0));
    EXPECT_TRUE(std::equal(c.end() - 8, c.end(), plain.end() - 8));
    for (size_t i = 0; i < 992; i += 16)
        EXPECT_FALSE(std::equal(c.begin() + i, c.begin() + i + 16, plain.begin() + i)) << i;
    EXPECT_EQ(h.enc(100, plain), c);
    EXPECT_EQ(h.dec(100, c), plain);
    const bytes small = random_bytes(15, 11);
    EXPECT_EQ(h.enc(0, small), small);
}

// A pool that refuses every (or every other) piece: the caller's thread
// does those pieces and the bytes stay the same.
int refuse_all(thread_pool *, void (*)(void *), void *)
{
    return -1;
}

int refuse_every_other(thread_pool *pool, void (*fn)(void *), void *arg)
{
    static int n = 0;
    if (n++ % 2 == 0)
        return -1;
    return thead_ctx_create(pool, fn, arg);
}

TEST_P(CipherPath, RefusedPiecesStillProcessed)
{
    const bytes plain = random_bytes(1 << 20, 12);
    Handle ref;
    const bytes want = ref.enc(0, plain);
    for (cipher_bs_submit_fn fn : {refuse_all, refuse_every_other}) {
        Handle h;
        cipher_bs_set_submit(h.ctx, fn);
        ASSERT_EQ(cipher_bs_set_pieces(h.ctx, 5), 0);
        const bytes c = h.enc(0, plain);
        EXPECT_EQ(c, want);
        EXPECT_EQ(h.dec(0, c), plain);
    }
}

// A pool whose pieces start late: each task pauses before its piece.
// Every call returns only once its pieces are done, so calls of either
// direction that follow each other get their own bytes.
std::deque<std::pair<void (*)(void *), void *>> g_slow;

void slow_task(void *arg)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    const auto *t = static_cast<const std::pair<void (*)(void *), void *> *>(arg);
    t->first(t->second);
}

int submit_slow(thread_pool *pool, void (*fn)(void *), void *arg)
{
    g_slow.emplace_back(fn, arg);
    return thead_ctx_create(pool, slow_task, &g_slow.back());
}

TEST_P(CipherPath, SlowPiecesAreWaitedFor)
{
    Handle ref;
    Handle h;
    cipher_bs_set_submit(h.ctx, submit_slow);
    ASSERT_EQ(cipher_bs_set_pieces(h.ctx, 4), 0);
    const bool dirs[] = {true, true, false, false, true, false};
    for (size_t i = 0; i < std::size(dirs); i++) {
        SCOPED_TRACE(i);
        const bytes plain = random_bytes(300 * 1024 + i * 512 + 7, static_cast<uint32_t>(20 + i));
        const uint64_t off = uint64_t{i} * 4096;
        if (dirs[i])
            EXPECT_EQ(h.enc(off, plain), ref.enc(off, plain));
        else
            EXPECT_EQ(h.dec(off, plain), ref.dec(off, plain));
    }
    g_slow.clear();
}

// Setting a key again replaces the first one.
TEST_P(CipherPath, SetKeyReplaces)
{
    const bytes other = random_bytes(32, 13);
    Handle h;
    ASSERT_EQ(cipher_setkey(h.ctx, other.data()), 0);
    Handle fresh(other);
    const bytes plain = random_bytes(4096, 14);
    EXPECT_EQ(h.enc(0, plain), fresh.enc(0, plain));
}

std::string path_name(const ::testing::TestParamInfo<int> &i)
{
    static const char *const names[] = {"table", "aesni", "vaes", "vaes512"};
    return names[i.param];
}

INSTANTIATE_TEST_SUITE_P(Paths, CipherPath, ::testing::Values(0, 1, 2, 3), path_name);

// Odd lengths and offsets, pooled and inline: every instruction level gives
// the bytes of the table path.
TEST(CipherBs, AllPathsSameBytes)
{
    aes_ni_set(0);
    Handle table;
    for (int level : {1, 2, 3}) {
        SCOPED_TRACE(level);
        aes_ni_set(level);
        if (aes_ni_enabled() != level) {
            aes_ni_set(kTopLevel);
            GTEST_SKIP() << "this CPU lacks the instructions of level " << level << ": path not tested";
        }
        Handle ni;
        // whole units one to nine (the tweaks go four units at a time),
        // units ending in one to three blocks past a full vector, tails
        for (size_t len : {size_t{16}, size_t{500}, size_t{512}, size_t{512 + 40}, size_t{1024}, size_t{3 * 512 + 16 * 5},
                           size_t{4096 + 16 * 19 + 3}, size_t{9 * 512 + 16 * 31 + 15}, size_t{(1 << 20) + 1000}}) {
            const bytes plain = random_bytes(len, static_cast<uint32_t>(len));
            for (uint64_t off : {uint64_t{0}, uint64_t{7} * 512, (uint64_t{1} << 40) + 512}) {
                EXPECT_EQ(ni.enc(off, plain), table.enc(off, plain)) << len << " " << off;
                EXPECT_EQ(ni.dec(off, plain), table.dec(off, plain)) << len << " " << off;
            }
        }
    }
    aes_ni_set(kTopLevel);
}

TEST(CipherBs, OpenRefusesOtherNames)
{
    for (const char *name : {"AES", "aes256", "Aes", "des", "", "aes "})
        EXPECT_EQ(cipher_bs_open(name), nullptr) << name;
    EXPECT_EQ(cipher_bs_open(nullptr), nullptr);
    str_vector *v = cipher_bs_list();
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->count, 1);
    EXPECT_STREQ(v->items[0], "aes");
    str_vector_free(v);
}

// A standard XTS whose two key halves differ gives other bytes: the cipher
// uses the one key for data and tweak.
TEST(CipherBs, DifferentHalvesDiffer)
{
    bytes two = key_a();
    const bytes second = random_bytes(32, 16);
    two.insert(two.end(), second.begin(), second.end());
    const bytes plain = random_bytes(1024, 17);
    Handle h;
    EXPECT_NE(h.enc(0, plain), oracle("enc", two, plain, 0));
}

// FIPS-197 appendix C vectors for the three key sizes.
TEST(Aes, KnownAnswers)
{
    struct Case {
        int bits;
        const char *cipher;
    };
    const Case cases[] = {{128, "69c4e0d86a7b0430d8cdb78070b4c55a"},
                          {192, "dda97ca4864cdfe06eaf70a0ec0d7191"},
                          {256, "8ea2b7ca516745bfeafc49904b496089"}};
    uint8_t key[32];
    uint8_t plain[16];
    for (int i = 0; i < 32; i++)
        key[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 16; i++)
        plain[i] = static_cast<uint8_t>(i * 0x11);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bits);
        aes_key ek{};
        aes_key dk{};
        ASSERT_EQ(aes_key_enc(&ek, key, c.bits), 0);
        ASSERT_EQ(aes_key_dec(&dk, key, c.bits / 8), 0);
        EXPECT_EQ(ek.rounds, c.bits / 32 + 6);
        uint8_t out[16];
        ASSERT_EQ(aes_block_enc(&ek, plain, out), 0);
        char hex[33];
        for (int i = 0; i < 16; i++)
            snprintf(hex + 2 * i, 3, "%02x", out[i]);
        EXPECT_STREQ(hex, c.cipher);
        ASSERT_EQ(aes_block_dec(&dk, out, out), 0);
        EXPECT_EQ(memcmp(out, plain, 16), 0);
    }
    aes_key bad{};
    EXPECT_EQ(aes_key_enc(&bad, key, 20), 1);
    EXPECT_EQ(aes_key_dec(&bad, key, 512), 1);
    uint8_t out[16];
    EXPECT_EQ(aes_block_enc(&bad, plain, out), 1);
    EXPECT_EQ(aes_block_dec(&bad, plain, out), 1);
    EXPECT_EQ(aes_tables_init(), 0);
}

} // namespace
