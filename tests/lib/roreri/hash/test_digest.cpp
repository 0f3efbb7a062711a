// Digest families: published vectors, python3 hashlib and xxhsum as oracles,
// streaming in pieces, and the resumable state texts.
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <unistd.h>

#include "roreri/hash/md5.h"
#include "roreri/hash/sha1.h"
#include "roreri/hash/sha256.h"
#include "roreri/hash/sha512.h"
#include "roreri/hash/sha_hw.h"
#include "roreri/hash/sm3.h"
#include "roreri/hash/xxh.h"
#include "support/test_files.h"

namespace {

using bytes = std::vector<uint8_t>;

// Turns n bytes into 2*n lower-case digits, high half of the byte first, so 0x0a gives "0a". The
// vectors, hashlib, xxhsum and md5sum are compared as plain strings, so both the case and the
// leading zeros matter. n = 0 gives an empty string.
std::string hex(const uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// One running digest of any kind, behind one interface.
struct hasher {
    // Must stay virtual: tests own hashers through unique_ptr<hasher>, and xxh_hasher frees its
    // context in its destructor.
    virtual ~hasher() = default;
    virtual void update(const uint8_t *p, size_t n) = 0;
    // Treat the hasher as used up afterwards: the MD5 and SHA-1 contexts, for example, are zeroed
    // by their final step.
    virtual std::string final() = 0;
    // Returns 0, or -1 with an empty text when size cannot hold the text and its terminator.
    virtual int save(char *text, size_t size) = 0;
    // Returns 0, or -1 for a refused text; RestoreRefusals compares raw() before and after to show
    // that a refusal changes nothing.
    virtual int restore(const char *text) = 0;
    virtual std::string raw() = 0; // the context's bytes
};

// Adapts a family of C functions to the interface. The functions are template arguments, so a
// family fits if its signatures match these, and Len is the digest size in bytes that final()
// prints from its buffer.
template <typename C, void (*Init)(C *), void (*Update)(C *, const void *, size_t), void (*Final)(C *, uint8_t *),
          int (*Get)(const C *, char *, size_t), int (*Set)(C *, const char *), size_t Len>
struct plain_hasher : hasher {
    C ctx;
    plain_hasher() { Init(&ctx); }
    void update(const uint8_t *p, size_t n) override { Update(&ctx, p, n); }
    std::string final() override
    {
        // 64 bytes hold the longest digest here, SHA-512; shorter kinds fill the first Len bytes
        // and the rest is not printed.
        uint8_t out[64];
        Final(&ctx, out);
        return hex(out, Len);
    }
    int save(char *text, size_t size) override { return Get(&ctx, text, size); }
    int restore(const char *text) override { return Set(&ctx, text); }
    std::string raw() override { return std::string(reinterpret_cast<const char *>(&ctx), sizeof(ctx)); }
};

struct xxh_hasher : hasher {
    // Owned by this object and released in the destructor. A copied hasher would free the same
    // context twice, so hashers are handed around by unique_ptr.
    pl_xxh3_ctx *ctx = pl_xxh3_128_new();
    ~xxh_hasher() override { pl_xxh3_128_free(ctx); }
    void update(const uint8_t *p, size_t n) override { pl_xxh3_128_update(ctx, p, n); }
    std::string final() override
    {
        uint8_t out[16];
        pl_xxh3_128_final(ctx, out);
        return hex(out, 16);
    }
    int save(char *text, size_t size) override { return pl_xxh3_128_get_ctx(ctx, text, size); }
    int restore(const char *text) override { return pl_xxh3_128_set_ctx(ctx, text); }
    std::string raw() override { return std::string(reinterpret_cast<const char *>(ctx), PL_XXH3_STATE_SIZE); }
};

// One row per digest kind, through which the tests loop without knowing the context types. The
// name doubles as the key into the oracle results and the layouts table.
struct kind {
    const char *name; // hashlib name; "xxh3" for XXH3-128
    size_t len;
    // Each call gives a new hasher with its own freshly started context.
    std::unique_ptr<hasher> (*make)();
    void (*oneshot)(const void *, size_t, uint8_t *);
    size_t fields;  // fields of the state text
    size_t longest; // characters of the longest state text
};

// Gives the table one function pointer type for all hasher classes, since a constructor's address
// cannot be stored there.
template <typename H> std::unique_ptr<hasher> make() { return std::make_unique<H>(); }

using md5_h = plain_hasher<pl_md5_ctx, pl_md5_init, pl_md5_update, pl_md5_final, pl_md5_get_ctx, pl_md5_set_ctx, 16>;
using sha1_h =
    plain_hasher<pl_sha1_ctx, pl_sha1_init, pl_sha1_update, pl_sha1_final, pl_sha1_get_ctx, pl_sha1_set_ctx, 20>;
using sha256_h = plain_hasher<pl_sha256_ctx, pl_sha256_init, pl_sha256_update, pl_sha256_final, pl_sha256_get_ctx,
                              pl_sha256_set_ctx, 32>;
using sha512_h = plain_hasher<pl_sha512_ctx, pl_sha512_init, pl_sha512_update, pl_sha512_final, pl_sha512_get_ctx,
                              pl_sha512_set_ctx, 64>;
using sm3_h = plain_hasher<pl_sm3_ctx, pl_sm3_init, pl_sm3_update, pl_sm3_final, pl_sm3_get_ctx, pl_sm3_set_ctx, 32>;

// The last two columns follow from the text layouts. MD5 has 4 state words, 2 count words and 64
// buffer bytes, so 70 fields; at full width that is 6*8 + 64*2 digits and 69 commas, 245
// characters. XXH3 is a single field of 1152 digits.
const kind KINDS[] = {
    {"md5", 16, make<md5_h>, pl_md5, 70, 245},
    {"sha1", 20, make<sha1_h>, pl_sha1, 71, 254},
    {"sha256", 32, make<sha256_h>, pl_sha256, 74, 289},
    {"sha512", 64, make<sha512_h>, pl_sha512, 138, 553},
    {"sm3", 32, make<sm3_h>, pl_sm3, 74, 281},
    {"xxh3", 16, make<xxh_hasher>, pl_xxh3_128, 1, 1152},
};

// Finds a row by linear search and returns a reference into the static table, valid for the whole
// run. A name that is not in the table ends the process, as there is no row to return.
const kind &by_name(const std::string &n)
{
    for (const kind &k : KINDS)
        if (n == k.name)
            return k;
    abort();
}

// The C++ standard fixes the output of mt19937, so the same seed and size give the same bytes in
// each process. The cross-process XXH3 test depends on this: parent and child build the input
// separately instead of passing it on.
bytes random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 g(seed);
    bytes b(n);
    for (auto &x : b)
        x = (uint8_t)g();
    return b;
}

// Runs a shell command and returns its standard output. A nonzero exit is recorded as a test
// failure but the output is still returned; if popen itself fails the result is empty, which
// callers notice as missing digests.
std::string run(const std::string &cmd)
{
    FILE *f = popen(cmd.c_str(), "r");
    if (f == NULL)
        return "";
    std::string out;
    char buf[4096];
    size_t n;
    // Appends by count, not as a C string, so zero bytes in the output survive. Reading to the end
    // before pclose also keeps the command from blocking on a full pipe.
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    EXPECT_EQ(pclose(f), 0) << cmd;
    return out;
}

// The process id keeps test processes that run side by side off each other's files. It also means
// that a child computes a different path for the same name, so a path shared between processes has
// to be passed explicitly.
std::string tmp_path(const std::string &name)
{
    return testing::TempDir() + "zv_digest_" + std::to_string(getpid()) + "_" + name;
}

// Digests of data[0, L) for every L in lengths, by kind name: hashlib for the
// five standard kinds, xxhsum -H2 for XXH3-128.
std::map<std::string, std::vector<std::string>> oracle(const bytes &data, const std::vector<size_t> &lengths)
{
    // Entry i of each vector belongs to lengths[i]. Both tools print in the order they are given
    // work, and that order is the only link between a digest and its length.
    std::map<std::string, std::vector<std::string>> r;
    std::string path = tmp_path("oracle.bin");
    test_files::write_file(path, data.data(), data.size());
    // Builds a list such as "0,1,2,"; the trailing comma leaves an empty last piece, which the
    // script drops with its "if x".
    std::string ls;
    for (size_t l : lengths)
        ls += std::to_string(l) + ",";
    std::string py = "import hashlib,sys\n"
                     "d=open(sys.argv[1],'rb').read()\n"
                     "for l in [int(x) for x in sys.argv[2].split(',') if x]:\n"
                     "  for n in ('md5','sha1','sha256','sha512','sm3'):\n"
                     "    print(n, hashlib.new(n, d[:l]).hexdigest())\n";
    std::string pyfile = tmp_path("oracle.py");
    test_files::write_file(pyfile, reinterpret_cast<const uint8_t *>(py.data()), py.size());
    std::istringstream out(run("python3 " + pyfile + " " + path + " " + ls));
    std::string name, digest;
    // Reads name and digest pairs until the output ends. If the script stops early the vectors
    // stay short, so callers must compare sizes before indexing.
    while (out >> name >> digest)
        r[name].push_back(digest);

    // The script can slice one file in memory, but xxhsum digests whole files, so each length
    // needs a file holding just that prefix.
    std::string files;
    for (size_t i = 0; i < lengths.size(); i++) {
        std::string p = tmp_path("x" + std::to_string(i));
        test_files::write_file(p, data.data(), lengths[i]);
        files += " " + p;
    }
    std::istringstream xo(run("xxhsum -H2" + files));
    std::string line;
    // An xxhsum line starts with the digest; 128 bits are 32 hex digits, and the file name after
    // them is cut off.
    while (std::getline(xo, line))
        r["xxh3"].push_back(line.substr(0, 32));
    // The files may go now because run() returns after the command has ended.
    for (size_t i = 0; i < lengths.size(); i++)
        remove(tmp_path("x" + std::to_string(i)).c_str());
    remove(path.c_str());
    remove(pyfile.c_str());
    return r;
}

// Feeds data in random pieces, zero-length pieces included.
std::string digest_in_pieces(const kind &k, const uint8_t *p, size_t n, std::mt19937 &g)
{
    // The generator comes in by reference, so successive calls split their input differently, yet
    // a fixed seed repeats the whole sequence of splits.
    auto h = k.make();
    size_t off = 0;
    while (off < n) {
        // About a quarter of the pieces are empty. The others range from 0 to all that is left,
        // both included, because of the + 1; without it the last byte could never be fed and the
        // loop would not end.
        size_t piece = g() % 4 == 0 ? 0 : g() % (n - off + 1);
        // About a third of the draws cap the piece at 199 bytes, so that long inputs also see
        // small updates that leave blocks partly filled.
        if (g() % 3 == 0)
            piece = std::min<size_t>(piece, g() % 200);
        h->update(p + off, piece);
        off += piece;
    }
    // An empty update at the very end must not disturb the state. For n = 0 the loop is skipped
    // and this is the sole update.
    h->update(p + n, 0);
    return h->final();
}

// The reference path without a context: the kind's single-call function, printed at the kind's own
// length.
std::string oneshot(const kind &k, const void *p, size_t n)
{
    uint8_t out[64];
    k.oneshot(p, n, out);
    return hex(out, k.len);
}

// Switches the hardware setting back to 1 when the test's scope ends, also when an ASSERT returns
// early. The setting outlives a test, so a leftover 0 would change what later tests run.
struct hw_guard {
    ~hw_guard() { sha_hw_set(1); }
};

} // namespace

// Known digests through both the single-call and the streaming form, with the hardware switch off
// and then on, so a mistake shared by the two forms still shows.
TEST(Digest, PublishedVectors)
{
    const std::string mil(1000000, 'a');
    // "abcd" sixteen times is 64 bytes, exactly one SM3 block, so the padding has to go into a
    // block of its own.
    std::string abcd16;
    for (int i = 0; i < 16; i++)
        abcd16 += "abcd";
    struct row {
        const char *kind;
        std::string input;
        const char *digest;
    } rows[] = {
        {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"md5", mil, "7707d6ae4e027c70eea2a935c2296f21"},
        {"sha1", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha1", mil, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"sha256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha256", mil, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"sha512", "",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd4741"
         "7a81a538327af927da3e"},
        {"sha512", "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d442364"
         "3ce80e2a9ac94fa54ca49f"},
        {"sha512", mil,
         "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c"
         "49aa2e4eadb217ad8cc09b"},
        {"sm3", "abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
        {"sm3", abcd16, "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
        {"xxh3", "", "99aa06d3014798d86001c324468d497f"},
        {"xxh3", "abc", "06b05ab6733a618578af5f94892f3950"},
        {"xxh3", mil, "a545df8e384a9579b1fd6fae5285c4eb"},
    };
    hw_guard guard;
    for (int hw = 0; hw < 2; hw++) {
        sha_hw_set(hw);
        for (const row &r : rows) {
            const kind &k = by_name(r.kind);
            EXPECT_EQ(oneshot(k, r.input.data(), r.input.size()), r.digest) << r.kind << " hw=" << hw;
            // the same through the streaming form, one byte at a time for short inputs
            auto h = k.make();
            // For an empty input the loop body never runs, which checks final() on a context that
            // was never updated. The million-byte input goes in as one update.
            if (r.input.size() < 200)
                for (char c : r.input)
                    h->update(reinterpret_cast<const uint8_t *>(&c), 1);
            else
                h->update(reinterpret_cast<const uint8_t *>(r.input.data()), r.input.size());
            EXPECT_EQ(h->final(), r.digest) << r.kind << " hw=" << hw;
        }
    }
}

// Every length 0..300 (all block edges of every kind) and a few long inputs,
// streamed in random pieces, against hashlib and xxhsum.
TEST(Digest, AgreesWithOraclesInPieces)
{
    const bytes data = random_bytes(200003, 7);
    // 301 short lengths and 6 long ones. The longest equals data.size(), and none may exceed it,
    // since the digests read straight from data.
    std::vector<size_t> lengths;
    for (size_t l = 0; l <= 300; l++)
        lengths.push_back(l);
    for (size_t l : {1000, 1024, 1025, 4097, 65536 + 3, 200003})
        lengths.push_back(l);
    // Computed once, before the loops, since it starts external programs and writes a file per
    // length. It is not const because operator[] is used below; a kind without results then yields
    // an empty vector.
    auto expect = oracle(data, lengths);
    hw_guard guard;
    for (const kind &k : KINDS) {
        // Guards the indexing below: a missing tool or a hashlib without one of the names leaves
        // too few digests, and the test stops here instead of reading past the vector.
        ASSERT_EQ(expect[k.name].size(), lengths.size()) << k.name;
        for (int hw = 0; hw < 2; hw++) {
            sha_hw_set(hw);
            // The seed depends on hw, so the two passes cut the data differently. The draws depend
            // on the lengths alone, so all kinds see the same cuts within a pass.
            std::mt19937 g(11 + hw);
            for (size_t i = 0; i < lengths.size(); i++) {
                EXPECT_EQ(digest_in_pieces(k, data.data(), lengths[i], g), expect[k.name][i])
                    << k.name << " len=" << lengths[i] << " hw=" << hw;
                EXPECT_EQ(oneshot(k, data.data(), lengths[i]), expect[k.name][i]) << k.name << " len=" << lengths[i];
            }
        }
    }
}

// XXH3 runs its long inputs on the widest vector unit of this CPU, not on
// the build's own SSE2 code; every unit gives xxhsum's digests, one-shot and
// streamed, and a state saved on one unit continues on another.
TEST(Digest, Xxh3VectorUnits)
{
    __builtin_cpu_init();
    // Taken before any level is set, so it is the level chosen for this CPU and the upper bound of
    // the loops below.
    const int top = pl_xxh3_vector_level();
    if (__builtin_cpu_supports("avx2")) {
        EXPECT_GE(top, 1);
        EXPECT_STRNE(pl_xxh3_vector_name(), "sse2");
    }
    if (__builtin_cpu_supports("avx512f")) {
        EXPECT_STREQ(pl_xxh3_vector_name(), "avx512");
    }
    // Asks for level 2 on leaving, the highest that saved[3] has room for. A CPU with less ends at
    // its own top, by the same limit that the request for 9 checks next.
    struct level_guard {
        ~level_guard() { pl_xxh3_set_vector_level(2); }
    } guard;
    pl_xxh3_set_vector_level(9);
    EXPECT_EQ(pl_xxh3_vector_level(), top) << "no unit beyond the CPU's";

    const bytes data = random_bytes(300007, 5);
    // XXH3 handles inputs up to 240 bytes by separate short paths, so 240 and 241 lie on either
    // side of the switch to the long-input code. The last length must stay data.size(), because
    // expect.back() serves as the digest of the whole input below.
    const std::vector<size_t> lengths = {240, 241, 1024, 1025, 16384 + 7, 65536 + 3, 300007};
    const std::vector<std::string> expect = oracle(data, lengths)["xxh3"];
    ASSERT_EQ(expect.size(), lengths.size());
    const kind &k = by_name("xxh3");
    std::string saved[3];
    // 100003 is 97 blocks of 1024 bytes and 675 more, which is 10 stripes of 64 and 35 bytes. The
    // state is thus saved inside a block and inside a stripe, with input still pending.
    const size_t cut = 100003;
    for (int level = 0; level <= top; level++) {
        pl_xxh3_set_vector_level(level);
        // Confirms that the request took effect; otherwise the loop could pass while testing the
        // same unit again and again.
        ASSERT_EQ(pl_xxh3_vector_level(), level);
        std::mt19937 g(17 + level);
        for (size_t i = 0; i < lengths.size(); i++) {
            EXPECT_EQ(oneshot(k, data.data(), lengths[i]), expect[i]) << pl_xxh3_vector_name() << " " << lengths[i];
            EXPECT_EQ(digest_in_pieces(k, data.data(), lengths[i], g), expect[i])
                << pl_xxh3_vector_name() << " " << lengths[i];
        }
        auto h = k.make();
        h->update(data.data(), cut);
        char text[2048];
        ASSERT_EQ(h->save(text, sizeof(text)), 0);
        saved[level] = text;
    }
    // Runs after all units have saved. The texts must be identical, so the state does not depend
    // on the unit that produced it.
    for (int level = 0; level <= top; level++) {
        EXPECT_EQ(saved[level], saved[0]) << "the state after " << cut << " bytes, unit " << level;
        // Pairs each text with the opposite unit: with top = 2, level 0 continues on 2, 1 on 1 and
        // 2 on 0. With top = 0 both halves run on the same unit.
        pl_xxh3_set_vector_level(top - level);
        auto h = k.make();
        ASSERT_EQ(h->restore(saved[level].c_str()), 0);
        h->update(data.data() + cut, data.size() - cut);
        EXPECT_EQ(h->final(), expect.back()) << "saved on unit " << level << ", continued on " << top - level;
    }
}

// A text saved after any prefix and restored into a new context continues
// the digest of the whole input.
TEST(Digest, SaveAndRestoreAfterEveryPrefix)
{
    // 300 bytes pass two whole 128-byte SHA-512 blocks and the 240-byte limit of XXH3's short
    // paths, so the cuts fall before, on and after these edges.
    const bytes data = random_bytes(300, 3);
    for (const kind &k : KINDS) {
        const std::string whole = oneshot(k, data.data(), data.size());
        // Both ends are included: cut 0 saves a context that has seen no data, and cut 300 leaves
        // nothing to add after the restore but an empty update.
        for (size_t cut = 0; cut <= data.size(); cut++) {
            auto a = k.make();
            a->update(data.data(), cut);
            char text[4096];
            ASSERT_EQ(a->save(text, sizeof(text)), 0) << k.name;
            ASSERT_LE(strlen(text), k.longest) << k.name;
            // A separate context, so whatever final() needs has to come from the text and not from
            // a.
            auto b = k.make();
            ASSERT_EQ(b->restore(text), 0) << k.name << " cut=" << cut;
            b->update(data.data() + cut, data.size() - cut);
            EXPECT_EQ(b->final(), whole) << k.name << " cut=" << cut;
        }
    }
}

// Pins the exact text format, so that texts stored earlier remain readable. Fields are hex without
// leading zeros, separated by commas.
TEST(Digest, StateTextsAfterAbc)
{
    std::string zeros64;
    for (int i = 0; i < 64; i++)
        zeros64 += ",0";
    // Three bytes fill no block, so the four state words are still MD5's starting values. 18 is
    // the bit count, 24, in hex, followed by its high word, and 61,62,63 are the letters "abc" in
    // the buffer.
    std::string md5_abc = "67452301,efcdab89,98badcfe,10325476,18,0,61,62,63";
    // 61 zeros after the three letters complete the 64 buffer fields.
    for (int i = 0; i < 61; i++)
        md5_abc += ",0";
    // The order differs by kind: SHA-256 puts the bit count first and a pending byte count, 3,
    // after the state; SHA-512 puts the count after the state; SM3 starts with 3,0 ahead of its
    // state.
    struct row {
        const char *kind;
        const char *input;
        std::string text;
        bool whole; // the whole text, else its beginning
    } rows[] = {
        {"md5", "", "67452301,efcdab89,98badcfe,10325476,0,0" + zeros64, true},
        {"md5", "abc", md5_abc, true},
        {"sha1", "abc", "67452301,efcdab89,98badcfe,10325476,c3d2e1f0,18,0,61,62,63,0", false},
        {"sha256", "abc", "18,6a09e667,bb67ae85,3c6ef372,a54ff53a,510e527f,9b05688c,1f83d9ab,5be0cd19,3,61,62,63,0",
         false},
        {"sha512", "abc",
         "6a09e667f3bcc908,bb67ae8584caa73b,3c6ef372fe94f82b,a54ff53a5f1d36f1,510e527fade682d1,9b05688c2b3e6c1f,"
         "1f83d9abfb41bd6b,5be0cd19137e2179,18,0,61,62,63,0",
         false},
        {"sm3", "abc", "3,0,7380166f,4914b2b9,172442d7,da8a0600,a96f30bc,163138aa,e38dee4d,b0fb0e4e,61,62,63,0", false},
    };
    for (const row &r : rows) {
        const kind &k = by_name(r.kind);
        auto h = k.make();
        h->update(reinterpret_cast<const uint8_t *>(r.input), strlen(r.input));
        char text[4096];
        ASSERT_EQ(h->save(text, sizeof(text)), 0);
        if (r.whole)
            EXPECT_EQ(text, r.text) << r.kind;
        else
            EXPECT_EQ(std::string(text).substr(0, r.text.size()), r.text) << r.kind;
        // no blank, no trailing comma, the kind's field count
        std::string t = text;
        EXPECT_EQ(t.find_first_of(" \n"), std::string::npos);
        EXPECT_NE(t.back(), ',');
        // Commas plus one is the number of fields, for instance 69 commas for MD5's 70. This also
        // covers the tail of the rows that compare just a beginning.
        EXPECT_EQ((size_t)std::count(t.begin(), t.end(), ',') + 1, k.fields) << r.kind;
    }
}

// The widest text of each kind fits a buffer of exactly its length plus the
// terminator; one byte less gives -1 and an empty text.
TEST(Digest, TextBufferSize)
{
    // {fields, hex digits of each} in text order; every value at its widest
    // (the SHA-256 pending count stays below 64)
    const std::map<std::string, std::vector<std::pair<int, int>>> layouts = {
        {"md5", {{4, 8}, {2, 8}, {64, 2}}},
        {"sha1", {{5, 8}, {2, 8}, {64, 2}}},
        {"sha256", {{1, 16}, {8, 8}, {1, 0}, {64, 2}}},
        {"sha512", {{8, 16}, {2, 16}, {128, 2}}},
        {"sm3", {{2, 8}, {8, 8}, {64, 2}}},
    };
    for (const kind &k : KINDS) {
        // Restoring a made-up text is the quick way to the widest values, since reaching such
        // counts by feeding data is not practical.
        auto h = k.make();
        std::string widest;
        auto it = layouts.find(k.name);
        if (it != layouts.end()) {
            // Zero digits marks the pending count, written as 3f, that is 63, the largest value
            // accepted. The comma goes before each field but the first, as no trailing comma is
            // allowed.
            for (auto [count, digits] : it->second)
                for (int i = 0; i < count; i++)
                    widest += (widest.empty() ? "" : ",") + (digits ? std::string(digits, 'f') : std::string("3f"));
            ASSERT_EQ(h->restore(widest.c_str()), 0) << k.name;
        } else {
            // XXH3 is missing from layouts because its text has a fixed length, so any state will
            // do.
            h->update(reinterpret_cast<const uint8_t *>("abc"), 3);
        }
        std::vector<char> buf(k.longest + 2);
        ASSERT_EQ(h->save(buf.data(), buf.size()), 0) << k.name;
        const size_t len = strlen(buf.data());
        if (!widest.empty()) {
            EXPECT_EQ(buf.data(), widest) << k.name;
        }
        // The table allows 8 digits for SHA-256's pending count, but a valid one needs at most 2,
        // so the widest text that can be restored is 289 - 6 = 283 characters.
        EXPECT_EQ(len, std::string(k.name) == "sha256" ? k.longest - 6 : k.longest) << k.name;
        ASSERT_EQ(h->save(buf.data(), len + 1), 0) << k.name;
        EXPECT_EQ(strlen(buf.data()), len);
        // len bytes hold the characters but not the terminator. The buffer still contains the
        // previous text, so the empty string checked next must have been written by this call.
        EXPECT_EQ(h->save(buf.data(), len), -1) << k.name;
        EXPECT_STREQ(buf.data(), "") << k.name;
    }
}

// Texts that no save produced are refused and leave the context as it was.
TEST(Digest, RestoreRefusals)
{
    // Produces a genuine text to be damaged, so each row below differs from an acceptable one in a
    // single respect.
    auto text_of = [](const kind &k, const char *input) {
        auto h = k.make();
        h->update(reinterpret_cast<const uint8_t *>(input), strlen(input));
        char t[4096];
        h->save(t, sizeof(t));
        return std::string(t);
    };
    const std::string md5 = text_of(by_name("md5"), "abc");
    const std::string sha256 = text_of(by_name("sha256"), "abc");
    // Replaces the field at a zero-based index. The loop steps past idx commas, so for the MD5
    // text of "abc" index 6 lands on 61, the first buffer byte. The last field has no comma after
    // it and runs to the end. idx must be below the field count.
    auto with_field = [](std::string t, size_t idx, const std::string &v) {
        size_t s = 0;
        for (size_t i = 0; i < idx; i++)
            s = t.find(',', s) + 1;
        size_t e = t.find(',', s);
        return t.replace(s, (e == std::string::npos ? t.size() : e) - s, v);
    };
    // The bad values sit just past the limits: 100000000 is 2^32 for a 32-bit word, 100 is 256 for
    // a byte, and 40 is 64 for SHA-256's pending count at index 9, after the bit count and eight
    // state words.
    struct row {
        const char *kind;
        std::string text;
        const char *why;
    } rows[] = {
        {"sha1", md5, "an md5 text"},
        {"md5", md5 + ",0", "71 fields"},
        {"md5", md5.substr(0, md5.rfind(',')), "69 fields"},
        {"md5", md5 + ",", "a trailing comma"},
        {"md5", with_field(md5, 6, "zz"), "a field that is not hex"},
        {"md5", with_field(md5, 0, ""), "an empty field"},
        {"md5", with_field(md5, 0, " 1"), "a blank in a field"},
        {"md5", with_field(md5, 0, "100000000"), "a word field beyond 32 bits"},
        {"md5", with_field(md5, 6, "100"), "a byte field beyond 8 bits"},
        {"sha256", with_field(sha256, 9, "40"), "a pending count of 64"},
        {"sha256", with_field(sha256, 9, "ffffffff"), "a huge pending count"},
        {"sha512", "", "an empty text"},
        {"xxh3", std::string(1150, '0'), "1150 digits"},
        {"xxh3", std::string(1154, '0'), "1154 digits"},
        {"xxh3", std::string(1151, '0') + "g", "a digit that is not hex"},
    };
    for (const row &r : rows) {
        const kind &k = by_name(r.kind);
        auto h = k.make();
        // Some data first, so the context differs from a fresh one. A refusal that reset it or
        // wrote the leading fields would then show in raw().
        h->update(reinterpret_cast<const uint8_t *>("hello"), 5);
        const std::string before = h->raw();
        EXPECT_EQ(h->restore(r.text.c_str()), -1) << r.kind << ": " << r.why;
        EXPECT_EQ(h->raw(), before) << r.kind << ": " << r.why;
    }
    // a NULL text
    pl_md5_ctx c;
    pl_md5_init(&c);
    EXPECT_EQ(pl_md5_set_ctx(&c, NULL), -1);
}

// Refusals of XXH3 texts whose fields would take the library outside its
// buffers; the positions come from the library's record.
TEST(Digest, Xxh3RestoreRefusesBrokenRecords)
{
    pl_xxh3_ctx *a = pl_xxh3_128_new();
    const bytes data = random_bytes(5000, 9);
    pl_xxh3_128_update(a, data.data(), data.size());
    char text[4096];
    ASSERT_EQ(pl_xxh3_128_get_ctx(a, text, sizeof(text)), 0);
    ASSERT_EQ(strlen(text), 1152u);
    // no process address in the text
    const size_t sec = offsetof(XXH3_state_t, extSecret);
    EXPECT_EQ(std::string(text + 2 * sec, 16), std::string(16, '0'));

    // Overwrites one field of a valid text, lowest byte first, as the field lies in memory on a
    // little-endian CPU. With width 4, the value 257 becomes 01010000.
    auto patched = [&](size_t off, size_t width, uint64_t v) {
        std::string t = text;
        char h[3];
        for (size_t i = 0; i < width; i++) {
            snprintf(h, sizeof(h), "%02x", (unsigned)(v >> (8 * i)) & 0xff);
            t.replace(2 * (off + i), 2, h);
        }
        return t;
    };
    // The first two values are the smallest bad ones: the library buffers 256 bytes, so 257 is too
    // many, and a 1024-byte block has 16 stripes, so a running count of 16 should already have
    // wrapped.
    struct row {
        std::string text;
        const char *why;
    } rows[] = {
        {patched(offsetof(XXH3_state_t, bufferedSize), 4, 257), "bufferedSize beyond the buffer"},
        {patched(offsetof(XXH3_state_t, nbStripesSoFar), 8, 16), "nbStripesSoFar at the block end"},
        {patched(offsetof(XXH3_state_t, nbStripesSoFar), 8, 1ull << 40), "huge nbStripesSoFar"},
        {patched(offsetof(XXH3_state_t, nbStripesPerBlock), 8, 1000), "nbStripesPerBlock"},
        {patched(offsetof(XXH3_state_t, secretLimit), 8, 4096), "secretLimit"},
        {patched(offsetof(XXH3_state_t, seed), 8, 5), "a seed"},
    };
    // One context serves all rows, because each refusal is shown to leave its bytes as they were.
    pl_xxh3_ctx *b = pl_xxh3_128_new();
    for (const row &r : rows) {
        const std::string before(reinterpret_cast<const char *>(b), PL_XXH3_STATE_SIZE);
        EXPECT_EQ(pl_xxh3_128_set_ctx(b, r.text.c_str()), -1) << r.why;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(b), PL_XXH3_STATE_SIZE), before) << r.why;
    }
    // the unpatched text restores, with the secret of this process
    ASSERT_EQ(pl_xxh3_128_set_ctx(b, text), 0);
    // The text carries zeros for this pointer, so equality shows that the restore put in the
    // address valid in this process.
    EXPECT_EQ(b->extSecret, a->extSecret);
    pl_xxh3_128_free(a);
    pl_xxh3_128_free(b);
}

TEST(Digest, FinalSteps)
{
    const bytes data = random_bytes(100, 5);
    uint8_t out[64];
    // Sized by the SHA-1 context but also compared with the MD5 one, so it must be at least as
    // large as both.
    static const uint8_t zero[sizeof(pl_sha1_ctx)] = {};

    pl_md5_ctx m;
    pl_md5_init(&m);
    pl_md5_update(&m, data.data(), data.size());
    pl_md5_final(&m, out);
    EXPECT_EQ(memcmp(&m, zero, sizeof(m)), 0) << "md5 context not zeroed";

    pl_sha1_ctx s1;
    pl_sha1_init(&s1);
    pl_sha1_update(&s1, data.data(), data.size());
    pl_sha1_final(&s1, out);
    EXPECT_EQ(memcmp(&s1, zero, sizeof(s1)), 0) << "sha1 context not zeroed";

    // SHA-512 with no out does nothing; SHA-256 with no out still pads
    pl_sha512_ctx s5;
    pl_sha512_init(&s5);
    pl_sha512_update(&s5, data.data(), data.size());
    // Copied before the call without an output buffer. The real final step comes after it and must
    // still give the right digest, which shows that the context stayed usable.
    const pl_sha512_ctx s5_before = s5;
    pl_sha512_final(&s5, NULL);
    EXPECT_EQ(memcmp(&s5, &s5_before, sizeof(s5)), 0);
    pl_sha512_final(&s5, out);
    EXPECT_EQ(hex(out, 64), oneshot(by_name("sha512"), data.data(), data.size()));
    // The final step leaves the state words in digest byte order, so their memory equals the
    // output bytes.
    EXPECT_EQ(memcmp(s5.state, out, 64), 0) << "sha512 leaves its swapped state";

    pl_sha256_ctx s2;
    pl_sha256_init(&s2);
    pl_sha256_update(&s2, data.data(), data.size());
    const pl_sha256_ctx s2_before = s2;
    pl_sha256_final(&s2, NULL);
    // Of the 100 bytes, 36 are still pending. Padding completes their block and runs it through
    // the compression, which changes the state even though no digest is handed out.
    EXPECT_NE(memcmp(s2.state, s2_before.state, sizeof(s2.state)), 0);

    // XXH3: asking twice gives the same digest, and updating goes on
    pl_xxh3_ctx *x = pl_xxh3_128_new();
    // 60 bytes now and 40 later. The first final() calls must not consume the state, or the digest
    // of all 100 bytes at the end would be wrong.
    pl_xxh3_128_update(x, data.data(), 60);
    uint8_t d1[16], d2[16];
    pl_xxh3_128_final(x, d1);
    pl_xxh3_128_final(x, d2);
    EXPECT_EQ(hex(d1, 16), hex(d2, 16));
    EXPECT_EQ(hex(d1, 16), oneshot(by_name("xxh3"), data.data(), 60));
    pl_xxh3_128_update(x, data.data() + 60, 40);
    pl_xxh3_128_final(x, d1);
    EXPECT_EQ(hex(d1, 16), oneshot(by_name("xxh3"), data.data(), 100));
    pl_xxh3_128_free(x);
}

// Writes the state text of XXH3 after the first 3000 bytes of the shared
// input into the file named by ZV_XXH3_TEXT_OUT; run in a second process by
// the test below.
TEST(Xxh3Child, DISABLED_SaveState)
{
    // The parent passes the path in the environment, since tmp_path() here would contain this
    // process's own id. Started by hand without the variable, the test fails at once.
    const char *out = getenv("ZV_XXH3_TEXT_OUT");
    ASSERT_NE(out, nullptr);
    const bytes data = random_bytes(10000, 21);
    pl_xxh3_ctx *x = pl_xxh3_128_new();
    pl_xxh3_128_update(x, data.data(), 3000);
    char text[4096];
    ASSERT_EQ(pl_xxh3_128_get_ctx(x, text, sizeof(text)), 0);
    // Written without terminator or newline, so the file holds exactly the 1152 characters the
    // parent expects.
    test_files::write_file(out, reinterpret_cast<const uint8_t *>(text), strlen(text));
    pl_xxh3_128_free(x);
}

// Addresses differ between processes, so a text that relied on one from the saving process could
// not continue here. The other process is this same test program, started with a filter for the
// child test.
TEST(Digest, Xxh3TextContinuesInAnotherProcess)
{
    const std::string path = tmp_path("xxh3.txt");
    // The process id is spelled out because /proc/self inside the command would mean the process
    // that resolves it, not this one. Output is discarded; a failing child still shows through its
    // exit status in run().
    run("ZV_XXH3_TEXT_OUT=" + path +
        " /proc/" + std::to_string(getpid()) +
        "/exe --gtest_also_run_disabled_tests --gtest_filter=Xxh3Child.DISABLED_SaveState >/dev/null 2>&1");
    std::ifstream f(path);
    std::string text;
    // If the child wrote no file the stream is bad and text stays empty, which the size check
    // below reports.
    std::getline(f, text);
    remove(path.c_str());
    ASSERT_EQ(text.size(), 1152u);
    // Same size and seed as in the child; the first 3000 bytes are in the restored state and just
    // the rest is fed here.
    const bytes data = random_bytes(10000, 21);
    pl_xxh3_ctx *x = pl_xxh3_128_new();
    ASSERT_EQ(pl_xxh3_128_set_ctx(x, text.c_str()), 0);
    pl_xxh3_128_update(x, data.data() + 3000, data.size() - 3000);
    uint8_t d[16];
    pl_xxh3_128_final(x, d);
    EXPECT_EQ(hex(d, 16), oneshot(by_name("xxh3"), data.data(), data.size()));
    pl_xxh3_128_free(x);
}

// An empty text gives an empty string rather than the MD5 of no data, unlike pl_md5 with length 0.
TEST(Digest, Md5Text)
{
    struct row {
        const char *text;
        const char *hex;
    } rows[] = {
        {"", ""},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const row &r : rows) {
        // 32 digits and the terminator. The fill with x means that a terminator found at the end
        // was written by the call.
        auto out = std::make_unique<char[]>(33); // exactly the documented size
        memset(out.get(), 'x', 33);
        EXPECT_EQ(pl_md5_str(r.text, out.get()), out.get());
        EXPECT_STREQ(out.get(), r.hex) << r.text;
    }
}

// Whole files against md5sum, including reads that end at exactly 2 MiB and
// a pipe that hands the data out in pieces shorter than the read size.
TEST(Digest, Md5OfFiles)
{
    const bytes data = random_bytes((2u << 20) + 70000, 31);
    std::vector<std::string> paths;
    std::string files;
    // No data, one byte, exactly one 2 MiB read, and a read plus 70000 bytes. The lengths go into
    // the file names, so they must differ.
    for (size_t len : {size_t(0), size_t(1), size_t(2u << 20), data.size()}) {
        paths.push_back(tmp_path("file" + std::to_string(len)));
        test_files::write_file(paths.back(), data.data(), len);
        files += " " + paths.back();
    }
    // md5sum prints digest and name per file in argument order, so reading pairs in step with
    // paths matches each file to its sum.
    std::istringstream sums(run("md5sum" + files));
    for (const std::string &p : paths) {
        std::string expect, name;
        sums >> expect >> name;
        uint8_t d[16];
        ASSERT_EQ(pl_md5_file(p.c_str(), d), 0) << p;
        EXPECT_EQ(hex(d, 16), expect) << p;
        char text[33];
        ASSERT_EQ(pl_md5_file_str(p.c_str(), text), 0);
        EXPECT_STREQ(text, expect.c_str());
        remove(p.c_str());
    }

    // Starts as a non-empty string, so the empty text after the failure must come from the call.
    char text[33] = "x";
    EXPECT_EQ(pl_md5_file_str(tmp_path("missing").c_str(), text), -1);
    EXPECT_STREQ(text, "");
}

// Standard input that is a pipe hands out at most the pipe's size per read:
// every piece counts, not only the first.
TEST(Digest, Md5OfStandardInputPipe)
{
    // More than the 64 KiB a Linux pipe holds by default, so the data cannot arrive in one read.
    // The test body runs in a child because it replaces standard input.
    const bytes data = random_bytes(200000, 33);
    const std::string expect = oneshot(by_name("md5"), data.data(), data.size());
    EXPECT_EXIT(
        {
            int p[2];
            if (pipe(p) != 0 || dup2(p[0], 0) != 0)
                _exit(2);
            close(p[0]);
            signal(SIGPIPE, SIG_IGN); // a reader that stops early fails the writer, not hangs it
            std::thread writer([&] {
                // write may accept less than asked for, so the loop goes on from the offset
                // reached. An error, such as a reader that has gone, ends the child with status 3,
                // which the expected status 0 turns into a failure.
                size_t off = 0;
                while (off < data.size()) {
                    ssize_t n = write(p[1], data.data() + off, data.size() - off);
                    if (n <= 0)
                        _exit(3);
                    off += (size_t)n;
                }
                // Closing the write end gives the reader its end of file; without it the digest
                // call would wait for more data for ever.
                close(p[1]);
            });
            char text[33];
            int r = pl_md5_file_str("/dev/stdin", text);
            close(0);
            writer.join();
            _exit(r == 0 && expect == text ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
