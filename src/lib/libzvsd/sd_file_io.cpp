// Plain I/O on remote files of the service: open, reads and writes with
// and without an offset, packed blocks, flush, seek, length, handle
// information, the per-file time-outs and close.  Status, times, ranges and
// the further opens are in sd_file_status.cpp.
#include <cstdio>
#include <cstring>

#include "libzvsd/sd_client.h"
#include "libzvsd/sd_internal.h"
#include "libzvsd/sd_log.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/os_file2.h"
#include "roreri/string/str_escape2.h"
#include "roreri/string/str_safe.h"

namespace {

constexpr const char *k_src = "src/lib/libzvsd/sd_file_io.cpp";

// Sends request 10 and hands back the remote fd; *fd is written on success alone. It keeps no
// local state: zvsd_cli_open builds the file around it.
int cli_open(zvsd_cli_ctx *s, const char *path, int mode, uint64_t *fd)
{
    SDCLI_VERB("open mode=%d\n", mode);
    // Declared outside the branch because path may point into it until the request is built.
    char list[4096];
    if (mode & 0x80000) {
        str_escape_tab_zz_buf(path, 4096, list, sizeof(list));
        // The escaped form of an empty list is exactly these four characters. It ends with status
        // 9 before any request is begun.
        if (strcmp(list, "\\0\\0") == 0)
            return 9;
        path = list;
    }
    int st = cli_req_begin(s);
    if (st)
        return st;
    // The cast through int64_t keeps the sign: a mode of -1 goes out as 64 one bits.
    if (msg_add_string(&s->send_buf, "path", path) < 0 || msg_add_u64(&s->send_buf, "mode", uint64_t(int64_t(mode))) < 0)
        return 5;
    cli_reply r{};
    st = cli_req_run(s, 10, CLI_P_FD, &r);
    if (st == 2)
        SDCLI_ERR("parse data error\n");
    if (!st)
        *fd = uint64_t(cli_reply_i64(r, 2));
    return st;
}

// Sends request 15 and returns the position that the server reports. It does not touch any local
// position; zvsd_cli_seek stores the result in f->pos.
int cli_seek(zvsd_cli_ctx *s, uint64_t fd, int64_t offset, int whence, uint64_t *out)
{
    SDCLI_VERB("offset=%llu mode=%d\n", (unsigned long long)offset, whence);
    int st = cli_req_begin(s);
    if (st)
        return st;
    if (msg_add_u64(&s->send_buf, "fd", fd) < 0 || msg_add_u64(&s->send_buf, "offset", uint64_t(offset)) < 0 ||
        msg_add_u64(&s->send_buf, "mode", uint64_t(int64_t(whence))) < 0)
        return 5;
    cli_reply r{};
    st = cli_req_run(s, 15, CLI_P_SEEK, &r);
    if (!st)
        *out = uint64_t(cli_reply_i64(r, 2));
    return st;
}

}  // namespace

// Fills *info from the reply to request 19 and leaves it unchanged on failure. Reply slots 2 to 6
// hold type, size, offset, sector size and model; a model text too long for its array is cut.
int cli_handle_info(zvsd_cli_ctx *s, uint64_t fd, os_file_info *info)
{
    int st = cli_req_begin(s);
    if (st)
        return st;
    if (msg_add_u64(&s->send_buf, "fd", fd) < 0)
        return 5;
    cli_reply r{};
    st = cli_req_run(s, 19, CLI_P_HINFO, &r);
    if (!st) {
        info->type = uint32_t(cli_reply_i32(r, 2));
        info->size = cli_reply_i64(r, 3);
        info->offset = cli_reply_i64(r, 4);
        info->sector_size = uint32_t(cli_reply_i32(r, 5));
        str_safecopy_trunc(info->model, sizeof(info->model), msg_get_string(r.tb[6]));
    }
    return st;
}

namespace {

// A packed block as the reply gave it: dlen packed bytes said to hold rlen
// plain bytes (0 <= rlen <= len).  It is handed on unopened, so it must
// unpack to exactly rlen bytes here: a receiver that stores packed blocks
// as they come (a container output) would keep one that does not.  0, or
// status 7.
int check_packed(zvsd_cli_ctx *s, int code, const void *data, int dlen, int32_t rlen, int32_t len)
{
    // The limit of twice the length is also what protects cli_read_imp's copy into the caller's
    // buffer. It is computed in 64 bits because 2 * len overflows an int32_t from 1073741824 on.
    // For a len of 65536, up to 131072 packed bytes pass.
    if (int64_t(dlen) > 2 * int64_t(len) || rlen < 0 || rlen > len) {
        SDCLI_DBG("pack_len=%u > 2*len=%u\n", unsigned(dlen), unsigned(2 * len));
        return cli_status(s, 7, "reply to request %d: %d packed bytes of length %d where %d were asked", code, dlen,
                          rlen, len);
    }
    // nothing packed is the end of the file, never a block of rlen bytes
    if (dlen == 0)
        return rlen == 0 ? 0 : cli_status(s, 7, "reply to request %d: no packed data for a length of %d", code, rlen);
    void *plain = nullptr;
    // The plain bytes go to scratch space and are not used; only the outcome of the unpacking
    // matters here.
    if (zcomp_unpack_scratch(&s->codec, data, dlen, &plain, uint32_t(rlen)) != 0) {
        SDCLI_DBG("sdcomp_unpack pack_len=%d buf_len=%d ret=%d\n", dlen, rlen, -1);
        return cli_status(s, 7, "reply to request %d: packed data that does not unpack to its length of %d", code,
                          rlen);
    }
    return 0;
}

// Request 12 or 29.  Unpacked into (buf, cap) with *got, or the packed
// bytes as they came (at most 2 * len) with *packed and *plain.  A reply
// followed by bytes no request asked for ends the session (status 11).
int cli_read_imp(zvsd_cli_ctx *s, uint64_t fd, void *buf, int32_t len, int32_t *got, uint32_t *packed, bool raw,
                 bool at, uint64_t offset)
{
    int st = cli_req_begin(s);
    if (st)
        return st;
    if (msg_add_u64(&s->send_buf, "fd", fd) < 0 || msg_add_u32(&s->send_buf, "len", uint32_t(len)) < 0 ||
        (at && msg_add_u64(&s->send_buf, "offset", offset) < 0))
        return 5;
    const int code = at ? 29 : 12;
    cli_reply r{};
    // Raw reads stay out of this branch because their data must pass check_packed first.
    if (!raw && s->codec.id == ZCOMP_ID_NONE && s->codec.instance && !s->repair_enabled) {
        // unpacked data: straight from the channel into the caller's buffer
        st = zvsd_cli_send_built(s, code);
        // direct stays -1 unless data went straight into buf. In that case the reply left to parse
        // is just the fields ahead of the data.
        int L = 0, direct = -1;
        if (!st)
            st = zvsd_recv_data_direct(s, buf, len, &L, &direct);
        if (!st)
            st = zvsd_check_quiet(s, code);
        if (!st && direct >= 0) {
            st = zvsd_cli_parse_reply(s, L, cli_policy(CLI_P_READ_HEAD), cli_policy_len(CLI_P_READ_HEAD), r.tb);
            if (st == 2)
                SDCLI_ERR("parse data error\n");
            if (st)
                return st;
            // The reply's own length field must agree with the bytes that arrived; otherwise a
            // short block would pass for a full one.
            if (cli_reply_i32(r, 2) != direct) {
                SDCLI_DBG("sdcomp_unpack pack_len=%d buf_len=%d ret=%d\n", direct, len, cli_reply_i32(r, 2));
                return cli_status(s, 7, "reply to request %d: %d bytes of data for a length of %d", code, direct,
                                  cli_reply_i32(r, 2));
            }
            *got = direct;
            return 0;
        }
        // Nothing went straight into buf, so the reply is parsed whole and joins the common path
        // below.
        if (!st)
            st = zvsd_cli_parse_reply(s, L, cli_policy(CLI_P_READ), cli_policy_len(CLI_P_READ), r.tb);
    } else {
        st = cli_req_run(s, code, CLI_P_READ, &r);
        // The check runs after a failed parse or a server error too. Its own status wins, so stray
        // bytes turn even a good reply into a failure.
        if (st == 0 || st == 2 || st == 4) {
            int q = zvsd_check_quiet(s, code);
            if (q)
                st = q;
        }
    }
    if (st == 2)
        SDCLI_ERR("parse data error\n");
    if (st)
        return st;
    int32_t rlen = cli_reply_i32(r, 2);
    const void *data = msg_data(r.tb[4]);
    int dlen = msg_data_len(r.tb[4]);
    if (raw) {
        st = check_packed(s, code, data, dlen, rlen, len);
        if (st)
            return st;
        // Safe for a buffer of 2 * len bytes, since check_packed has bounded dlen. The data is
        // copied still packed.
        memcpy(buf, data, size_t(dlen));
        *packed = uint32_t(dlen);
        *got = rlen;
        return 0;
    }
    // An empty data field with len 0 is the end of the file for every codec.
    if (dlen == 0 && rlen == 0) {
        *got = 0;
        return 0;
    }
    // The unpacker may write at most len bytes, and its count must match the length in the reply.
    // A server that announces 100 bytes and sends 90 gives status 7, not a short read.
    int n = sdcomp_unpack(&s->codec, data, dlen, buf, len);
    if (n < 0 || n != rlen) {
        SDCLI_DBG("sdcomp_unpack pack_len=%d buf_len=%d ret=%d\n", dlen, len, n);
        return cli_status(s, 7, "reply to request %d: packed data that does not unpack to its length of %d", code,
                          rlen);
    }
    *got = n;
    return 0;
}

// Request 13 or 30; raw: buf already holds packed_len packed bytes.
int cli_write_imp(zvsd_cli_ctx *s, uint64_t fd, const void *buf, int32_t len, int32_t packed_len, bool raw, bool at,
                  uint64_t offset, int32_t *written)
{
    int st = cli_req_begin(s);
    if (st)
        return st;
    if (msg_add_u64(&s->send_buf, "fd", fd) < 0 || msg_add_u32(&s->send_buf, "flags", 0) < 0 ||
        msg_add_u32(&s->send_buf, "len", uint32_t(len)) < 0 ||
        (at && msg_add_u64(&s->send_buf, "offset", offset) < 0))
        return 5;
    if (raw) {
        if (msg_add_field(&s->send_buf, MSG_TYPE_BINARY, "data", buf, packed_len) < 0)
            return 5;
    } else if ((st = cli_add_packed(s, buf, len)) != 0) {
        return st;
    }
    cli_reply r{};
    st = cli_req_run(s, at ? 30 : 13, CLI_P_LEN, &r);
    if (!st)
        *written = cli_reply_i32(r, 2);
    return st;
}

}  // namespace

// Packs straight into the request: it reserves the worst-case size for len bytes, packs into that
// space and then shortens the field to what was used. After a failure the request is unfinished
// and must not be sent; cli_write_imp returns at once.
int cli_add_packed(zvsd_cli_ctx *s, const void *buf, int len)
{
    int cap = int(zcomp_bound(uint64_t(len)));
    void *dst = nullptr;
    msg_attr *a = msg_reserve_binary(&s->send_buf, "data", cap, &dst);
    if (!a)
        return 5;
    // No input gives an empty field without calling the codec. For real input, a result of 0 bytes
    // counts as a failure, or the data would be lost silently.
    int n = len == 0 ? 0 : sdcomp_pack(&s->codec, buf, len, dst, cap);
    if (n < 0 || (len > 0 && n == 0))
        return cli_status(s, 7, "%d bytes that do not pack with the session's codec", len);
    msg_set_data_len(&s->send_buf, a, n);
    return 0;
}

namespace {

// The time-outs and the seek that come before a transfer: 0 or -1.
int io_prepare(zvsd_cli_file *f, uint64_t offset, bool write)
{
    zvsd_cli_ctx *s = f->session;
    if (!write && f->rt_pending) {
        // Sends the session's time-out less one second: 30000 becomes 29000. If this fails, the
        // flag stays set and the next read tries again.
        if (zvsd_cli_set_fd_read_timeout(f, s->read_timeout_ms - 1000) < 0)
            return -1;
        f->rt_pending = 0;
    }
    if (write && f->wt_pending) {
        // A failure here is logged by set_fd_timeout and does not stop the write; the command is
        // sent once per file.
        zvsd_cli_set_fd_write_timeout(f, s->write_timeout_ms);
        f->wt_pending = 0;
    }
    if (offset != UINT64_MAX) {
        // With is_164 the offset travels in each request, so no seek is needed. Without it the
        // server's own position has to be moved first.
        if (!s->is_164 && zvsd_cli_seek(f, int64_t(offset), 0) < 0)
            return -1;
        f->pos = offset;
    }
    return 0;
}

}  // namespace

// Builds a local file with its own copy of the path. It has no remote fd yet and is not on the
// session's list: the caller must set fd and call cli_file_add, or release it with cli_file_free.
zvsd_cli_file *cli_file_new(zvsd_cli_ctx *s, const char *path, int mode)
{
    zvsd_cli_file *f = static_cast<zvsd_cli_file *>(os_malloc0(sizeof(zvsd_cli_file)));
    if (f) {
        f->path = static_cast<char *>(os_malloc(strlen(path) + 1));
        if (!f->path) {
            os_free(f);
            f = nullptr;
        }
    }
    if (!f) {
        errp_set(s->errp, k_src, __LINE__, __func__, -8, nullptr);
        return nullptr;
    }
    f->kind = ZVSD_KIND_FILE;
    f->session = s;
    f->mode = mode;
    strcpy(f->path, path);
    // With s->windows set, the time-outs are sent later, by the first read and the first write.
    f->rt_pending = f->wt_pending = s->windows;
    return f;
}

// Takes over f: on failure f is already freed and the caller must not touch it.
int cli_file_add(zvsd_cli_ctx *s, zvsd_cli_file *f)
{
    if (ptr_vector_mt_push_back(&s->files, f) >= 0)
        return 0;
    errp_set(s->errp, k_src, __LINE__, __func__, -8, nullptr);
    cli_file_free(f);
    return -1;
}

// Does not take the file off the session's list, so it suits files that were never added. Listed
// files go through cli_file_drop.
void cli_file_free(zvsd_cli_file *f)
{
    os_free(f->path);
    os_free(f);
}

void cli_file_drop(zvsd_cli_file *f)
{
    // Comes before the free, because the list is reached through f and must not keep a pointer to
    // freed memory.
    ptr_vector_mt_remove(&f->session->files, f);
    cli_file_free(f);
}

// The version gates and the local allocation come first, so a failure there happens before
// anything is opened on the server.
zvsd_cli_file *zvsd_cli_open(zvsd_cli_ctx *s, const char *path, int mode)
{
    if (((mode & 0x10000) && !cli_ver_gate(s, "1.6.7")) || ((mode & 0x100000) && !cli_ver_gate(s, "1.8.2")))
        return nullptr;
    zvsd_cli_file *f = cli_file_new(s, path, mode);
    if (!f)
        return nullptr;
    int st = cli_open(s, path, mode, &f->fd);
    zvsd_cli_set_last_error(s, st);
    if (st) {
        cli_file_free(f);
        return nullptr;
    }
    return cli_file_add(s, f) < 0 ? nullptr : f;
}

int cli_close_fd(zvsd_cli_ctx *s, uint64_t fd) { return cli_fd_only(s, 11, fd); }

// The file is released even if the remote close fails, so f is dead after this call in either
// case. Without a connection no request is sent and the result is 0.
int zvsd_cli_close(zvsd_cli_file *f)
{
    if (!f)
        return -1;
    zvsd_cli_ctx *s = f->session;
    int r = 0;
    if (s->net.handle)
        r = cli_finish(s, cli_close_fd(s, f->fd));
    cli_file_drop(f);
    return r;
}

namespace {

// Cuts a transfer into chunks of the session's block size:
// op(offset in the buffer, chunk, &moved) gives each chunk's status.  Ends
// when all is done or a chunk moves less; the bytes moved, or -1 at the
// first failing chunk (the chunks before it stay moved).
template <typename Op> int64_t chunked(zvsd_cli_file *f, int64_t len, bool write, Op op)
{
    // With a block size of 65536, a transfer of 150000 bytes runs as 65536, 65536 and 18928. If
    // the second chunk moves just 100, the result is 65636. A length of 0 or less sends nothing
    // and returns 0.
    zvsd_cli_ctx *s = f->session;
    int64_t done = 0, remaining = len;
    while (remaining > 0) {
        int32_t chunk = int32_t(remaining < s->block_size ? remaining : s->block_size);
        int32_t moved = 0;
        int st = op(done, chunk, &moved);
        zvsd_cli_set_last_error(s, st);
        if (st)
            return -1;
        // Moves on by what was really transferred. The operations of zvsd_cli_pread and
        // zvsd_cli_pwrite take the next chunk's offset from here, and after a failure it still
        // counts the chunks that succeeded.
        f->pos += uint64_t(moved);
        remaining -= chunk;
        done += moved;
        if (write)
            s->written = 1;
        // A short chunk ends the loop, which is why taking the whole chunk off remaining above is
        // harmless.
        if (moved < chunk)
            break;
    }
    return done;
}

}  // namespace

// Reads up to len plain bytes; a result below len means that the server gave a short chunk, as at
// the end of the file.
int64_t zvsd_cli_pread(zvsd_cli_file *f, void *buf, int64_t len, uint64_t offset)
{
    zvsd_cli_ctx *s = f->session;
    if (io_prepare(f, offset, false) < 0)
        return -1;
    bool at = s->is_164 && offset != UINT64_MAX;
    // f->pos is read anew for each chunk: with offset 100 and a block size of 10, 25 bytes are
    // read at 100, 110 and 120.
    return chunked(f, len, false, [&](int64_t done, int32_t chunk, int32_t *got) {
        uint32_t packed = 0;
        return cli_read_imp(s, f->fd, static_cast<uint8_t *>(buf) + done, chunk, got, &packed, false, at, f->pos);
    });
}

// Reads one block and leaves it packed. It is a single request, not cut into chunks, so len is
// sent as given and buf needs 2 * len bytes. The result is the plain length, while *packed_len
// tells how many bytes of buf are used.
int64_t zvsd_cli_preadz(zvsd_cli_file *f, void *buf, int32_t len, uint32_t *packed_len, uint64_t offset)
{
    zvsd_cli_ctx *s = f->session;
    uint64_t pos = f->pos;
    if (io_prepare(f, offset, false) < 0)
        return -1;
    // io_prepare may have moved f->pos to the offset; this puts the old value back, so a packed
    // read leaves the local position unchanged.
    f->pos = pos;
    int32_t got = 0;
    int st = cli_read_imp(s, f->fd, buf, len, &got, packed_len, true, s->is_164 && offset != UINT64_MAX, offset);
    zvsd_cli_set_last_error(s, st);
    return st ? -1 : got;
}

// The counterpart of zvsd_cli_pread, with the same offset rules. -1 may follow chunks that were
// already written.
int64_t zvsd_cli_pwrite(zvsd_cli_file *f, const void *buf, int64_t len, uint64_t offset)
{
    zvsd_cli_ctx *s = f->session;
    if (io_prepare(f, offset, true) < 0)
        return -1;
    bool at = s->is_164 && offset != UINT64_MAX;
    return chunked(f, len, true, [&](int64_t done, int32_t chunk, int32_t *written) {
        return cli_write_imp(s, f->fd, static_cast<const uint8_t *>(buf) + done, chunk, 0, false, at, f->pos,
                             written);
    });
}

// Writes one block that the caller has packed already. The server is told both sizes: plain_len as
// the length and packed_len as the size of the data. As in zvsd_cli_preadz, f->pos is restored.
int64_t zvsd_cli_pwritez(zvsd_cli_file *f, const void *buf, int32_t plain_len, int32_t packed_len, uint64_t offset)
{
    zvsd_cli_ctx *s = f->session;
    uint64_t pos = f->pos;
    if (io_prepare(f, offset, true) < 0)
        return -1;
    f->pos = pos;
    int32_t written = 0;
    int st = cli_write_imp(s, f->fd, buf, plain_len, packed_len, true, s->is_164 && offset != UINT64_MAX, offset,
                           &written);
    zvsd_cli_set_last_error(s, st);
    return st ? -1 : written;
}

int zvsd_cli_flush(zvsd_cli_file *f) { return cli_finish(f->session, cli_fd_only(f->session, 14, f->fd)); }

int64_t zvsd_cli_seek(zvsd_cli_file *f, int64_t offset, int whence)
{
    uint64_t out = 0;
    int st = cli_seek(f->session, f->fd, offset, whence, &out);
    zvsd_cli_set_last_error(f->session, st);
    if (st)
        return -1;
    // Takes the server's answer and not the offset asked for, since with another whence the two
    // differ.
    f->pos = out;
    return int64_t(out);
}

int zvsd_cli_set_size(zvsd_cli_file *f, uint64_t len)
{
    zvsd_cli_ctx *s = f->session;
    int st = cli_req_begin(s);
    if (!st && (msg_add_u64(&s->send_buf, "fd", f->fd) < 0 || msg_add_u64(&s->send_buf, "len", len) < 0))
        st = 5;
    cli_reply r{};
    if (!st)
        st = cli_req_run(s, 16, CLI_P_NONE, &r);
    if (cli_finish(s, st) < 0)
        return -1;
    // A seek by 0 with mode 1 brings the server's position back into f->pos after the size has
    // changed. If it fails the result is -1, although the new size is already set.
    return zvsd_cli_seek(f, 0, 1) < 0 ? -1 : 0;
}

int64_t zvsd_cli_get_size(void *handle)
{
    os_file_info info{};
    return zvsd_cli_ioctl(handle, 0, &info, int(sizeof(info))) < 0 ? -1 : info.size;
}

// Asks for the handle information and does not use f->pos, so it costs a call and may differ from
// the local value.
int64_t zvsd_cli_get_offset(void *handle)
{
    os_file_info info{};
    return zvsd_cli_ioctl(handle, 0, &info, int(sizeof(info))) < 0 ? -1 : info.offset;
}

// The per-file time-out commands: the milliseconds as decimal text.
static int set_fd_timeout(zvsd_cli_file *f, int cmd, int ms, const char *what)
{
    char t[32];
    snprintf(t, sizeof(t), "%d", ms);
    // The length includes the NUL: "30000" is sent as 6 bytes.
    int r = zvsd_cli_ioctl(f, cmd, t, int(strlen(t) + 1));
    // A failure is logged and also returned; the caller decides whether it matters.
    if (r < 0)
        SDCLI_WARN("warn: %s %s\n", what, zvsd_cli_errstr(f));
    return r;
}

int zvsd_cli_set_fd_read_timeout(zvsd_cli_file *f, int ms)
{
    return set_fd_timeout(f, 10100, ms, "set_read_timeout");
}

int zvsd_cli_set_fd_write_timeout(zvsd_cli_file *f, int ms)
{
    return set_fd_timeout(f, 10105, ms, "set_write_timeout");
}
