// Chained piece reads and writes: batching thresholds and byte-exact
// batches, malformed answers, the answering side, and passes that never
// hand on bytes that were not read.
#include "roreri/tframe/file_chain.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "roreri/basic/pl_vector.h"
#include "roreri/comm/verr.h"
#include "roreri/memory/mem_diff.h"
#include "support/log_capture.h"

namespace {

// A device in memory that counts its calls; the chained calls go through
// the answering side over the same memory, unless a test forges answers.
struct mem_dev {
    std::vector<uint8_t> data;
    // Cuts reads off before the real end of the data, to get short answers.
    size_t end = SIZE_MAX;  // reads stop here
    int preads = 0, pwrites = 0, cpreads = 0, cpwrites = 0;
    std::vector<uint32_t> req_lens, ans_lens;
    std::map<uint64_t, int> written;  // offset -> times written
    // When set, it writes the answer itself and returns its length; the request is not looked at.
    std::function<int32_t(void *ans)> forge;  // a forged answer
};

int32_t md_read(void *user, void *buf, uint32_t len, uint64_t off)
{
    auto *d = static_cast<mem_dev *>(user);
    size_t stop = d->end < d->data.size() ? d->end : d->data.size();
    if (off >= stop) return 0;
    // With stop at 1050, a read of 100 bytes at 1000 returns 50.
    uint32_t n = off + len > stop ? static_cast<uint32_t>(stop - off) : len;
    memcpy(buf, d->data.data() + off, n);
    return static_cast<int32_t>(n);
}

int32_t md_write(void *user, const void *buf, uint32_t len, uint64_t off)
{
    auto *d = static_cast<mem_dev *>(user);
    // A write past the end grows the device, and any gap is filled with zeros.
    if (d->data.size() < off + len) d->data.resize(off + len);
    memcpy(d->data.data() + off, buf, len);
    d->written[off]++;
    return static_cast<int32_t>(len);
}

void md_error(void *, pl_err *errp)
{
    ERRP_SET(errp, -5, "mem device failed");
}

// The answering side uses these directly and not the dev_ functions, so reads and writes made for
// a batch do not raise preads or pwrites.
const file_chain_ops k_ops = {md_read, md_write, md_error};

int32_t dev_pread(void *dev, void *buf, uint32_t len, uint64_t off)
{
    static_cast<mem_dev *>(dev)->preads++;
    return md_read(dev, buf, len, off);
}

int32_t dev_pwrite(void *dev, void *buf, uint32_t len, uint64_t off)
{
    static_cast<mem_dev *>(dev)->pwrites++;
    return md_write(dev, buf, len, off);
}

int32_t dev_cpread(void *dev, void *req, uint32_t req_len, void *ans, uint32_t size)
{
    auto *d = static_cast<mem_dev *>(dev);
    d->cpreads++;
    d->req_lens.push_back(req_len);
    int32_t n = d->forge ? d->forge(ans) : file_chain_cpread_buf(d, &k_ops, req, req_len, ans, size, nullptr);
    // Kept so that tests can check the exact size of each answer.
    d->ans_lens.push_back(static_cast<uint32_t>(n));
    return n;
}

int32_t dev_cpwrite(void *dev, void *req, uint32_t req_len, void *ans, uint32_t size)
{
    auto *d = static_cast<mem_dev *>(dev);
    d->cpwrites++;
    d->req_lens.push_back(req_len);
    return d->forge ? d->forge(ans) : file_chain_cpwrite_buf(d, &k_ops, req, req_len, ans, size, nullptr);
}

struct error_seen {
    std::string op;
    uint64_t off = 0;
    int calls = 0;
};

// Copies the operation and offset out of the state, so the test can look at them after the pass is
// over.
void on_error(file_chain_ctx *c, file_chain_state *s)
{
    auto *e = static_cast<error_seen *>(c->user);
    e->op = s->op;
    e->off = s->err_off;
    e->calls++;
}

std::vector<uint8_t> bytes(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    // i * 7 alone repeats every 256 bytes; adding i >> 8 makes neighbouring 256-byte stretches
    // differ by one, so data that lands one stretch off is noticed.
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return v;
}

void put32(uint8_t *p, int32_t v)
{
    // memcpy also works where p is not aligned for a 32-bit value.
    memcpy(p, &v, 4);  // the test host is little-endian, as the format
}

class Chain : public ::testing::Test {
protected:
    // The callbacks, flags and buffer size are all set before init, and begin then opens the list,
    // so a test can add pieces right away.
    void make(uint32_t buf_size, bool two_sided = false, bool batch = true)
    {
        c.two_sided = two_sided ? 1 : 0;
        c.batch_read = c.batch_write = batch ? 1 : 0;
        c.pread = dev_pread;
        c.pwrite = dev_pwrite;
        c.cpread = dev_cpread;
        c.cpwrite = dev_cpwrite;
        c.on_error = on_error;
        c.user = &err;
        c.buf_size = buf_size;
        ASSERT_EQ(file_chain_init(&c), 0);
        ASSERT_EQ(file_chain_begin(&c), 0);
    }
    void TearDown() override
    {
        // Undoes make() in reverse. Through fresh() it also runs on a context that has never been
        // through init, so both calls have to accept a zeroed one.
        file_chain_end(&c);
        file_chain_exit(&c);
    }
    // A new chain and devices for the next row.
    void fresh()
    {
        TearDown();
        // The context holds an atomic result and cannot be assigned, so it is destroyed and built
        // again in the same place.
        c.~file_chain_ctx();
        new (&c) file_chain_ctx{};
        err = error_seen{};
        in = mem_dev{};
        out = mem_dev{};
    }
    void add(std::initializer_list<std::pair<uint32_t, uint32_t>> pieces)
    {
        for (auto &p : pieces) ASSERT_EQ(file_chain_add(&c, p.first, p.second), 0);
        // A piece of length 0 marks the end of the list.
        ASSERT_EQ(file_chain_add(&c, 0, 0), 0);
    }
    // The index counts pieces after merging, which can be fewer than were added.
    file_chain_piece *piece(int i) { return static_cast<file_chain_piece *>(c.side->pieces->ptrs[i]); }
    file_chain_ctx c{};
    error_seen err;
    mem_dev in, out;
};

TEST_F(Chain, ContiguousPiecesMerge)
{
    make(4096);
    add({{0, 512}, {512, 512}, {1024, 512}});
    ASSERT_EQ(c.side->pieces->count, 1u);
    EXPECT_EQ(piece(0)->offset, 0);
    EXPECT_EQ(piece(0)->len, 1536u);
    // Ending and beginning again empties the list; otherwise the merged piece from above would be
    // counted too.
    file_chain_end(&c);
    file_chain_begin(&c);
    // The gap between 512 and 2048 keeps these two apart.
    add({{0, 512}, {2048, 512}});
    EXPECT_EQ(c.side->pieces->count, 2u);
}

TEST_F(Chain, ThreeSmallPiecesMakeOneExactBatch)
{
    make(4096);
    in.data = bytes(8192, 3);
    add({{100, 100}, {1000, 100}, {3000, 100}});
    uint32_t total = 0;
    ASSERT_EQ(file_chain_pread(&in, &c, 1024, &total), 0);
    EXPECT_EQ(in.cpreads, 1);
    EXPECT_EQ(in.preads, 0);
    // A request is an 8-byte base and 8 bytes for each piece, a delta and a length: 8 + 3 * 8 =
    // 32. The answer puts a 4-byte count before the data of each piece: 3 * (4 + 100) = 312.
    EXPECT_EQ(in.req_lens, std::vector<uint32_t>{32});
    EXPECT_EQ(in.ans_lens, std::vector<uint32_t>{312});
    EXPECT_EQ(total, 300u);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(memcmp(piece(i)->data, in.data.data() + 1024 + piece(i)->offset, 100), 0);
}

TEST_F(Chain, ReadThresholds)
{
    // A piece is batched only while its data and 4-byte count stay below the buffer size: 4091 + 4
    // = 4095 is batched, 4092 + 4 = 4096 is read directly. The last row, 12295 bytes, takes three
    // full reads and one of 7 bytes.
    struct row {
        uint32_t len;
        int cpreads, preads;
    } rows[] = {{4096 - 4, 0, 1}, {4096 - 5, 1, 0}, {3 * 4096 + 7, 0, 4}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.len);
        fresh();
        in = mem_dev{};
        in.data = bytes(65536, 9);
        make(4096);
        add({{512, r.len}});
        ASSERT_EQ(file_chain_pread(&in, &c, 0, nullptr), 0);
        EXPECT_EQ(in.cpreads, r.cpreads);
        EXPECT_EQ(in.preads, r.preads);
        EXPECT_EQ(memcmp(piece(0)->data, in.data.data() + 512, r.len), 0);
    }
}

TEST_F(Chain, WriteThresholdsAndEachPieceOnce)
{
    // A write request carries the data behind 16 bytes, the base and one entry. Here an exact fit
    // is still batched: 4080 + 16 = 4096, while 4081 bytes go out directly.
    struct row {
        uint32_t len;
        int cpwrites, pwrites;
    } rows[] = {{4096 - 16, 1, 0}, {4096 - 15, 0, 1}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.len);
        fresh();
        in = mem_dev{};
        out = mem_dev{};
        in.data = bytes(65536, 5);
        make(4096);
        add({{0, r.len}});
        ASSERT_EQ(file_chain_pread(&in, &c, 0, nullptr), 0);
        // Writes back the buffers filled by the read, with base 100 in place of 0, so the data
        // must move by 100 bytes.
        ASSERT_EQ(file_chain_pwrite(&out, &c, 100, nullptr), 0);
        EXPECT_EQ(out.cpwrites, r.cpwrites);
        EXPECT_EQ(out.pwrites, r.pwrites);
        ASSERT_GE(out.data.size(), 100 + r.len);
        EXPECT_EQ(memcmp(out.data.data() + 100, in.data.data(), r.len), 0);
    }
    // many small pieces, then large ones: every piece lands exactly once
    fresh();
    in = mem_dev{};
    out = mem_dev{};
    in.data = bytes(1 << 20, 1);
    make(4096);
    // Pieces of 300 to 399 bytes start 1000 apart, so none of them touch and merge.
    for (uint32_t i = 0; i < 100; i++) ASSERT_EQ(file_chain_add(&c, i * 1000, 300 + i), 0);
    ASSERT_EQ(file_chain_add(&c, 200000, 20000), 0);
    ASSERT_EQ(file_chain_add(&c, 300000, 9000), 0);
    ASSERT_EQ(file_chain_add(&c, 0, 0), 0);
    ASSERT_EQ(file_chain_pread(&in, &c, 0, nullptr), 0);
    uint32_t total = 0;
    ASSERT_EQ(file_chain_pwrite(&out, &c, 0, &total), 0);
    EXPECT_EQ(total, 100u * 300 + 99 * 100 / 2 + 20000 + 9000);
    // The small pieces alone hold 34950 bytes, far more than one 4096-byte buffer can carry.
    EXPECT_GT(out.cpwrites, 1);
    for (uint32_t i = 0; i < 100; i++) EXPECT_EQ(out.written[i * 1000], 1) << i;
    for (const auto &w : out.written) {
        if (w.first >= 200000) continue;
        EXPECT_EQ(w.second, 1) << w.first;
        // 300 bytes is the length of the shortest small piece, so the comparison fits all of them.
        EXPECT_EQ(memcmp(out.data.data() + w.first, in.data.data() + w.first, 300), 0);
    }
}

TEST_F(Chain, MalformedAnswers)
{
    // Each row forges one answer to a request for two pieces of 100 bytes and names the log line
    // it must cause. A well-formed full entry of a read answer takes 104 bytes; an answer to a
    // write is only a 4-byte count per piece.
    struct row {
        const char *name;
        bool write;
        std::function<int32_t(void *)> forge;
        const char *line;
    } rows[] = {
        {"one entry too many", false,
         [](void *a) {
             auto *p = static_cast<uint8_t *>(a);
             // Three entries, each valid in itself, answer a request for two.
             for (int i = 0; i < 3; i++) put32(p + i * 104, 100);
             return 312;
         },
         "idx=2 error: Too much Data"},
        {"n > len", false, [](void *a) { put32(static_cast<uint8_t *>(a), 101); return 105; },
         "len=101 error: Data may be incorrect or incomplete"},
        {"n < 0", false, [](void *a) { put32(static_cast<uint8_t *>(a), -3); return 4; },
         "len=-3 error: Data may be incorrect or incomplete"},
        {"truncated data", false, [](void *a) { put32(static_cast<uint8_t *>(a), 100); return 50; },
         "len=100 error: Data may be incorrect or incomplete"},
        {"stray bytes", false, [](void *a) { put32(static_cast<uint8_t *>(a), 100); return 106; },
         "blen=2 error: Not Enough Data"},
        {"w > len", true, [](void *a) { put32(static_cast<uint8_t *>(a), 101); return 4; },
         "len=101 error: Data may be incorrect or incomplete"},
        {"w < 0", true, [](void *a) { put32(static_cast<uint8_t *>(a), -1); return 4; },
         "len=-1 error: Data may be incorrect or incomplete"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fresh();
        in = mem_dev{};
        out = mem_dev{};
        in.data = bytes(8192, 2);
        make(4096);
        add({{0, 100}, {1000, 100}});
        log_capture cap;
        int rc;
        if (r.write) {
            // The write pass needs filled pieces, so an honest read comes first and only the
            // output device forges its answer.
            ASSERT_EQ(file_chain_pread(&in, &c, 0, nullptr), 0);
            out.forge = r.forge;
            rc = file_chain_pwrite(&out, &c, 0, nullptr);
        } else {
            in.forge = r.forge;
            rc = file_chain_pread(&in, &c, 0, nullptr);
        }
        EXPECT_EQ(rc, -1);
        const std::string logged = log_capture::join(cap.take());
        EXPECT_NE(logged.find(r.line), std::string::npos) << logged;
    }
}

TEST_F(Chain, ShortAnswerFailsThePassAndNothingIsWritten)
{
    make(4096);
    in.data = bytes(8192, 4);
    in.end = 1050;  // the second piece comes back short, the third not at all
    add({{0, 100}, {1000, 100}, {2000, 100}});
    ASSERT_EQ(file_chain_pread(&in, &c, 0, nullptr), -1);
    EXPECT_EQ(err.calls, 1);
    EXPECT_EQ(err.op, "cpread");
    // The offset reported is that of the first piece that came back short.
    EXPECT_EQ(err.off, 1000u);
    // One whole entry of 104 bytes, then a count and the 50 bytes before the cut; the third piece
    // adds nothing.
    EXPECT_EQ(in.ans_lens, std::vector<uint32_t>{104 + 54});
}

TEST_F(Chain, ShortWriteFailsThePass)
{
    make(4096);
    in.data = bytes(8192, 4);
    add({{0, 100}, {1000, 100}});
    ASSERT_EQ(file_chain_pread(&in, &c, 0, nullptr), 0);
    // Well formed, but the second piece reports 10 of 100 bytes written. That must fail the pass
    // just as a malformed answer does.
    out.forge = [](void *a) {
        put32(static_cast<uint8_t *>(a), 100);
        put32(static_cast<uint8_t *>(a) + 4, 10);
        return 8;
    };
    EXPECT_EQ(file_chain_pwrite(&out, &c, 0, nullptr), -1);
    EXPECT_EQ(err.op, "cpwrite");
}

int32_t stop_now(file_chain_ctx *c, file_chain_state *)
{
    // The stored value is what the pass has to return, in place of the -1 of an ordinary failure.
    c->result.store(-8);
    return 1;
}

TEST_F(Chain, StoppedPassEndsWithStop)
{
    make(4096);
    c.progress = stop_now;
    in.data = bytes(8192, 4);
    add({{0, 100}});
    EXPECT_EQ(file_chain_pread(&in, &c, 0, nullptr), -8);
}

TEST_F(Chain, DiffComparesBothSides)
{
    make(4096, true);
    in.data = bytes(8192, 6);
    out.data = in.data;
    // One changed byte lies in the first piece (1000 to 1099), the other in the second (4096 to
    // 8191), so both pieces have to be compared.
    out.data[1010] ^= 0xff;
    out.data[5000] ^= 0x0f;
    add({{1000, 100}, {4096, 4096}});
    ASSERT_EQ(file_chain_pread(&in, &c, 0, nullptr), 0);
    ASSERT_EQ(file_chain_pread2(&out, &c, 0, nullptr), 0);
    mem_diff_ctx *d = mem_diff_new(2, 100);
    ASSERT_EQ(file_chain_diff(&c, d), 0);
    EXPECT_EQ(mem_diff_get_count(d), 2u);
    EXPECT_EQ(mem_diff_get_status(d), MDIFF_ST_DIFF);
    mem_diff_free(d);
}

TEST(ChainAnswer, RefusesBadRequests)
{
    mem_dev d;
    d.data = bytes(4096, 8);
    uint8_t req[64] = {};
    uint8_t ans[256];
    pl_err e = {};
    log_capture cap;
    // After the 8-byte base only 4 of the 12 bytes are left, less than one 8-byte entry.
    EXPECT_EQ(file_chain_cpread_buf(&d, &k_ops, req, 12, ans, sizeof(ans), &e), -1);
    EXPECT_STREQ(errp_str(&e), "invalid param lbs=4 <8");
    EXPECT_EQ(e.code, -1);
    EXPECT_NE(log_capture::join(cap.take()).find("lbs=4 <8"), std::string::npos);
    // base + delta below 0, and past the largest offset
    struct row {
        uint64_t base;
        int32_t delta;
    } rows[] = {{10, -11}, {UINT64_MAX - 5, 10}, {static_cast<uint64_t>(INT64_MAX), 1}};
    for (const row &r : rows) {
        uint64_t b = r.base;
        memcpy(req, &b, 8);
        put32(req + 8, r.delta);
        put32(req + 12, 4);
        e = {};
        EXPECT_EQ(file_chain_cpread_buf(&d, &k_ops, req, 16, ans, sizeof(ans), &e), -1);
        EXPECT_EQ(e.code, -1);
        // With length 0 the 16-byte write request needs no data behind it, so the offset is the
        // only thing left to refuse.
        put32(req + 12, 0);
        EXPECT_EQ(file_chain_cpwrite_buf(&d, &k_ops, req, 16, ans, sizeof(ans), &e), -1);
    }
}

TEST(ChainAnswer, ShortReadEndsTheAnswer)
{
    mem_dev d;
    d.data = bytes(1000, 8);
    uint8_t req[40] = {};
    uint64_t base = 900;
    memcpy(req, &base, 8);
    put32(req + 8, 0), put32(req + 12, 50);     // whole
    put32(req + 16, 80), put32(req + 20, 50);   // 20 bytes left
    // Offset 900 - 900 = 0 is readable and would add 12 bytes, so the expected length of 78 shows
    // that the answer ended at the short piece.
    put32(req + 24, -900), put32(req + 28, 8);  // never reached
    uint8_t ans[256];
    EXPECT_EQ(file_chain_cpread_buf(&d, &k_ops, req, 32, ans, sizeof(ans), nullptr), 4 + 50 + 4 + 20);
    int32_t n = 0;
    // The second entry starts after the 4 + 50 bytes of the first; its data follows at 58 and
    // comes from offset 900 + 80 = 980.
    memcpy(&n, ans + 54, 4);
    EXPECT_EQ(n, 20);
    EXPECT_EQ(memcmp(ans + 58, d.data.data() + 980, 20), 0);
}

}  // namespace
