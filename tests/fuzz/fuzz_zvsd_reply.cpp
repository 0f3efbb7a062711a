// The remote file service client's side of the wire: the input is what the
// server sends.  Byte 0 sets up the session (server version, codec, block
// size); then come steps of [op][arg][length, 16 bits little-endian][the
// server's bytes for the op].  Each op is one call of the client (login,
// reads raw and packed, listings, status and control requests ...); its
// server bytes are all waiting on the channel when the call starts, as if
// the server had answered every request at once.
//
// A reply must carry the code of the request it answers, and the client
// ends the session on any other: the target walks the frames of a step and
// writes into each the code the op's next request has (bit 7 of the op
// byte keeps the codes as they are).  Bytes an op leaves unread would end
// the session at its next request: the input ends there.
//
// The channel is one end of a socket pair, typed as a serial channel with
// no time to wait: a read takes what waits, and the channel never reports
// bytes waiting, so the session's out-of-step checks on waiting bytes are
// not reached here (the unit tests of the client cover them).
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "libzvsd/sd_client.h"
#include "libzvsd/sd_internal.h"
#include "roreri/string/str_tool.h"

namespace {

// The socket pair: the client's end [0], the server's end [1].
struct wire {
    int fd[2] = {-1, -1};
    wire()
    {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd) != 0) {
            perror("socketpair");
            abort();
        }
        const int big = 4 << 20;
        setsockopt(fd[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
        setsockopt(fd[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    }
    static void drain(int s)
    {
        uint8_t b[65536];
        while (read(s, b, sizeof(b)) > 0) {
        }
    }
    // Bytes the client has not read.
    int unread() const
    {
        int n = 0;
        return ioctl(fd[0], FIONREAD, &n) == 0 ? n : 0;
    }
    // Puts the server's bytes of a step on the channel (what does not fit
    // is dropped).
    void put(const uint8_t *p, size_t n) const
    {
        while (n > 0) {
            const ssize_t w = write(fd[1], p, n);
            if (w <= 0) return;
            p += w;
            n -= size_t(w);
        }
    }
    void clear() const
    {
        drain(fd[0]);
        drain(fd[1]);
    }
};

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The server versions the client tells apart, and the flags it derives
// from them at connect.
struct profile {
    const char *ver;
    uint8_t windows;
};
constexpr profile k_profiles[] = {{"1.8.5", 0}, {"1.5.0", 0}, {"1.8.5", 1}, {"1.6.0", 0}};
constexpr int32_t k_block_sizes[] = {4096, 256, 16384, 65536};

struct state {
    zvsd_cli_ctx *s = nullptr;
    zvsd_cli_file *f = nullptr;  // the file the ops use
    zvsd_cli_dir *d = nullptr;   // the directory the ops use
    pl_err err{};
};

// A handle of the session as an open would leave it, without a request.
zvsd_cli_file *fake_file(zvsd_cli_ctx *s)
{
    zvsd_cli_file *f = cli_file_new(s, "/a.bin", 1);
    if (!f || cli_file_add(s, f) != 0) abort();
    f->fd = 5;
    return f;
}

zvsd_cli_dir *fake_dir(zvsd_cli_ctx *s)
{
    auto *d = static_cast<zvsd_cli_dir *>(os_malloc0(sizeof(zvsd_cli_dir)));
    if (!d) abort();
    d->kind = ZVSD_KIND_DIR;
    d->session = s;
    d->fd = 6;
    d->cursor = -1;
    if (ptr_vector_mt_push_back(&s->dirs, d) < 0) abort();
    return d;
}

void open_session(state &st, uint8_t cfg, const wire &w)
{
    zvsd_cli_ctx *s = new zvsd_cli_ctx{};
    s->kind = ZVSD_KIND_CTX;
    s->net.type = NET_SERIAL_TYPE;
    s->net.handle = reinterpret_cast<void *>(intptr_t(w.fd[0]));
    s->net.timeout_ms = 0;  // everything the server says is there already
    s->errp = &st.err;
    const profile &p = k_profiles[cfg & 3];
    strcpy(s->srv_ver, p.ver);
    s->is_153 = str_ver_cmp(p.ver, "1.5.3") >= 0;
    s->is_164 = str_ver_cmp(p.ver, "1.6.4") >= 0;
    s->is_182 = str_ver_cmp(p.ver, "1.8.2") >= 0;
    s->is_185 = str_ver_cmp(p.ver, "1.8.5") >= 0;
    s->windows = p.windows;
    s->read_timeout_ms = 15000;
    s->write_timeout_ms = 8000;
    strcpy(s->codec.name, (cfg & 4) ? "none" : "lz4");
    if (zcomp_open_ex(&s->codec) != 0) abort();
    s->block_size = k_block_sizes[(cfg >> 3) & 3];
    s->files.use_lock = 1;
    s->dirs.use_lock = 1;
    if (ptr_vector_mt_init(&s->files) < 0 || ptr_vector_mt_init(&s->dirs) < 0) abort();
    st.s = s;
    st.f = fake_file(s);
    st.d = fake_dir(s);
}

// The request codes an op sends, in order; the last one repeats (a read
// in several chunks, a listing fetched more than once).
struct codes {
    uint8_t c[8];
    int n = 0;
    void add(int code) { c[n < 7 ? n++ : 7] = uint8_t(code); }
    uint8_t at(int k) const { return n == 0 ? 0 : c[k < n ? k : n - 1]; }
};

// Writes the op's codes into the frames of its server bytes, as far as
// they frame.
void patch_codes(uint8_t *p, size_t n, const codes &cs)
{
    size_t at = 0;
    for (int k = 0; at + 8 <= n && p[at] == 'Z' && p[at + 1] == 'V'; k++) {
        p[at + 3] = cs.at(k);
        const uint32_t raw = be32(p + at + 4) & MSG_ATTR_LEN_MASK;
        if (raw < 4) break;
        at += 4 + ((raw + 3) & ~size_t(3));
    }
}

enum op_kind {
    OP_LOGIN,
    OP_OPEN,
    OP_PREAD,
    OP_PREADZ,
    OP_PWRITE,
    OP_SEEK,
    OP_SIZE,
    OP_SET_SIZE,
    OP_FLUSH,
    OP_CLOSE,
    OP_STAT,
    OP_FSTAT,
    OP_VOLUME,
    OP_LSBLK,
    OP_INFO,
    OP_PUT,
    OP_DIR_OPEN,
    OP_DIR_READ,
    OP_DIR_SEEK,
    OP_DIR_CLOSE,
    OP_STAT_LINE,
    OP_QUERY_10,
    OP_HASH_GET,
    OP_HASH_ALGO,
    OP_HASH_CAL,
    OP_COUNT_CAL,
    OP_CHAIN,
    OP_PWRITEX,
    OP_QUERY_10001,
    OP_READONLY,
    OP_PING,
    OP_CODEC,
    OP_QUERY_10009,
    OP_QUERY_OUT,
    OP_TIMES,
    OP_PWRITEZ,
    OP_COUNT
};

// A length for a transfer: small ones, the block size and around it.
int32_t length_of(const zvsd_cli_ctx *s, uint8_t arg)
{
    const int32_t bs = s->block_size;
    const int32_t lens[] = {1, 100, 512, bs - 1, bs, bs + 1, 2 * bs, 3 * bs + 7};
    return lens[arg & 7];
}

// An offset: the current one, or a place given by the arg.
uint64_t offset_of(uint8_t arg) { return (arg & 8) ? UINT64_MAX : uint64_t(arg >> 4) * 1000; }

// The requests a transfer makes before its own: the file's time-out and,
// for servers without positioned transfers, a seek.
void transfer_prefix(const zvsd_cli_ctx *s, const zvsd_cli_file *f, bool write, uint64_t off, codes *cs)
{
    if (write ? f->wt_pending : f->rt_pending) cs->add(20);
    if (off != UINT64_MAX && !s->is_164) cs->add(15);
}

bool ver_at_least(const zvsd_cli_ctx *s, const char *v) { return str_ver_cmp(s->srv_ver, v) >= 0; }

// The codes the op will send.
codes plan(const state &st, int op, uint8_t arg, const uint8_t *bytes, size_t n)
{
    const zvsd_cli_ctx *s = st.s;
    codes cs;
    switch (op) {
    case OP_LOGIN: {
        // the answer to the first tells which login follows
        const uint8_t proto = s->srv_proto_ver ? s->srv_proto_ver : (n > 2 ? bytes[2] : 0);
        cs.add(1);
        if (proto == 1) {
            cs.add(1);
        } else {
            cs.add(90);
            cs.add(91);
        }
        break;
    }
    case OP_OPEN: cs.add(10); break;
    case OP_PREAD:
    case OP_PREADZ: {
        const uint64_t off = offset_of(arg);
        transfer_prefix(s, st.f, false, off, &cs);
        cs.add(s->is_164 && off != UINT64_MAX ? 29 : 12);
        break;
    }
    case OP_PWRITE:
    case OP_PWRITEZ: {
        const uint64_t off = offset_of(arg);
        transfer_prefix(s, st.f, true, off, &cs);
        cs.add(s->is_164 && off != UINT64_MAX ? 30 : 13);
        break;
    }
    case OP_TIMES: cs.add((arg & 1) ? 23 : (s->is_153 ? 27 : 22)); break;
    case OP_SEEK: cs.add(15); break;
    case OP_SIZE: cs.add(19); break;
    case OP_SET_SIZE:
        cs.add(16);
        cs.add(15);
        break;
    case OP_FLUSH: cs.add(14); break;
    case OP_CLOSE: cs.add(11); break;
    case OP_STAT: cs.add((arg & 1) ? 28 : (s->is_153 ? 7 : 6)); break;
    case OP_FSTAT: cs.add(s->is_153 ? 26 : 21); break;
    case OP_VOLUME: cs.add(5); break;
    case OP_LSBLK: cs.add(3); break;
    case OP_INFO: cs.add(4); break;
    case OP_PUT: cs.add(9); break;
    case OP_DIR_OPEN: cs.add(s->is_185 ? 45 : 41); break;
    case OP_DIR_READ: cs.add(s->is_153 ? 44 : 42); break;
    case OP_DIR_CLOSE: cs.add(43); break;
    case OP_PWRITEX:
        if (st.f->wt_pending) cs.add(20);
        cs.add(ver_at_least(s, "1.6.2") ? 8 : 50);
        break;
    case OP_PING:
    case OP_CODEC: cs.add(20); break;
    default: cs.add(8); break;  // the requests with an output
    }
    return cs;
}

// A failed call leaves its cause in the error record.
void failed_with_cause(const state &st, int64_t r)
{
    if (r < 0 && st.err.code == 0) abort();
}

void check_entry(const zvsd_dirent *e)
{
    if (strnlen(e->text1, sizeof(e->text1)) == sizeof(e->text1) ||
        strnlen(e->text2, sizeof(e->text2)) == sizeof(e->text2))
        abort();
}

// An output buffer of exactly n bytes, none of them NUL, so that a text
// the client forgets to terminate and a write past the end are both seen.
std::vector<char> out_buf(size_t n) { return std::vector<char>(n, 'U'); }

bool terminated(const std::vector<char> &out) { return memchr(out.data(), 0, out.size()) != nullptr; }

void run_op(state &st, int op, uint8_t arg)
{
    zvsd_cli_ctx *s = st.s;
    const bool ended = s->out_of_step != 0;
    st.err = {};
    switch (op) {
    case OP_LOGIN:
        zvsd_cli_login(s, "alice", "pw");
        break;
    case OP_OPEN: {
        // read-only, or read-write and created
        zvsd_cli_file *f = zvsd_cli_open(s, "/a.bin", (arg & 1) ? 4 | 8 : 1);
        if (f) st.f = f;
        break;
    }
    case OP_PREAD: {
        const int32_t len = length_of(s, arg);
        std::vector<uint8_t> buf(static_cast<size_t>(len));
        const uint64_t pos = st.f->pos;
        const int64_t r = zvsd_cli_pread(st.f, buf.data(), len, offset_of(arg));
        if (r < -1 || r > len || (ended && r != -1)) abort();
        failed_with_cause(st, r);
        if (r >= 0 && offset_of(arg) == UINT64_MAX && st.f->pos != pos + uint64_t(r)) abort();
        break;
    }
    case OP_PREADZ: {
        const int32_t len = length_of(s, arg);
        std::vector<uint8_t> buf(2 * size_t(len));
        uint32_t packed = 0;
        const int64_t r = zvsd_cli_preadz(st.f, buf.data(), len, &packed, offset_of(arg));
        if (r < -1 || r > len || (r >= 0 && packed > 2 * uint32_t(len)) || (ended && r != -1)) abort();
        failed_with_cause(st, r);
        break;
    }
    case OP_PWRITE: {
        const int32_t len = length_of(s, arg) % 4096 + 1;
        std::vector<uint8_t> buf(static_cast<size_t>(len), arg);
        const int64_t r = zvsd_cli_pwrite(st.f, buf.data(), len, offset_of(arg));
        if (r < -1 || (ended && r != -1)) abort();
        failed_with_cause(st, r);
        break;
    }
    case OP_SEEK:
        zvsd_cli_seek(st.f, int64_t(arg) * 100, arg % 3);
        break;
    case OP_SIZE:
        zvsd_cli_get_size(st.f);
        break;
    case OP_SET_SIZE:
        zvsd_cli_set_size(st.f, uint64_t(arg) * 512);
        break;
    case OP_FLUSH:
        zvsd_cli_flush(st.f);
        break;
    case OP_CLOSE:
        zvsd_cli_close(st.f);
        st.f = fake_file(s);
        break;
    case OP_STAT: {
        zvsd_stat out{};
        const int r = (arg & 1) ? zvsd_cli_stat2(s, "/a.bin", &out) : zvsd_cli_stat(s, "/a.bin", &out);
        if (ended && r != -1) abort();
        break;
    }
    case OP_FSTAT: {
        zvsd_stat out{};
        zvsd_cli_fstat(st.f, &out);
        break;
    }
    case OP_VOLUME: {
        zvsd_vol_info v{};
        if (zvsd_cli_volume_info(s, "/", &v) == 0 &&
            (strnlen(v.fs_name, sizeof(v.fs_name)) == sizeof(v.fs_name) ||
             strnlen(v.vol_name, sizeof(v.vol_name)) == sizeof(v.vol_name)))
            abort();
        break;
    }
    case OP_LSBLK: {
        std::vector<char> buf = out_buf(size_t(arg) + 1);
        if (zvsd_cli_lsblk(s, buf.data(), int(buf.size())) == 0 && !terminated(buf)) abort();
        break;
    }
    case OP_INFO: {
        std::vector<char> buf = out_buf(size_t(arg) * 32 + 1);
        if (zvsd_cli_info(s, buf.data(), buf.size()) == 0 && !terminated(buf)) abort();
        break;
    }
    case OP_PUT: {
        const char data[] = "put data";
        zvsd_cli_put(s, "/", "p.txt", data, int(arg % sizeof(data)), 0);
        break;
    }
    case OP_DIR_OPEN: {
        zvsd_cli_dir *d = zvsd_cli_opendir(s, "/", (arg & 1) ? "*.bin" : nullptr, 0);
        if (d) st.d = d;
        break;
    }
    case OP_DIR_READ:
        // a listing ends with an empty line: a bound keeps an endless one
        // from holding the target
        for (int i = 0; i <= arg; i++) {
            const zvsd_dirent *e = zvsd_cli_readdir(st.d);
            if (!e) break;
            check_entry(e);
        }
        break;
    case OP_DIR_SEEK:
        zvsd_cli_seekdir(st.d, arg);
        break;
    case OP_DIR_CLOSE:
        zvsd_cli_closedir(st.d);
        st.d = fake_dir(s);
        break;
    case OP_STAT_LINE: {
        zvsd_dirent e{};
        if (zvsd_cli_stat_10006(s, "/a.bin", arg, &e) == 0) check_entry(&e);
        break;
    }
    case OP_QUERY_10: {
        // the output's length; terminated when there is room after it
        std::vector<char> out = out_buf(arg);
        const int r = zvsd_cli_query_10(s, out.data(), int(out.size()));
        if (r > int(out.size()) || (r >= 0 && r < int(out.size()) && out[size_t(r)] != 0)) abort();
        break;
    }
    case OP_HASH_GET: {
        static const uint32_t sizes[] = {16, 20, 32, 64};
        std::vector<uint8_t> out(sizes[arg & 3]);
        zvsd_cli_hash_get(st.f, 1u << (arg >> 2 & 7), out.data(), uint32_t(out.size()));
        break;
    }
    case OP_HASH_ALGO: {
        uint64_t kinds = 0;
        zvsd_cli_hash_algo(st.f, &kinds);
        break;
    }
    case OP_HASH_CAL: {
        std::vector<char> out = out_buf(size_t(arg) + 1);
        const int r = (arg & 1) ? zvsd_cli_hash_get2(st.f, out.data(), uint32_t(out.size()))
                                : zvsd_cli_hash_cal(st.f, 0, 4096, out.data(), uint32_t(out.size()));
        if (r == 0 && !terminated(out)) abort();
        break;
    }
    case OP_COUNT_CAL: {
        std::vector<char> out = out_buf(size_t(arg) * 16 + 1);
        if (zvsd_cli_bcount_cal(st.f, 0, 4096, out.data(), uint32_t(out.size())) == 0 && !terminated(out)) abort();
        break;
    }
    case OP_CHAIN: {
        // base 0, then (delta, length) pairs
        const uint8_t req[24] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0, 0, 2, 0, 0, 50, 0, 0, 0};
        std::vector<uint8_t> ans(size_t(arg) + 1);
        const int64_t r = zvsd_cli_chain_pread(st.f, req, sizeof(req), ans.data(), uint32_t(ans.size()));
        if (r > int64_t(ans.size())) abort();
        break;
    }
    case OP_PWRITEX: {
        const uint32_t len = uint32_t(arg) * 100;
        const int64_t r = zvsd_cli_pwritex(st.f, 0, len, 0);
        if (r > int64_t(len) && ver_at_least(s, "1.6.2")) abort();
        break;
    }
    case OP_QUERY_10001: {
        uint64_t vals[11];
        zvsd_cli_query_10001(s, "q", vals);
        break;
    }
    case OP_READONLY: {
        int ro = 0;
        zvsd_cli_allow_set_readonly(s, &ro);
        break;
    }
    case OP_PING:
        zvsd_cli_ping(s);
        break;
    case OP_CODEC: {
        static const char *const names[] = {"lz4", "none", "zz"};
        cli_file_ioctl(s, 0, 10001, names[arg % 3], -1);
        break;
    }
    case OP_QUERY_10009: {
        uint32_t v = 0;
        zvsd_cli_query_10009(s, arg, &v);
        break;
    }
    case OP_QUERY_OUT: {
        // the outputs of request 8 copied into the caller's room and
        // terminated when there is room after them
        std::vector<char> out = out_buf(size_t(arg >> 3) * 64 + 1);
        const int olen = int(out.size());
        int r = -1;
        switch (arg & 7) {
        case 0: r = zvsd_cli_query_10002(s, "t", out.data(), olen); break;
        case 1: r = zvsd_cli_query_10004(s, "a", "b", out.data(), olen); break;
        case 2:
            out.back() = 0;
            r = zvsd_cli_query_10007(s, out.data(), olen, "b");
            break;
        case 3: r = zvsd_cli_query_12(s, "a", "b", out.data(), olen); break;
        case 4: r = zvsd_cli_vss_mount(s, "v", out.data(), olen); break;
        case 5: r = zvsd_cli_rdir_10123(s, out.data(), olen); break;
        case 6: r = zvsd_cli_rdir_10132(s, out.data(), olen, "t"); break;
        default: r = zvsd_cli_smart_a(s, "sda", out.data(), olen); break;
        }
        if (r > olen) abort();
        break;
    }
    case OP_TIMES:
        if (arg & 1) {
            zvsd_cli_range_op(st.f, arg, 512, 4096);
        } else {
            const zvsd_times t = {1, 2, 3, 4, 5, 6};
            zvsd_cli_set_times(st.f, &t);
        }
        break;
    case OP_PWRITEZ: {
        // a packed block as a reader got it, passed on unopened
        const int32_t len = length_of(s, arg) % 4096 + 1;
        std::vector<uint8_t> buf(static_cast<size_t>(len) + 1, arg);
        buf[0] = uint8_t(len < 15 ? len << 4 : 0xf0);
        const int64_t r = zvsd_cli_pwritez(st.f, buf.data(), len, len < 15 ? len + 1 : 1, offset_of(arg));
        if (r < -1 || r > len || (ended && r != -1)) abort();
        break;
    }
    default: break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > (1u << 20)) return 0;
    fuzz::setup();
    static const bool started = [] {
        zvsd_cli_init();
        return true;
    }();
    (void)started;
    static const wire w;
    w.clear();
    state st;
    open_session(st, data[0], w);
    std::vector<uint8_t> bytes;
    size_t at = 1;
    for (int step = 0; step < 32 && at + 4 <= size; step++) {
        const int op = (data[at] & 0x7f) % OP_COUNT;
        const bool keep_codes = (data[at] & 0x80) != 0;
        const uint8_t arg = data[at + 1];
        size_t n = size_t(data[at + 2]) | size_t(data[at + 3]) << 8;
        at += 4;
        if (n > size - at) n = size - at;
        bytes.assign(data + at, data + at + n);
        at += n;
        if (!keep_codes) patch_codes(bytes.data(), n, plan(st, op, arg, bytes.data(), n));
        w.put(bytes.data(), n);
        run_op(st, op, arg);
        // the client sends requests the server's end takes and drops
        wire::drain(w.fd[1]);
        if (w.unread() > 0) break;
    }
    zvsd_cli_exit_quiet(st.s);
    w.clear();
    return 0;
}
