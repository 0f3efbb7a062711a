// Frozen outputs of the digest engine and the byte counter: the state texts
// that resume reads after every step, the per-block lists and the results,
// for every scheduling mode, short reads, a stop and a resumed pass.  The
// transcripts are compared through their MD5 with the values this code gave
// before its threads were reworked: any change of a byte shows here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "roreri/hash/md5.h"
#include "roreri/tframe/file_bcount.h"
#include "roreri/tframe/file_hash.h"
#include "lib/roreri/tframe/mem_src.h"

namespace {


// Each snprintf writes two digits and a terminator that the next pair overwrites, so 33 bytes hold
// the 32 digits and the final terminator.
std::string md5_hex(const std::string &s) {
    uint8_t d[16];
    pl_md5(s.data(), s.size(), d);
    char out[33];
    for (int i = 0; i < 16; i++) snprintf(out + 2 * i, 3, "%02x", d[i]);
    return out;
}

// The standard fixes the output of mt19937, so a size and seed give the same bytes on every
// platform. The frozen values rest on this.
std::vector<uint8_t> data_of(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> d(n);
    // About one byte in five is forced to zero after a single draw; the others take a second draw.
    // Changing the number or order of draws shifts all later bytes and so every frozen value.
    for (auto &b : d) b = uint8_t(rng() % 5 == 0 ? 0 : rng());
    return d;
}

// The case tables fill these fields by position, so a field added or moved here must be added or
// moved in every row too.
struct hash_case {
    uint32_t flags;
    uint8_t parallel;
    uint32_t chunk;     // short reads
    uint32_t bs;
    uint32_t step;      // bytes per call
    uint64_t fail_at;   // read error
    uint64_t cut;       // stop after this many bytes and resume in a new context (0: none)
    const char *frozen; // MD5 of the transcript
};

// Runs the case and returns the transcript: every step's result, length,
// state text and block list, then every kind's result.
std::string hash_transcript(const hash_case &c, const std::vector<uint8_t> &data) {
    mem_src s;
    s.data = data;
    s.chunk = c.chunk;
    s.fail_at = c.fail_at;
    std::string t;
    std::vector<char> text(1 << 20);
    // EXPECT_NE is used because ASSERT_NE cannot return from a lambda that yields a value. A
    // failed open therefore goes on to return null, and both callers test for it before using the
    // context.
    auto open = [&](const char *resume) {
        file_hash_param p{};
        p.flags = c.flags;
        p.user = &s;
        p.pread = mem_pread;
        p.vperror = mem_perror;
        p.block_size = c.bs;
        p.parallel = c.parallel;
        p.resume = resume;
        p.read_ahead_size = 48 << 10;
        pl_err err{};
        file_hash_ctx *ctx = file_hash_open(&p, &err);
        EXPECT_NE(ctx, nullptr) << errp_str(&err);
        return ctx;
    };
    file_hash_ctx *ctx = open(nullptr);
    if (ctx == nullptr) return "open failed";
    // The extra step in the bound allows one call at the very end when the size is a multiple of
    // the step. Otherwise a short call ends the loop first: 304321 bytes in steps of 65536 take
    // five calls, the last of 42177 bytes.
    for (uint64_t off = 0; off < data.size() + c.step; off += c.step) {
        // Only an exact match triggers the stop, so cut has to be a multiple of step, as 131072 is
        // four steps of 32768. Any other value would run the case without a resume and without a
        // word about it.
        if (c.cut != 0 && off == c.cut) {
            file_hash_get_ctx(ctx, text.data(), text.size());
            // The state is copied out of the shared buffer and outlives the old context, which is
            // closed before the new one opens. The new context goes on at the same offset, with
            // nothing but this text carried over.
            std::string saved = text.data();
            file_hash_close(ctx);
            ctx = open(saved.c_str());
            if (ctx == nullptr) return "resume failed";
            t += "resumed\n";
        }
        int r = file_hash_cal(ctx, off, c.step);
        // The line is added before the error check, so a failed call leaves its return value and
        // the length it kept in the transcript, but no state or block list.
        t += "cal " + std::to_string(r) + " " + std::to_string(file_hash_last_len(ctx)) + "\n";
        if (r < 0) break;
        file_hash_get_ctx(ctx, text.data(), text.size());
        t += text.data();
        t += "\n";
        // Fetching the lists also resets them, so each step adds only the blocks of its own call.
        file_hash_get_blocks(ctx, text.data(), text.size());
        t += text.data();
        t += "\n";
        if (file_hash_last_len(ctx) < c.step) break;
    }
    // Results come after the last state text because fetching a whole digest uses it up. The loop
    // walks the single bits from 0x1 to 0x800 and ends when 0x1000 exceeds FILE_HASH_ALL.
    for (uint32_t bit = 1; bit <= FILE_HASH_ALL; bit <<= 1) {
        if (!(c.flags & bit)) continue;
        // Zeroed anew for each kind, since all 64 bytes are printed: a 16-byte MD5 is followed by
        // 48 zero bytes instead of leftovers from a longer digest.
        uint8_t d[64] = {};
        int r = file_hash_get(ctx, bit, d, sizeof d);
        t += std::to_string(r) + " ";
        for (uint8_t b : d) t += "0123456789abcdef"[b >> 4], t += "0123456789abcdef"[b & 15];
        t += "\n";
    }
    file_hash_close(ctx);
    return t;
}

// The bits of the six whole-input kinds: 0x1, 0x2, 0x10, 0x40, 0x100 and 0x400. Masking them out
// of FILE_HASH_ALL leaves the per-block kinds, which pool mode requires.
constexpr uint32_t kWhole = 0x553;

TEST(FrozenOutputs, DigestEngineTranscripts) {
    const std::vector<uint8_t> data = data_of(300000 + 4321, 23);
    // The first two rows share one value on purpose: neither the parallel flag nor reads of 999
    // bytes may alter a byte of the output.
    const hash_case cases[] = {
        {FILE_HASH_ALL, 0, 0, 16384, 65536, UINT64_MAX, 0, "a1a0b5d611db64ffcdce595b07b5d6af"},
        {FILE_HASH_ALL, 1, 999, 16384, 65536, UINT64_MAX, 0, "a1a0b5d611db64ffcdce595b07b5d6af"},
        {kWhole, 0, 0, 4096, 40960, UINT64_MAX, 0, "6f966c1b31b7dcf081d233a936f05655"},
        {FILE_HASH_MD5, 0, 1000, 4096, 40960, UINT64_MAX, 0, "aa79245e63d34845afe61e4e27307956"},
        {FILE_HASH_XXH3, 0, 0, 1000, 7000, UINT64_MAX, 0, "9bb666010d275619215ecbad1591675c"},
        {FILE_HASH_ALL & ~kWhole, 1, 777, 16384, 49152, UINT64_MAX, 0, "56c839df52d4448bd5a6a63e5dd440b8"},
        {FILE_HASH_ALL, 0, 0, 8192, 32768, 150000, 0, "ffc2a3c07d5720bf2472a995533e2368"},               // read error
        {FILE_HASH_ALL, 0, 0, 8192, 32768, UINT64_MAX, 131072, "9f383329e74f5433c1cddc0b16ffdf26"},      // stopped and resumed
        {kWhole | FILE_HASH_PMD5, 1, 333, 8192, 32768, UINT64_MAX, 65536, "7ad79c1b1de102567204cc6bb05f312d"},
    };
    for (const hash_case &c : cases) {
        std::string t = hash_transcript(c, data);
        // An MD5 cannot tell where two transcripts part, so the start of the actual text is
        // printed to help find the step.
        EXPECT_EQ(md5_hex(t), c.frozen) << std::hex << c.flags << " bs " << std::dec << c.bs << " step " << c.step
                                        << " fail " << c.fail_at << " cut " << c.cut << "\n"
                                        << t.substr(0, 400);
    }
}

// Calls longer than the ring between the reader and the consumer: the ring
// wraps several times within one call.
TEST(FrozenOutputs, DigestEngineCallsLongerThanTheRing) {
    const std::vector<uint8_t> data = data_of((13u << 20) + 4321, 31);
    // Calls of 6 MiB split the data into two full calls and a tail of 1 MiB + 4321 bytes. In the
    // third row the first 8 MiB call succeeds and the second fails in its second block.
    const hash_case cases[] = {
        {FILE_HASH_ALL, 0, 0, 1u << 20, 6u << 20, UINT64_MAX, 0, "f2cc04aa60117b896466d64cb1b2995e"},
        {kWhole | FILE_HASH_PSHA1, 0, 100000, 1u << 20, 6u << 20, UINT64_MAX, 6u << 20, "ff507fc1e9c9dc7aca55521f4da101c5"},
        {FILE_HASH_XXH3, 0, 0, 1u << 20, 8u << 20, (9u << 20) + 5, 0, "ec16897a91ea8c463f991eb92fd411f2"},
        // pool mode: spans of the read-ahead, reused several times per call
        {FILE_HASH_ALL & ~kWhole, 1, 100000, 65536, 6u << 20, UINT64_MAX, 6u << 20, "8e31d0181016fc783b17880dd4d1f579"},
    };
    for (const hash_case &c : cases) {
        std::string t = hash_transcript(c, data);
        EXPECT_EQ(md5_hex(t), c.frozen) << std::hex << c.flags << std::dec << " cut " << c.cut << "\n" << t.substr(0, 300);
    }
}

TEST(FrozenOutputs, ByteCountTranscripts) {
    const std::vector<uint8_t> data = data_of(500000 + 17, 5);
    // Rows with equal block and step sizes share a value across pool setting, read size and
    // stopping point. The last two can agree although they stop at 262144 and 196608 because,
    // unlike the digest transcript, this one gets no line for a resume.
    struct { uint8_t pool; uint32_t chunk; uint32_t bs; uint32_t step; uint64_t cut; const char *frozen; } cases[] = {
        {0, 0, 65536, 131072, 0, "dc386f7de37084c293b6f44333b45d55"},
        {1, 0, 65536, 131072, 0, "dc386f7de37084c293b6f44333b45d55"},
        {0, 1234, 16384, 65536, 262144, "3203694da4f19779f688f1e9f1eba489"},
        {1, 4321, 16384, 65536, 196608, "3203694da4f19779f688f1e9f1eba489"},
    };
    for (auto &c : cases) {
        mem_src s;
        s.data = data;
        s.chunk = c.chunk;
        std::string t;
        std::vector<char> text(1 << 16);
        auto open = [&](const char *resume) {
            file_bcount_param p{};
            p.user = &s;
            p.pread = mem_pread;
            p.vperror = mem_perror;
            p.block_size = c.bs;
            p.pool = c.pool;
            p.resume = resume;
            pl_err err{};
            file_bcount_ctx *ctx = file_bcount_open(&p, &err);
            EXPECT_NE(ctx, nullptr) << errp_str(&err);
            return ctx;
        };
        file_bcount_ctx *ctx = open(nullptr);
        ASSERT_NE(ctx, nullptr);
        for (uint64_t off = 0; off < data.size() + c.step; off += c.step) {
            if (c.cut != 0 && off == c.cut) {
                file_bcount_get_ctx(ctx, text.data(), text.size());
                std::string saved = text.data();
                file_bcount_close(ctx);
                ctx = open(saved.c_str());
                ASSERT_NE(ctx, nullptr);
            }
            int r = file_bcount_cal(ctx, off, c.step);
            t += "cal " + std::to_string(r) + " " + std::to_string(file_bcount_last_len(ctx)) + "\n";
            if (r < 0) break;
            file_bcount_get_ctx(ctx, text.data(), text.size());
            t += text.data();
            t += "\n";
            if (file_bcount_last_len(ctx) < c.step) break;
        }
        // The report is built from the state text saved after the last good call, not from the
        // context. The returned table belongs to the caller and is released with free.
        char *table = file_bcount_report_ctx(text.data());
        ASSERT_NE(table, nullptr);
        t += table;
        free(table);
        file_bcount_close(ctx);
        EXPECT_EQ(md5_hex(t), c.frozen) << int(c.pool) << " " << c.chunk << " " << c.cut << "\n" << t.substr(0, 300);
    }
}

} // namespace
