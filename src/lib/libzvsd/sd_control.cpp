// The control requests of the remote file service: request 20 (a command
// with an input and no output) and request 8 (a command with an output),
// the handle information and status dispatcher, the remote digest and count
// runs, pattern writes, chained batches, the server's settings and SMART
// texts, and the numbered command wrappers.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "libpwd/libpwd.h"
#include "libzvsd/sd_client.h"
#include "libzvsd/sd_internal.h"
#include "libzvsd/sd_log.h"
#include "roreri/os/os_file2.h"
#include "roreri/string/str_atoi.h"
#include "roreri/string/str_kv.h"
#include "roreri/string/str_kv2.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_tool.h"

namespace {

// Goes into the error record together with __LINE__ and __func__, so a failure can be traced to
// the check that reported it.
constexpr const char *k_src = "src/lib/libzvsd/sd_control.cpp";

}  // namespace

// Builds and runs one request 20 and returns the raw status: 0, the status of a failed begin or
// run, 5 when a field does not fit the message, or -1 for an unknown codec. Callers here pass that
// status to cli_finish to get their result.
int cli_file_ioctl(zvsd_cli_ctx *s, uint64_t fd, int cmd, const void *data, int len)
{
    // A length of -1 marks the input as text, sent with its NUL: "abc" goes out as 4 bytes. A null
    // input goes out as 0 bytes.
    if (len == -1)
        len = data ? int(strlen(static_cast<const char *>(data)) + 1) : 0;
    int st = cli_req_begin(s);
    if (st)
        return st;
    if (msg_add_u64(&s->send_buf, "fd", fd) < 0 || msg_add_u32(&s->send_buf, "cmd", uint32_t(cmd)) < 0 ||
        msg_add_u32(&s->send_buf, "len", uint32_t(len)) < 0 ||
        msg_add_field(&s->send_buf, MSG_TYPE_BINARY, "data", data, data ? len : 0) < 0)
        return 5;
    cli_reply r{};
    st = cli_req_run(s, 20, CLI_P_NONE, &r);
    // Once the server has accepted command 10001, the session's own codec must follow, or the two
    // sides would pack differently. data is read as a NUL-terminated name here, whatever len says.
    if (st == 0 && cmd == 10001) {
        const char *name = static_cast<const char *>(data);
        if (strcmp(s->codec.name, name) != 0) {
            // A name that does not fit together with its NUL is not cut, since a cut name could
            // match another codec; the stored name is emptied instead.
            if (strlen(name) < sizeof(s->codec.name))
                memcpy(s->codec.name, name, strlen(name) + 1);
            else
                s->codec.name[0] = 0;
        }
        // Runs even when the name did not change. On failure the server has already taken the
        // command, so -1 here does not mean that the server refused it.
        if (zcomp_open_ex(&s->codec) < 0) {
            SDCLI_DBG("cli_ioctl_imp ret=%d\n", -1);
            errp_set(s->errp, k_src, __LINE__, __func__, -2, "pack [%s] unknown", s->codec.name);
            return -1;
        }
    }
    return st;
}

namespace {

// Request 8: the output is copied into out, or handed back in *ref;
// *whole (when given) is its length as the server sent it.
int cli_ioctl_out(zvsd_cli_ctx *s, uint64_t fd, int cmd, const void *data, int len, void *out, int olen, int *out_len,
                  const void **ref, int *whole = nullptr)
{
    // The same length rule as in cli_file_ioctl: -1 takes the text with its NUL.
    if (len == -1)
        len = data ? int(strlen(static_cast<const char *>(data)) + 1) : 0;
    int st = cli_req_begin(s);
    if (st)
        return st;
    // cli_chain lays down the same four fields in the same order by itself and joins this path at
    // cli_ioctl_out_run, so a change to the fields has to be made in both places.
    if (msg_add_u64(&s->send_buf, "fd", fd) < 0 || msg_add_u32(&s->send_buf, "cmd", uint32_t(cmd)) < 0 ||
        msg_add_field(&s->send_buf, MSG_TYPE_BINARY, "data", data, data ? len : 0) < 0 ||
        msg_add_u32(&s->send_buf, "olen", uint32_t(olen)) < 0)
        return 5;
    return cli_ioctl_out_run(s, cmd, out, olen, out_len, ref, whole);
}

}  // namespace

int cli_ioctl_out_copy(zvsd_cli_ctx *s, uint64_t fd, int cmd, const void *data, int len, void *out, int olen,
                       int *out_len)
{
    return cli_ioctl_out(s, fd, cmd, data, len, out, olen, out_len, nullptr);
}

// Hands out a pointer into the session's receive buffer instead of a copy, so the bytes must be
// used before the session receives again. *out is nulled first, so a request that fails early
// leaves no stale pointer. olen still limits *out_len, although nothing is copied.
int cli_ioctl_out_ref(zvsd_cli_ctx *s, uint64_t fd, int cmd, const void *data, int len, const void **out, int olen,
                      int *out_len)
{
    *out = nullptr;
    return cli_ioctl_out(s, fd, cmd, data, len, nullptr, olen, out_len, out);
}

// Sends the message already built in s->send_buf as request 8 and takes in the answer, so
// cli_req_begin and the fields must come first. Returns 0, a failed send's or receive's own
// status, 2 for a reply that does not parse, or 4 when the server reported an error number.
int cli_ioctl_out_run(zvsd_cli_ctx *s, int cmd, void *out, int olen, int *out_len, const void **ref, int *whole)
{
    const msg_attr *root = reinterpret_cast<const msg_attr *>(s->send_buf.data);
    int st = zvsd_send_request(s, 8, s->send_buf.data, attr_pad_len(root));
    if (st)
        return st;
    if (cmd == ZVSD_IOCTL2_ATTACH_CTX_REPLY) {
        // no reply of its own: what comes next is the replayed reply to the
        // session's last request
        s->reply_code = s->last_code & 0xff;
        // out, *out_len, *ref and *whole are left as the caller set them, which is why callers
        // start their counts at 0.
        return 0;
    }
    // For commands 100 to 110, both included, repair is switched off just while the answer is
    // being received.
    uint8_t keep = s->repair_enabled;
    if (cmd >= 100 && cmd <= 110)
        s->repair_enabled = 0;
    int L = 0;
    st = client_recv_response(s, &L);
    // Put back before the status is checked, so that a failed receive cannot leave repair switched
    // off for later requests.
    s->repair_enabled = keep;
    if (st)
        return st;
    cli_reply r{};
    const msg_attr *ra = reinterpret_cast<const msg_attr *>(s->recv_buf);
    // The reply's own header gives its length, but no more than the bytes received may be parsed.
    // With a header saying 100 and L at 60, the 96 bytes after the 4-byte header are cut to 56.
    int vlen = attr_raw_len(ra) - 4;
    if (vlen > L - 4)
        vlen = L - 4;
    if (cli_blobmsg_parse(cli_policy(CLI_P_OUT), cli_policy_len(CLI_P_OUT), r.tb, s->recv_buf + 4, vlen) < 0)
        return 2;
    // Reply field 0 is the server's error number, field 1 its error text and field 2 the output.
    int32_t eno = cli_reply_i32(r, 0);
    if (eno != 0) {
        // The number stays in the session, where code 1 of zvsd_cli_ioctl reads it later.
        s->last_srv_errno = eno;
        str_safecopy_trunc(s->last_srv_error, sizeof(s->last_srv_error), msg_get_string(r.tb[1]));
        return 4;
    }
    s->last_srv_errno = 0;
    int n = msg_data_len(r.tb[2]);
    // Taken before the cut to olen, so a caller can tell a cut answer from a full one: 300 bytes
    // sent into 255 of room give *whole 300 and *out_len 255.
    if (whole)
        *whole = n;
    if (n > olen)
        n = olen;
    // A negative olen would have made n negative in the cut above, and the size_t cast would turn
    // that into a huge copy.
    if (n < 0)
        n = 0;
    if (out && n > 0)
        memcpy(out, msg_data(r.tb[2]), size_t(n));
    if (ref)
        *ref = msg_data(r.tb[2]);
    if (out_len)
        *out_len = n;
    return 0;
}

// Request 8 for a session or a file alike: this file passes both as handle, and cli_get_ctx yields
// the session and the fd to send. Gives -1 when there is no session. An answer longer than olen is
// cut without an error.
int zvsd_cli_fd_ioctl(void *handle, int cmd, const void *data, int len, void *out, int olen, int *out_len)
{
    uint64_t fd = 0;
    zvsd_cli_ctx *s = cli_get_ctx(handle, &fd);
    if (!s)
        return -1;
    return cli_finish(s, cli_ioctl_out_copy(s, fd, cmd, data, len, out, olen, out_len));
}

// As zvsd_cli_fd_ioctl, but *out points to the answer in the receive buffer, with the lifetime
// described at cli_ioctl_out_ref.
int zvsd_cli_fd_ioctl_ref(void *handle, int cmd, const void *data, int len, const void **out, int olen, int *out_len)
{
    uint64_t fd = 0;
    zvsd_cli_ctx *s = cli_get_ctx(handle, &fd);
    if (!s)
        return -1;
    return cli_finish(s, cli_ioctl_out_ref(s, fd, cmd, data, len, out, olen, out_len));
}

// Codes 0, 1, 2, 6 and 7 pick a function of their own here; any other code goes out as the command
// number of a request 20. arg_len matters only for those others, where -1 stands for a text.
int zvsd_cli_ioctl(void *handle, int code, void *arg, int arg_len)
{
    uint64_t fd = 0;
    zvsd_cli_ctx *s = cli_get_ctx(handle, &fd);
    if (!s)
        return -1;
    switch (code) {
    case 0:
        return cli_finish(s, cli_handle_info(s, fd, static_cast<os_file_info *>(arg)));
    // Sends no request: it classes the error number left by an earlier one, by the session's
    // os_type because error numbers differ between systems. There is no request status to settle,
    // so cli_finish is not called.
    case 1:
        *static_cast<int32_t *>(arg) = os_file_err_class(s->os_type, s->last_srv_errno);
        return 0;
    case 2:
    case 6:
    case 7:
        // stat, times and ranges by handle: arg is the record
        if (!arg) {
            errp_set(s->errp, k_src, __LINE__, __func__, -2, "Invalid parameter.");
            return -1;
        }
        if (code == 2)
            return cli_finish(s, cli_fstat(s, fd, static_cast<zvsd_stat *>(arg)));
        if (code == 6)
            return cli_finish(s, cli_set_times(s, fd, static_cast<const zvsd_times *>(arg)));
        return cli_finish(s, cli_range(s, fd, static_cast<const zvsd_range *>(arg)));
    default:
        return cli_finish(s, cli_file_ioctl(s, fd, code, arg, arg_len));
    }
}

namespace {

// Request 8 on a file with a text input (NULL: none) and no output.
int file_cmd8(zvsd_cli_file *f, int cmd, const char *text)
{
    // The -1 has the length taken from the text, its NUL included.
    return zvsd_cli_fd_ioctl(f, cmd, text, text ? -1 : 0, nullptr, 0, nullptr);
}

// The same with an output of up to olen bytes into out: *n bytes came,
// *whole were sent.
int file_cmd8_out(zvsd_cli_file *f, int cmd, const char *text, void *out, int olen, int *n, int *whole)
{
    // Calls cli_ioctl_out directly because zvsd_cli_fd_ioctl has no way to pass the whole length
    // back. Both counts start at 0, so a failed request leaves them defined.
    zvsd_cli_ctx *s = f->session;
    *n = *whole = 0;
    return cli_finish(s, cli_ioctl_out(s, f->fd, cmd, text, text ? -1 : 0, out, olen, n, nullptr, whole));
}

// An answer that is not what its command gives: the error record names the
// command and what is wrong; -1.
[[gnu::format(printf, 3, 4)]] int bad_answer(zvsd_cli_file *f, int cmd, const char *fmt, ...)
{
    // A longer reason is cut to 159 characters. The request itself succeeded by this point, so the
    // record has to be made here; the server reported no error.
    char why[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why, sizeof(why), fmt, ap);
    va_end(ap);
    errp_set(f->session->errp, k_src, __LINE__, __func__, -466, "answer to command %d refused: %s", cmd, why);
    return -1;
}

// A text answer into out (cap bytes), terminated after its bytes.  An
// answer that fills the room given to the server may have been cut: it is
// refused, as is a failed one.  0 or -1.
int file_cmd8_text(zvsd_cli_file *f, int cmd, const char *text, char *out, uint32_t cap)
{
    // Without a buffer the command still runs on the server; its answer is dropped and its length
    // is not checked.
    if (!out || cap == 0)
        return file_cmd8(f, cmd, text);
    // One byte of cap is kept for the NUL, and the rest is limited to what an int can hold.
    const int olen = int(cap - 1 < 0x7fffffffu ? cap - 1 : 0x7fffffffu);
    int n = 0, whole = 0;
    if (file_cmd8_out(f, cmd, text, out, olen, &n, &whole) < 0)
        return -1;
    out[n] = 0;
    // An answer exactly as long as the room is refused too. With a cap of 256 the room is 255, so
    // 254 bytes pass and 255 do not: cap must exceed the answer by at least two. After a refusal
    // out still holds the terminated bytes that came.
    if (whole >= olen)
        return bad_answer(f, cmd, "%d bytes fill the %d bytes of room", whole, olen);
    return 0;
}

// A text answer that must be one whole number (as text, a NUL ending it
// or not) of the base: 0 with *v, or -1.
int file_cmd8_number(zvsd_cli_file *f, int cmd, const char *text, int base, uint64_t max, uint64_t *v)
{
    char out[256];
    if (file_cmd8_text(f, cmd, text, out, sizeof(out)) < 0)
        return -1;
    // out is read up to its first NUL, so it makes no difference whether the server counted one
    // in. max is the caller's limit, and a larger number counts as a bad answer.
    if (!cli_parse_u64(out, base, max, v))
        return bad_answer(f, cmd, "[%.40s] is not one %s number up to %llu", out, base == 16 ? "hexadecimal" : "decimal",
                          (unsigned long long)max);
    return 0;
}

// An answer of exactly size bytes into out: 0, or -1 for a failed, shorter
// or longer one.
int file_cmd8_exact(zvsd_cli_file *f, int cmd, const char *text, void *out, uint32_t size)
{
    int n = 0, whole = 0;
    if (file_cmd8_out(f, cmd, text, out, int(size), &n, &whole) < 0)
        return -1;
    // The whole length is compared, since n is already cut to size: 20 bytes sent where 16 were
    // asked give n 16 and whole 20. On a refusal out may already have been written.
    if (uint32_t(whole) != size)
        return bad_answer(f, cmd, "%d bytes where %u were asked", whole, size);
    return 0;
}

// The counters' text of a count run: 256 hexadecimal counts joined by ','.
bool counts_text_ok(const char *t)
{
    std::string_view v(t);
    for (int i = 0; i < 256; i++) {
        // The last count runs to the end of the text. Too few commas give npos before that, and a
        // comma too many ends up inside the last piece, where it is no number.
        size_t end = i == 255 ? v.size() : v.find(',');
        uint64_t c = 0;
        if (end == std::string_view::npos || !cli_parse_u64(v.substr(0, end), 16, UINT64_MAX, &c))
            return false;
        v.remove_prefix(i == 255 ? end : end + 1);
    }
    return true;
}

}  // namespace

namespace {

// The set-up text of a remote digest or count run: "fd<TAB>kinds or
// mode<TAB>block size<TAB>pool<TAB>resume text".
int cal_init(zvsd_cli_file *f, int cmd, long long what, uint32_t block_size, int use_pool, const char *text)
{
    // The fixed part takes at most 16 hexadecimal digits, 20, 10 and 1 characters, four tabs and
    // the NUL, 52 in all, so the 96 spare bytes keep snprintf from cutting the resume text and n
    // stays within the string.
    std::string t(strlen(text ? text : "") + 96, '\0');
    int n = snprintf(t.data(), t.size(), "%llx\t%lld\t%u\t%d\t%s", (unsigned long long)f->fd, what, block_size,
                     use_pool ? 1 : 0, text ? text : "");
    t.resize(size_t(n));
    return file_cmd8(f, cmd, t.c_str());
}

// A range of the file for the running digest or count: "offset<TAB>len";
// the run's text into out.
int cal_range(zvsd_cli_file *f, int cmd, uint64_t offset, uint32_t len, void *out, uint32_t out_size)
{
    char t[64];
    snprintf(t, sizeof(t), "%lld\t%u", (long long)offset, len);
    return file_cmd8_text(f, cmd, t, static_cast<char *>(out), out_size);
}

}  // namespace

// Starts a digest run; zvsd_cli_hash_cal then feeds it ranges, and zvsd_cli_hash_get or
// zvsd_cli_hash_get2 fetches the result. Block size, pool and resume text are sent only here.
// Kinds within the ten low bits need server 1.5.9; 0x400 or above needs 1.6.3 as well.
int zvsd_cli_hash_init(zvsd_cli_file *f, uint32_t kinds, uint32_t block_size, int use_pool, const char *text)
{
    zvsd_cli_ctx *s = f->session;
    if (!cli_ver_gate(s, "1.5.9") || (kinds > 0x3FF && !cli_ver_gate(s, "1.6.3")))
        return -1;
    return cal_init(f, 10103, (long long)kinds, block_size, use_pool, text);
}

int zvsd_cli_hash_cal(zvsd_cli_file *f, uint64_t offset, uint32_t len, void *out, uint32_t out_size)
{
    return cal_range(f, 10104, offset, len, out, out_size);
}

// Fetches one digest as raw bytes with no NUL added, so out_size has to be the exact length of
// that digest.
int zvsd_cli_hash_get(zvsd_cli_file *f, uint32_t kinds, void *out, uint32_t out_size)
{
    char t[32];
    snprintf(t, sizeof(t), "%u", kinds);
    // a digest has the length of its kind: a shorter or longer answer is
    // not that digest
    return file_cmd8_exact(f, 10105, t, out, out_size);
}

int zvsd_cli_hash_get2(zvsd_cli_file *f, void *out, uint32_t out_size)
{
    if (!cli_ver_gate(f->session, "1.6.8"))
        return -1;
    // A null out asks the server nothing but still passes the version check, so success here means
    // just that the server is new enough.
    if (!out)
        return 0;
    return file_cmd8_text(f, 10113, nullptr, static_cast<char *>(out), out_size);
}

int zvsd_cli_hash_algo(zvsd_cli_file *f, uint64_t *kinds)
{
    // Compared quietly instead of gated, because an old server is a valid answer here: it gets the
    // ten kinds that zvsd_cli_hash_init allows below 1.6.3.
    if (str_ver_cmp(f->session->srv_ver, "1.6.3") < 0) {
        *kinds = 0x3FF;
        return 0;
    }
    // A local value keeps *kinds untouched when the answer fails or is no number.
    uint64_t v = 0;
    if (file_cmd8_number(f, 10110, nullptr, 16, UINT64_MAX, &v) < 0)
        return -1;
    *kinds = v;
    return 0;
}

// Starts a count run, with the mode in the place where a digest run sends its kinds.
// zvsd_cli_bcount_cal relies on this set-up, as its own text holds just offset and length.
int zvsd_cli_bcount_init(zvsd_cli_file *f, int mode, uint32_t block_size, int use_pool, const char *text)
{
    if (!cli_ver_gate(f->session, "1.6.2"))
        return -1;
    return cal_init(f, 10106, mode, block_size, use_pool, text);
}

int zvsd_cli_bcount_cal(zvsd_cli_file *f, uint64_t offset, uint32_t len, void *out, uint32_t out_size)
{
    if (cal_range(f, 10107, offset, len, out, out_size) < 0)
        return -1;
    // Checked only when the caller took the text. Even 256 one-digit counts with 255 commas make
    // 511 bytes, so out_size must be at least 513 to get past the room check.
    if (out && out_size > 0 && !counts_text_ok(static_cast<const char *>(out)))
        return bad_answer(f, 10107, "[%.40s] is not 256 hexadecimal counts", static_cast<const char *>(out));
    return 0;
}

int zvsd_cli_pwritex_init(zvsd_cli_file *f, uint32_t pattern, uint32_t block_size)
{
    // Success without a request: for such servers zvsd_cli_pwritex sends the pattern with each
    // write, so callers can make the same two calls whatever the version.
    if (str_ver_cmp(f->session->srv_ver, "1.6.2") < 0)
        return 0;
    char t[64];
    snprintf(t, sizeof(t), "%llx\t%u\t%u", (unsigned long long)f->fd, pattern, block_size);
    return file_cmd8(f, 10109, t);
}

// Has the server write len bytes of a pattern at offset and returns the bytes written, or -1. From
// 1.6.2 on the pattern argument is not sent; the one given to zvsd_cli_pwritex_init applies.
int64_t zvsd_cli_pwritex(zvsd_cli_file *f, uint32_t pattern, uint32_t len, uint64_t offset)
{
    zvsd_cli_ctx *s = f->session;
    if (!cli_ver_gate(s, "1.5.2"))
        return -1;
    // A write timeout still waiting to be set is sent before the write it is meant for, and just
    // once.
    if (f->wt_pending) {
        zvsd_cli_set_fd_write_timeout(f, s->write_timeout_ms);
        f->wt_pending = 0;
    }
    if (str_ver_cmp(s->srv_ver, "1.6.2") < 0) {
        int st = cli_req_begin(s);
        // A failed begin skips the fields and the run, but its status still reaches cli_finish
        // below.
        if (!st && (msg_add_u64(&s->send_buf, "fd", f->fd) < 0 || msg_add_u32(&s->send_buf, "mode", pattern) < 0 ||
                    msg_add_u32(&s->send_buf, "len", len) < 0 || msg_add_u64(&s->send_buf, "offset", offset) < 0))
            st = 5;
        cli_reply r{};
        if (!st)
            st = cli_req_run(s, 50, CLI_P_LEN, &r);
        if (cli_finish(s, st) < 0)
            return -1;
        return cli_reply_i32(r, 2);
    }
    char t[64];
    snprintf(t, sizeof(t), "%lld\t%u", (long long)offset, len);
    // the bytes written: never more than were asked
    uint64_t n = 0;
    // len is the upper limit, so a server claiming 5000 bytes for a request of 4096 gives -1, not
    // a count the caller might add to its offset.
    if (file_cmd8_number(f, 10108, t, 10, len, &n) < 0)
        return -1;
    return int64_t(n);
}

namespace {

// A chained batch with base_add added to its little-endian u64 base inside
// the request message (the caller's batch stays as it is).
int64_t cli_chain(zvsd_cli_file *f, int cmd, const void *req, uint32_t req_len, void *ans, uint32_t ans_size,
                  uint64_t base_add)
{
    zvsd_cli_ctx *s = f->session;
    // The base takes the first 8 bytes, so a shorter batch has none; the upper limit keeps the int
    // cast below from going negative.
    if (!req || req_len < 8 || req_len > 0x7fffffff) {
        errp_set(s->errp, k_src, __LINE__, __func__, -2, "Invalid parameter.");
        return -1;
    }
    uint64_t base = 0;
    // Reads from the highest byte down, whatever the host's byte order: bytes 00 10 followed by
    // six zeros give 0x1000.
    for (int i = 7; i >= 0; i--)
        base = base << 8 | static_cast<const uint8_t *>(req)[i];
    // Unsigned addition wraps, so a sum below base means overflow: 0xffffffffffffffff plus 1 gives
    // 0 and is refused instead of addressing the start of the file.
    if (base + base_add < base) {
        errp_set(s->errp, k_src, __LINE__, __func__, -2, "Invalid parameter.");
        return -1;
    }
    base += base_add;
    int st = cli_req_begin(s);
    void *value = nullptr;
    // Reserving the space inside the message saves a second copy of the batch, which can be large.
    if (!st && (msg_add_u64(&s->send_buf, "fd", f->fd) < 0 || msg_add_u32(&s->send_buf, "cmd", uint32_t(cmd)) < 0 ||
                !msg_reserve_binary(&s->send_buf, "data", int(req_len), &value)))
        st = 5;
    if (!st) {
        // value points into send_buf, so it is filled before the next field is added to that
        // buffer. The new base then overwrites the first 8 bytes, lowest byte first.
        memcpy(value, req, req_len);
        for (int i = 0; i < 8; i++)
            static_cast<uint8_t *>(value)[i] = uint8_t(base >> (8 * i));
        if (msg_add_u32(&s->send_buf, "olen", ans_size) < 0)
            st = 5;
    }
    int n = 0;
    if (!st)
        st = cli_ioctl_out_run(s, cmd, ans, int(ans_size), &n);
    if (cli_finish(s, st) < 0)
        return -1;
    return n;
}

}  // namespace

// base_add shifts the whole batch: a base of 4096 with base_add 8192 is sent as 12288, so one
// prepared batch can be used again elsewhere. Returns the number of answer bytes placed in ans, or
// -1.
int64_t zvsd_cli_chain_pread(zvsd_cli_file *f, const void *req, uint32_t req_len, void *ans, uint32_t ans_size,
                             uint64_t base_add)
{
    return cli_chain(f, 10114, req, req_len, ans, ans_size, base_add);
}

int64_t zvsd_cli_chain_pwrite(zvsd_cli_file *f, const void *req, uint32_t req_len, void *ans, uint32_t ans_size,
                              uint64_t base_add)
{
    return cli_chain(f, 10115, req, req_len, ans, ans_size, base_add);
}

// Reads the server's settings with command 10. *out becomes 1 only when the allow_set_readonly
// line has exactly the value 0; a missing line, another value or a server older than 1.6.1 leaves
// it 0.
int zvsd_cli_allow_set_readonly(zvsd_cli_ctx *s, int *out)
{
    *out = 0;
    if (str_ver_cmp(s->srv_ver, "1.6.1") < 0)
        return 0;
    // One byte more than is asked for, so the NUL at text[n] fits even when all 4096 bytes come.
    char text[4097] = {0};
    int n = 0;
    if (zvsd_cli_fd_ioctl(s, 10, nullptr, 0, text, 4096, &n) < 0)
        return -1;
    text[n] = 0;
    char v[32] = {0};
    if (str_get_line_kv_val(text, "allow_set_readonly", v, sizeof(v)) >= 0 && strcmp(v, "0") == 0)
        *out = 1;
    return 0;
}

int zvsd_cli_query_11(void *handle, const char *text)
{
    zvsd_cli_ctx *s = cli_get_ctx(handle, nullptr);
    if (!s)
        return -1;
    // The user and password travel RC4-keyed with the login key; without a
    // key that keystream would be fixed and public, so nothing is sent.
    if (s->lkey[0] == 0) {
        errp_set(s->errp, k_src, __LINE__, __func__, -2, "Invalid parameter.");
        return -1;
    }
    if (!text || strlen(text) > 8181) {
        errp_set(s->errp, k_src, __LINE__, __func__, -2, "Invalid parameter.");
        return -1;
    }
    std::string t(text);
    char user[4096] = {0}, pwd[4096] = {0};
    str_get_line_kv_val(text, "user", user, sizeof(user));
    str_get_line_kv_val(text, "passwd", pwd, sizeof(pwd));
    if (user[0] && pwd[0]) {
        // rebuild the lines with the two values encoded
        std::string outt;
        size_t p = 0;
        // p may equal the size, so a text ending in a newline yields a last empty line and keeps
        // that newline.
        while (p <= t.size()) {
            size_t e = t.find('\n', p);
            std::string line = t.substr(p, e == std::string::npos ? std::string::npos : e - p);
            const char *key = nullptr;
            // Only a key at the very start of a line counts. The value encoded is the one looked
            // up above, not the line's own, so repeated lines of one key come out with the same
            // value.
            if (line.rfind("user=", 0) == 0)
                key = "user";
            else if (line.rfind("passwd=", 0) == 0)
                key = "passwd";
            if (key) {
                char enc[8192];
                if (libpwd_str_encode(key[0] == 'u' ? user : pwd, s->lkey, enc, sizeof(enc)) < 0) {
                    errp_set(s->errp, k_src, __LINE__, __func__, -2, "Invalid parameter.");
                    return -1;
                }
                line = std::string(key) + "=" + enc;
            }
            // The newline goes between lines, not after each. As the test looks at the output so
            // far, blank lines at the very start are dropped.
            if (!outt.empty())
                outt += "\n";
            outt += line;
            if (e == std::string::npos)
                break;
            p = e + 1;
        }
        t = outt;
    }
    memset(pwd, 0, sizeof(pwd));
    return zvsd_cli_fd_ioctl(s, 11, t.c_str(), -1, nullptr, 0, nullptr);
}

namespace {

// A device or test text that becomes an argument on the server: not empty,
// no blank or control character, not an option.
bool smart_arg_ok(zvsd_cli_ctx *s, const char *t)
{
    bool ok = t && t[0] && t[0] != '-' && strlen(t) <= 4095;
    // The texts are joined into one line with blanks between the arguments, so a blank inside one
    // would split it. iscntrl covers tabs and newlines; its argument is cast because a negative
    // char is undefined there.
    for (const char *p = t; ok && *p; p++)
        if (*p == ' ' || iscntrl((unsigned char)*p))
            ok = false;
    if (!ok)
        errp_set(s->errp, k_src, __LINE__, __func__, -2, "Invalid parameter.");
    return ok;
}

int smart_run(zvsd_cli_ctx *s, const std::string &t, char *out, int olen)
{
    int n = 0;
    int r = zvsd_cli_fd_ioctl(s, 10100, t.c_str(), -1, out, olen, &n);
    // Terminated only when a byte is left, so an output that fills olen has no NUL. The result is
    // 0 or -1, not the length.
    if (r == 0 && out && n < olen)
        out[n] = 0;
    return r;
}

}  // namespace

// The options are fixed here and only the device comes from the caller. They are those of
// smartctl: switch SMART on, answer in JSON, give all SMART information.
int zvsd_cli_smart_a(zvsd_cli_ctx *s, const char *dev, char *out, int olen)
{
    if (!smart_arg_ok(s, dev))
        return -1;
    return smart_run(s, std::string("--smart=on -j -a ") + dev, out, olen);
}

// Both texts are checked before anything is sent. The first -t force lets a new self-test start
// even while another is running.
int zvsd_cli_smart_t(zvsd_cli_ctx *s, const char *test, const char *dev, char *out, int olen)
{
    if (!smart_arg_ok(s, test) || !smart_arg_ok(s, dev))
        return -1;
    return smart_run(s, std::string("-t force -t ") + test + " " + dev, out, olen);
}

// -X makes smartctl abort a running self-test.
int zvsd_cli_smart_x(zvsd_cli_ctx *s, const char *dev, char *out, int olen)
{
    if (!smart_arg_ok(s, dev))
        return -1;
    return smart_run(s, std::string("-X ") + dev, out, olen);
}

// --- numbered commands ------------------------------------------------------

namespace {

// Formats a command text into buf (4096 bytes); false with "Invalid
// parameter." when it does not fit.  The texts may carry paths or secrets:
// they are never logged.
[[gnu::format(printf, 3, 0)]] bool cmd_text(void *h, char *buf, const char *fmt, va_list ap)
{
    // A text too long is refused, not cut, because a cut path could name another file. The longest
    // that passes has 4095 characters.
    int n = str_vsprintf_s(buf, 4096, fmt, ap);
    if (n >= 0 && n < 4096)
        return true;
    zvsd_cli_ctx *s = cli_get_ctx(h, nullptr);
    if (s)
        errp_set(s->errp, k_src, __LINE__, __func__, -2, "Invalid parameter.");
    return false;
}

// A command of request 20 (req 20: no output, result 0 or -1) or of
// request 8 (req 8: the output, up to olen bytes, into out and
// NUL-terminated when there is room; result its length or -1).  The input is
// the formatted text with its NUL; fmt NULL sends no input.
[[gnu::format(printf, 6, 7)]] int cmd_send(void *h, int req, int cmd, void *out, int olen, const char *fmt, ...)
{
    char buf[4096];
    char *in = nullptr;
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        bool ok = cmd_text(h, buf, fmt, ap);
        va_end(ap);
        if (!ok)
            return -1;
        in = buf;
    }
    int len = in ? int(strlen(in) + 1) : 0;
    // Goes through zvsd_cli_ioctl, so a command numbered 0, 1, 2, 6 or 7 would never reach request
    // 20 from here.
    if (req == 20)
        return zvsd_cli_ioctl(h, cmd, in, len);
    int n = 0;
    // With no buffer the room is 0, and the result is then 0 however much the server sent.
    if (zvsd_cli_fd_ioctl(h, cmd, in, len, out, out ? olen : 0, &n) < 0)
        return -1;
    if (out && n < olen)
        static_cast<char *>(out)[n] = 0;
    return n;
}

bool gate(void *h, const char *ver)
{
    zvsd_cli_ctx *s = cli_get_ctx(h, nullptr);
    return s && cli_ver_gate(s, ver);
}

// Passing a null pointer to %s is undefined, so a missing text travels as an empty field and the
// number of fields stays the same.
const char *nz(const char *t) { return t ? t : ""; }

}  // namespace

// An empty or null text still sends one byte, its NUL. In the wrappers with several values a tab
// separates the fields and nothing is escaped, so a text should not contain one.
int zvsd_cli_cmd_10013(void *h, const char *text) { return cmd_send(h, 20, 10013, nullptr, 0, "%s", nz(text)); }
int zvsd_cli_cmd_10014(void *h, const char *text) { return cmd_send(h, 20, 10014, nullptr, 0, "%s", nz(text)); }
int zvsd_cli_cmd_10015(void *h, const char *text) { return cmd_send(h, 20, 10015, nullptr, 0, "%s", nz(text)); }
int zvsd_cli_cmd_10042(void *h, const char *text) { return cmd_send(h, 20, 10042, nullptr, 0, "%s", nz(text)); }
int zvsd_cli_cmd_10016(void *h, const char *a, const char *b, uint32_t v)
{
    return cmd_send(h, 20, 10016, nullptr, 0, "%s\t%s\t%u", nz(a), nz(b), v);
}
int zvsd_cli_cmd_10018(void *h, const char *a, uint32_t v) { return cmd_send(h, 20, 10018, nullptr, 0, "%s\t%u", nz(a), v); }
int zvsd_cli_cmd_10019(void *h, const char *a, uint32_t v) { return cmd_send(h, 20, 10019, nullptr, 0, "%s\t%u", nz(a), v); }
int zvsd_cli_cmd_10020(void *h, const char *a, uint32_t v) { return cmd_send(h, 20, 10020, nullptr, 0, "%s\t%u", nz(a), v); }
int zvsd_cli_cmd_10022(void *h, const char *a, uint32_t v) { return cmd_send(h, 20, 10022, nullptr, 0, "%s\t%u", nz(a), v); }
int zvsd_cli_cmd_10025(void *h, const char *a, uint32_t v) { return cmd_send(h, 20, 10025, nullptr, 0, "%s\t%u", nz(a), v); }
int zvsd_cli_cmd_10026(void *h, const char *a, uint32_t v) { return cmd_send(h, 20, 10026, nullptr, 0, "%s\t%u", nz(a), v); }
int zvsd_cli_cmd_10101(void *h, const char *a, uint32_t v) { return cmd_send(h, 20, 10101, nullptr, 0, "%s\t%u", nz(a), v); }
int zvsd_cli_cmd_10021(void *h, const char *a, uint32_t v, uint64_t w)
{
    return cmd_send(h, 20, 10021, nullptr, 0, "%s\t%u\t%llu", nz(a), v, (unsigned long long)w);
}
// The two texts travel in reverse order: a "x" and b "y" are sent as y, a tab, then x. Command
// 10024 does the same.
int zvsd_cli_cmd_10023(void *h, const char *a, const char *b) { return cmd_send(h, 20, 10023, nullptr, 0, "%s\t%s", nz(b), nz(a)); }
int zvsd_cli_cmd_10024(void *h, const char *a, const char *b) { return cmd_send(h, 20, 10024, nullptr, 0, "%s\t%s", nz(b), nz(a)); }
int zvsd_cli_cmd_10027(void *h, const char *a, uint32_t v, uint32_t w)
{
    return cmd_send(h, 20, 10027, nullptr, 0, "%s\t%u\t%u", nz(a), v, w);
}
int zvsd_cli_cmd_10028(void *h, const char *a, uint32_t v, uint32_t w)
{
    return cmd_send(h, 20, 10028, nullptr, 0, "%s\t%u\t%u", nz(a), v, w);
}
// The three times come first and their _ns parts follow in the same order. t is read without a
// check, so it must not be null.
int zvsd_cli_cmd_10029(void *h, const char *path, const zvsd_cli_times *t)
{
    return cmd_send(h, 20, 10029, nullptr, 0, "%s\t%llu\t%llu\t%llu\t%u\t%u\t%u", nz(path), (unsigned long long)t->atime,
                 (unsigned long long)t->wtime, (unsigned long long)t->ctime, t->atime_ns, t->wtime_ns, t->ctime_ns);
}
int zvsd_cli_cmd_10030(void *h, const char *path, const zvsd_cli_times *t)
{
    return cmd_send(h, 20, 10030, nullptr, 0, "%s\t%llu\t%llu\t%llu\t%u\t%u\t%u", nz(path), (unsigned long long)t->atime,
                 (unsigned long long)t->wtime, (unsigned long long)t->ctime, t->atime_ns, t->wtime_ns, t->ctime_ns);
}
int zvsd_cli_cmd_10035(void *h, const char *a, int64_t v) { return cmd_send(h, 20, 10035, nullptr, 0, "%s\t%lli", nz(a), (long long)v); }
int zvsd_cli_cmd_10102(void *h, uint32_t v) { return cmd_send(h, 20, 10102, nullptr, 0, "%u", v); }
// Unrelated to the 10103 and 10104 of the digest runs: those go out as request 8, these as request
// 20, and the texts differ.
int zvsd_cli_cmd_10103(void *h, uint32_t v, uint32_t w) { return cmd_send(h, 20, 10103, nullptr, 0, "%u\t%u", v, w); }
int zvsd_cli_cmd_10104(void *h, uint32_t v) { return cmd_send(h, 20, 10104, nullptr, 0, "%u", v); }
// The null format sends no input at all, not even the lone NUL of an empty text.
int zvsd_cli_cmd_10200(void *h) { return cmd_send(h, 20, 10200, nullptr, 0, nullptr); }

// An older server gives -1 before anything is sent, so the caller can fall back to another way of
// removing.
int zvsd_cli_rmdir2(void *h, const char *path, int flags)
{
    return gate(h, "1.7.8") ? cmd_send(h, 20, 10036, nullptr, 0, "%s\t%d", nz(path), flags) : -1;
}
int zvsd_cli_remove2(void *h, const char *path, int flags)
{
    return gate(h, "1.7.8") ? cmd_send(h, 20, 10037, nullptr, 0, "%s\t%d", nz(path), flags) : -1;
}

// Returns the length of the output, as 10002, 10003 and 10004 do; the other queries turn a success
// into 0.
int zvsd_cli_query_10(void *h, char *out, int olen) { return cmd_send(h, 8, 10, out, olen, nullptr); }
int zvsd_cli_query_12(void *h, const char *a, const char *b, char *out, int olen)
{
    return cmd_send(h, 8, 12, out, olen, "%s\t%s", nz(a), nz(b)) < 0 ? -1 : 0;
}
int zvsd_cli_query_10001(void *h, const char *text, uint64_t vals[11])
{
    char out[4097];
    if (cmd_send(h, 8, 10001, out, 4096, "%s", nz(text)) < 0)
        return -1;
    // Cleared only after the request succeeded: a failed request leaves vals as it was, while a
    // bad reply may leave some values set and the rest 0.
    memset(vals, 0, 11 * sizeof(uint64_t));
    // Each value is followed by its size as a size_t, because variadic arguments are not converted
    // and a plain 8 would go as an int. Anything but 11 values read is a bad reply.
    if (str_scanf_sep_val(out, "\t", 1, "u64|u64|u64|u64|u64|u64|u64|u64|u64|u64|u64", &vals[0], size_t(8), &vals[1],
                          size_t(8), &vals[2], size_t(8), &vals[3], size_t(8), &vals[4], size_t(8), &vals[5], size_t(8),
                          &vals[6], size_t(8), &vals[7], size_t(8), &vals[8], size_t(8), &vals[9], size_t(8), &vals[10],
                          size_t(8)) != 11) {
        zvsd_cli_ctx *s = cli_get_ctx(h, nullptr);
        errp_set(s->errp, k_src, __LINE__, __func__, -2, "bad reply to command 10001");
        return -1;
    }
    return 0;
}
int zvsd_cli_query_10002(void *h, const char *text, char *out, int olen)
{
    return cmd_send(h, 8, 10002, out, olen, "%s", nz(text));
}
int zvsd_cli_query_10003(void *h, const char *a, char *out, int olen) { return cmd_send(h, 8, 10003, out, olen, "%s", nz(a)); }
int zvsd_cli_query_10004(void *h, const char *a, const char *b, char *out, int olen)
{
    return cmd_send(h, 8, 10004, out, olen, "%s\t%s", nz(a), nz(b));
}
int zvsd_cli_query_10005(void *h, const char *a, const char *b)
{
    return cmd_send(h, 8, 10005, nullptr, 0, "%s\t%s", nz(a), nz(b)) < 0 ? -1 : 0;
}
int zvsd_cli_query_10007(void *h, char *a, int a_size, const char *b)
{
    // a is input and output at once. This works because cmd_send formats the text into its own
    // buffer before the answer overwrites a. On entry a must be terminated or null; if null, the
    // answer is dropped.
    return cmd_send(h, 8, 10007, a, a_size, "%s\t%s", nz(a), nz(b)) < 0 ? -1 : 0;
}
int zvsd_cli_query_10008(void *h, const char *a, const char *b, char *out, int olen)
{
    return cmd_send(h, 8, 10008, out, olen, "%s\t%s", nz(a), nz(b)) < 0 ? -1 : 0;
}
int zvsd_cli_query_10009(void *h, uint32_t v, uint32_t *out)
{
    char t[4097];
    // The number travels as hexadecimal text without a prefix: 255 is sent as ff. With a null out
    // the command still runs and only its result is ignored.
    if (cmd_send(h, 8, 10009, t, 4096, "%x", v) < 0)
        return -1;
    if (out)
        *out = str_ato32x(t);
    return 0;
}
int zvsd_cli_query_10101(void *h, const char *text, char *out, int olen)
{
    return cmd_send(h, 8, 10101, out, olen, "%s", nz(text)) < 0 ? -1 : 0;
}
int zvsd_cli_vss_mount(void *h, const char *text, char *out, int olen)
{
    if (!gate(h, "1.6.7"))
        return -1;
    // At most 4096 bytes are asked for, even when the caller has more room.
    return cmd_send(h, 8, 10111, out, olen < 4096 ? olen : 4096, "%s", nz(text)) < 0 ? -1 : 0;
}
