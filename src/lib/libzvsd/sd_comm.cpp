// The frame of the remote file service and the exchange of one request and
// its reply: transport statuses, the reply parse, the command counter and
// the reconnect-and-replay repair.
//
// Frame: 'Z' 'V' protocol code, then the message, whose root header sits in
// bytes 4-7, so a root of padded length L takes L + 4 bytes on the wire.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libzvsd/sd_client.h"
#include "libzvsd/sd_internal.h"
#include "libzvsd/sd_log.h"
#include "roreri/env/os_malloc.h"
#include "roreri/env/pl_proc.h"
#include "roreri/string/str_safe.h"

namespace {

// Sends one framed request to the remote file service, reads and checks its reply, and turns the
// result into a status and an error record. A normal exchange sends the root from the session's
// send buffer, receives the reply into its receive buffer and parses it there by policy. When the
// receive fails and repair is enabled, the code reconnects, compares the session's command counter
// with the server's last index, and either asks for the existing reply or sends the saved request
// again. The flags out_of_step, repair_failed, in_repair and state decide whether a call touches
// the channel, so they are tested before any read or write.
constexpr const char *k_src = "src/lib/libzvsd/sd_comm.cpp";

// Each of the three high bytes is widened to uint32_t before its shift, since a byte of 0x80 or
// more shifted by 24 as a plain int would overflow. Bytes 02 00 00 10 give 0x02000010.
uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Ends the session after a reply that does not answer the request sent:
// the cause is kept for the error record and the channel is closed, so no
// stray reply is ever taken as the answer to a later request (a close or a
// logout included).  Status 11.
[[gnu::format(printf, 2, 3)]] int out_of_step(zvsd_cli_ctx *s, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // The text is cut to the 128 bytes of status_text, NUL included; zvsd_cli_set_last_error later
    // copies it into the record for status 11.
    vsnprintf(s->status_text, sizeof(s->status_text), fmt, ap);
    va_end(ap);
    SDCLI_VERB("%s\n", s->status_text);
    s->out_of_step = 1;
    net_close(&s->net);
    return ZVSD_ST_STEP;
}

}  // namespace

// Keeps a formatted cause in status_text and hands st back, so a caller can record and return in
// one statement. Unlike out_of_step it leaves the channel and the session's flags alone.
int cli_status(zvsd_cli_ctx *s, int st, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(s->status_text, sizeof(s->status_text), fmt, ap);
    va_end(ap);
    return st;
}

// The texts are string literals, so the caller must not free them. They serve log lines; the error
// record gets its own wording from zvsd_cli_set_last_error.
const char *zvsd_status_str(int status)
{
    switch (status) {
    case 0: return "ok";
    case 1: return "net error";
    case 2: return "net data error";
    case 3: return "timeout error";
    case 4: return "zvsd srv error";
    case 5: return "memory error";
    case 6: return "user stop error";
    case 7: return "unpack data error";
    case 8: return "data len error";
    case 11: return "reply out of step error";
    default: return "unkown error";
    }
}

// Translates a transport status into the session's error record, and does nothing when the session
// has no record. Call it soon after the failure: status 1 depends on the current errno, and
// statuses 4, 7 and 11 on texts that a later request can overwrite.
void zvsd_cli_set_last_error(zvsd_cli_ctx *s, int status)
{
    pl_err *e = s->errp;
    if (!e)
        return;
    switch (status) {
    case 0:
        errp_set(e, k_src, __LINE__, __func__, 0, nullptr);
        break;
    case 1: {
        // errno is copied first because the calls that follow may change it. recv_exact and
        // zvsd_recv_head zero it before reading, so a 0 here means the channel failed without a
        // system error, and -400 is recorded instead.
        int eno = errno;
        if (eno != 0) {
            char buf[256];
            errp_set(e, k_src, __LINE__, __func__, os_verr_get(eno), "%s", os_errno2str_buf(eno, buf, sizeof(buf)));
        } else {
            errp_set(e, k_src, __LINE__, __func__, -400, "read data net error");
        }
        break;
    }
    case 2:
    case 8:
        errp_set(e, k_src, __LINE__, __func__, -466, "read data content error");
        break;
    case 3:
        errp_set(e, k_src, __LINE__, __func__, -40, "read data timeout");
        break;
    case 4:
        // The server's text goes through "%s" so that a percent sign in it is not taken as a
        // format. Number and text are those zvsd_cli_parse_reply stored.
        errp_set(e, k_src, __LINE__, __func__, s->last_srv_errno, "%s", s->last_srv_error);
        break;
    case 5:
        errp_set(e, k_src, __LINE__, __func__, -8, "memory allocation failed");
        break;
    case 6:
        errp_set(e, k_src, __LINE__, __func__, -1, "stopped by the user");
        break;
    case 7:
        errp_set(e, k_src, __LINE__, __func__, -1, "%s", s->status_text);
        break;
    case 9:
        errp_set(e, k_src, __LINE__, __func__, -1, "an empty list of paths: nothing was sent");
        break;
    case 10:
        errp_set(e, k_src, __LINE__, __func__, -37, "%s", verr2str(-37));
        break;
    case 11:
        errp_set(e, k_src, __LINE__, __func__, -466, "%s", s->status_text);
        break;
    default:
        errp_set(e, k_src, __LINE__, __func__, -1, "request %d failed with status %d", s->last_code, status);
        break;
    }
}

// Writes one frame and notes which request code the reply must carry. A failed write is only
// logged and still gives 0, so the caller goes on to the receive, which is the place where a
// repair can start. Nonzero results come from a session already given up or from stray bytes
// waiting on the channel.
int zvsd_send_request(zvsd_cli_ctx *s, int code, const void *msg, int len)
{
    if (s->repair_failed)
        return 3;
    if (s->out_of_step)
        return ZVSD_ST_STEP;
    // Repair commands are left out of the counter and of last_code, because client_fix_last_error
    // compares that counter with the server's index and replays under that code.
    if (!s->in_repair) {
        s->cmd_send_count++;
        s->last_code = code;
        // In state 2 the request is counted but not written. The receive then returns 1, and with
        // repair enabled the counter stands one ahead of a server that has everything before it,
        // which selects the replay.
        if (s->state == 2)
            return 0;
    }
    // The protocol has no unasked message: bytes that wait before a
    // request is sent belong to no request of this session.
    if (net_pending(&s->net) > 0)
        return out_of_step(s, "unasked reply bytes before request %d", code & 0xff);
    // Only the low byte of the code travels in the frame, so the same byte is kept for the
    // comparison in zvsd_recv_head.
    s->reply_code = code & 0xff;
    if (len < 4) {
        SDCLI_DBG("reqest need len >= 4 [len=%d]\n", len);
        return 0;
    }
    const uint8_t *m = static_cast<const uint8_t *>(msg);
    // The first four message bytes, the root header, ride in the 8-byte head. A message of 4 bytes
    // is therefore complete after this write, and one of 100 bytes leaves 96 to send.
    uint8_t head[8] = {'Z', 'V', 1, uint8_t(code & 0xff), m[0], m[1], m[2], m[3]};
    if (net_write(&s->net, head, 8) != 8) {
        SDCLI_VERB("net_write head len=%d error\n", 8);
        return 0;
    }
    if (len > 4 && net_write(&s->net, m + 4, len - 4) != len - 4) {
        SDCLI_VERB("net_write data len=%d error\n", len - 4);
        return 0;
    }
    return 0;
}

namespace {

// Makes the receive buffer hold at least n + 4 bytes; the first keep bytes
// stay.  0, or status 5.
int recv_room(zvsd_cli_ctx *s, int n, int keep)
{
    // True when recv_cap is at least n + 4, written so that n is not pushed up by the full 4. With
    // n = 100 a capacity of 104 is enough and 103 is not.
    if (n + 3 < s->recv_cap)
        return 0;
    uint8_t *p = static_cast<uint8_t *>(os_malloc(size_t(n) + 4));
    if (!p) {
        SDCLI_ERR("malloc [%d] erorr\n", n);
        // A capacity of 0 makes the next call allocate again; the old buffer stays owned by the
        // session and is freed then.
        s->recv_cap = 0;
        return 5;
    }
    // The old bytes must be copied before the old buffer is freed. With keep 0 the pointer is not
    // read, so a session without a buffer yet can pass here.
    if (keep > 0)
        memcpy(p, s->recv_buf, size_t(keep));
    os_free(s->recv_buf);
    s->recv_buf = p;
    s->recv_cap = n + 4;
    return 0;
}

// Reads n bytes: 0, 1 (channel error) or 8 (short).
int recv_exact(zvsd_cli_ctx *s, void *buf, int n)
{
    // A count of 0 succeeds without touching the channel, which callers rely on for a reply with
    // no body or a value already fully read.
    if (n <= 0)
        return 0;
    // Cleared so that an errno left by earlier work is not reported as the cause of this read's
    // failure.
    errno = 0;
    int64_t got = net_read(&s->net, buf, n);
    if (got < 0)
        return 1;
    if (got != n) {
        SDCLI_DBG("net_read len=%d need=%d\n", int(got), n);
        return 8;
    }
    return 0;
}

}  // namespace

// Reads and checks the 8-byte head before anything is allocated for the reply. The results are 1
// for a channel error, 3 when no byte came, 8 for a partial head, 2 for a bad magic or root
// header, and 11 for another request's code. On success *padded counts the root header too.
int zvsd_recv_head(zvsd_cli_ctx *s, uint8_t head[8], int *padded)
{
    if (s->out_of_step)
        return ZVSD_ST_STEP;
    // Outside a repair, any state but 0 refuses to read, since a dry send has put no request on
    // the wire. A repair must still read its own replies in that state.
    if (!s->in_repair && s->state != 0)
        return 1;
    errno = 0;
    int64_t n = net_read(&s->net, head, 8);
    if (n < 0)
        return 1;
    if (n == 0)
        return 3;
    if (n != 8) {
        SDCLI_VERB("net_read head len=%d need=%d\n", int(n), 8);
        return 8;
    }
    if (head[0] != 'Z' || head[1] != 'V') {
        SDCLI_VERB("magic error %02x %02x\n", head[0], head[1]);
        return 2;
    }
    if (head[3] != uint8_t(s->reply_code))
        return out_of_step(s, "reply to request %d where %d was asked", head[3], s->reply_code & 0xff);
    // Taken from the first accepted head and then kept, as 0 stands for not yet known.
    if (s->srv_proto_ver == 0)
        s->srv_proto_ver = head[2];
    // The root header alone decides the length, whatever the buffer held
    // before: an unnamed table of at least its own header.
    uint32_t root = be32(head + 4);
    uint32_t raw = root & MSG_ATTR_LEN_MASK;
    if (raw < 4 || (root & MSG_ATTR_NAMED) != 0 ||
        ((root & MSG_ATTR_TYPE_MASK) >> MSG_ATTR_TYPE_SHIFT) != MSG_TYPE_TABLE) {
        SDCLI_VERB("reply head 0x%08x refused\n", root);
        return 2;
    }
    *padded = int((raw + 3) & ~3u);  // raw < 2^24, so no wrap
    return 0;
}

int zvsd_check_quiet(zvsd_cli_ctx *s, int code)
{
    if (net_pending(&s->net) > 0)
        return out_of_step(s, "unasked reply bytes after the reply to request %d", code & 0xff);
    return 0;
}

// Leaves a complete root in the receive buffer: the header in bytes 0-3 and the value from byte 4.
// For L = 100 the frame has 104 bytes, the head took 8, and L - 4 = 96 remain to be read.
int zvsd_recv_request_len(zvsd_cli_ctx *s, int *out)
{
    uint8_t head[8];
    int L = 0;
    int st = zvsd_recv_head(s, head, &L);
    if (st)
        return st;
    st = recv_room(s, L, 0);
    if (!st)
        st = recv_exact(s, s->recv_buf + 4, L - 4);
    if (st)
        return st;
    memcpy(s->recv_buf, head + 4, 4);
    *out = L;
    return 0;
}

// Reads at most 256 value bytes first, looks there for the start of "data", then reads the
// remainder of the value straight into dst to spare a copy. With "data" at offset 40, a value
// starting at 52 and a raw length of 1012, dlen is 1000; 204 bytes are copied from the prefix and
// 796 are read directly.
int zvsd_recv_data_direct(zvsd_cli_ctx *s, void *dst, int cap, int *out, int *direct)
{
    *direct = -1;
    uint8_t head[8];
    int L = 0;
    int st = zvsd_recv_head(s, head, &L);
    if (st)
        return st;
    int prefix = L - 4 < 256 ? L - 4 : 256;
    st = recv_room(s, prefix, 0);
    if (!st)
        st = recv_exact(s, s->recv_buf + 4, prefix);
    if (st)
        return st;
    memcpy(s->recv_buf, head + 4, 4);
    // Find a last attribute "data" whose header and name lie in the prefix.
    const uint8_t *v = s->recv_buf + 4;
    int off = 0;
    int data_at = -1, data_value = 0, data_raw = 0;
    while (off + 4 <= prefix) {
        uint32_t h = be32(v + off);
        int raw = int(h & MSG_ATTR_LEN_MASK);
        int pad = (raw + 3) & ~3;
        // A length below the header size would stop the walk from advancing, and an attribute past
        // the root's end cannot be followed. Both end the search, and the reply is received whole
        // for the policy parse to judge.
        if (raw < 4 || off + pad > L - 4)
            break;
        if ((h & MSG_ATTR_NAMED) && off + 6 <= prefix) {
            int nlen = v[off + 4] << 8 | v[off + 5];
            int part = msg_name_part_len(nlen);
            // Direct delivery needs a binary "data" that ends the reply, a value start inside the
            // prefix and a value no longer than cap. A longer value fails this test, so dst is
            // never written past cap; the caller then sees *direct = -1.
            if (nlen == 4 && off + 6 + 4 <= prefix && memcmp(v + off + 6, "data", 4) == 0 &&
                ((h & MSG_ATTR_TYPE_MASK) >> MSG_ATTR_TYPE_SHIFT) == MSG_TYPE_BINARY && off + pad == L - 4 &&
                4 + part <= raw && off + 4 + part <= prefix && raw - 4 - part <= cap) {
                data_at = off;
                data_value = off + 4 + part;
                data_raw = raw;
                break;
            }
        }
        off += pad;
    }
    if (data_at < 0) {
        // not the expected layout: the whole reply into the buffer
        st = recv_room(s, L, 4 + prefix);
        if (!st)
            st = recv_exact(s, s->recv_buf + 4 + prefix, L - 4 - prefix);
        if (st)
            return st;
        *out = L;
        return 0;
    }
    // Raw length less header and name part, without padding. A small value may lie wholly in the
    // prefix, so have is cut to dlen.
    int dlen = data_raw - (data_value - data_at);
    int have = prefix - data_value;
    if (have > dlen)
        have = dlen;
    if (have > 0)
        memcpy(dst, v + data_value, size_t(have));
    st = recv_exact(s, static_cast<uint8_t *>(dst) + have, dlen - have);
    // the padding after the value (and any prefix bytes past it)
    int rest = (L - 4) - (prefix > data_value + dlen ? prefix : data_value + dlen);
    uint8_t pad[4];
    if (!st && rest > 0)
        st = rest <= 4 ? recv_exact(s, pad, rest) : 8;
    if (st)
        return st;
    // The reply without its data attribute stays in the buffer for the
    // policy parse.
    uint32_t root = uint32_t(MSG_TYPE_TABLE) << MSG_ATTR_TYPE_SHIFT | uint32_t(4 + data_at);
    s->recv_buf[0] = uint8_t(root >> 24);
    s->recv_buf[1] = uint8_t(root >> 16);
    s->recv_buf[2] = uint8_t(root >> 8);
    s->recv_buf[3] = uint8_t(root);
    *out = 4 + data_at;
    *direct = dlen;
    return 0;
}

// Receives a reply and, for a lost connection, tries one repair that puts the missing reply in the
// same buffer, so the caller sees an ordinary success. Memory errors and out-of-step replies are
// returned as they are.
int client_recv_response(zvsd_cli_ctx *s, int *out)
{
    if (s->repair_failed) {
        SDCLI_VERB("have_fix_error_fail return\n");
        return 3;
    }
    int st = zvsd_recv_request_len(s, out);
    // out of step is no lost connection: a replay would not mend it
    if (st == 0 || st == 5 || st == ZVSD_ST_STEP)
        return st;
    SDCLI_VERB("ret=%d error:[%s]\n", st, zvsd_status_str(st));
    if (!s->repair_enabled) {
        SDCLI_VERB("!net_error_reconnect return\n");
        return st;
    }
    if (s->in_repair) {
        SDCLI_VERB("now_fix_last_error return\n");
        return st;
    }
    SDCLI_VERB("start fix..\n");
    int r = client_fix_last_error(s, out);
    if (r == 0)
        return 0;
    SDCLI_VERB("ret=%d fix failed need reopen...\n", r);
    // From here on sends and receives return 3 at once, so a session whose server state is unknown
    // issues no further commands.
    s->repair_failed = 1;
    return 3;
}

// The policy must list errno first and errno_str second, so n is at least 2. A nonzero errno is
// accepted without the other fields, and a caller may use entries from 2 up only when errno is 0.
int cli_blobmsg_parse(const msg_policy *policy, int n, const msg_attr **table, const void *value, int len)
{
    for (int i = 0; i < n; i++)
        table[i] = nullptr;
    msg_parse(policy, n, table, value, len);
    if (!table[0] || !table[1]) {
        SDCLI_VERB("ba[%d]=NULL error\n", table[0] ? 1 : 0);
        return -1;
    }
    if (msg_get_u32(table[0]) != 0)
        return 0;
    for (int i = 2; i < n; i++) {
        if (!table[i]) {
            SDCLI_ERR("ba[%d]=NULL error\n", i);
            return -1;
        }
    }
    return 0;
}

int zvsd_cli_parse_reply(zvsd_cli_ctx *s, int L, const msg_policy *policy, int n, const msg_attr **table)
{
    const msg_attr *r = reinterpret_cast<const msg_attr *>(s->recv_buf);
    // The value length comes from the raw root length, which leaves out the root's padding, and is
    // held to the bytes received. A raw length of 13 with L = 16 gives 9, not 12.
    int vlen = attr_raw_len(r) - 4;
    if (vlen > L - 4)
        vlen = L - 4;
    if (cli_blobmsg_parse(policy, n, table, s->recv_buf + 4, vlen) < 0)
        return 2;
    int32_t eno = int32_t(msg_get_u32(table[0]));
    if (eno != 0) {
        s->last_srv_errno = eno;
        str_safecopy_trunc(s->last_srv_error, sizeof(s->last_srv_error), msg_get_string(table[1]));
        return 4;
    }
    s->last_srv_errno = 0;
    return 0;
}

// Sends the padded length, because the receiver derives the frame's size from the root header in
// the same way.
int zvsd_cli_send_built(zvsd_cli_ctx *s, int code)
{
    const msg_attr *root = reinterpret_cast<const msg_attr *>(s->send_buf.data);
    return zvsd_send_request(s, code, s->send_buf.data, attr_pad_len(root));
}

// *stage is set before each step, so on failure it names the step that gave the status. After
// success it is left at CLI_AT_PARSE.
int cli_exchange_at(zvsd_cli_ctx *s, int code, const msg_policy *policy, int n, const msg_attr **table, int *stage)
{
    *stage = CLI_AT_SEND;
    int st = zvsd_cli_send_built(s, code);
    if (st)
        return st;
    *stage = CLI_AT_RECV;
    int L = 0;
    st = client_recv_response(s, &L);
    if (st)
        return st;
    *stage = CLI_AT_PARSE;
    return zvsd_cli_parse_reply(s, L, policy, n, table);
}

int zvsd_cli_exchange(zvsd_cli_ctx *s, int code, const msg_policy *policy, int n, const msg_attr **table)
{
    int stage = 0;
    return cli_exchange_at(s, code, policy, n, table, &stage);
}

int zvsd_cli_set_state(zvsd_cli_ctx *s, int state)
{
    s->state = state;
    return 0;
}

// Accepts any handle kind and only sets an atomic flag on the session's channel; it neither closes
// nor frees. It returns 0 even when the handle yields no session.
int zvsd_cli_cancel(void *handle)
{
    zvsd_cli_ctx *s = cli_get_ctx(handle, nullptr);
    if (s)
        s->net.cancel.store(1);
    return 0;
}

namespace {

// A repair command of request 8 with the context id as its text (or the
// given text), its output as an unsigned decimal in *val when asked.
int repair_cmd(zvsd_cli_ctx *s, int cmd, const char *text, uint64_t *val)
{
    char in[32];
    if (!text) {
        snprintf(in, sizeof(in), "%llu", (unsigned long long)s->ctx_id);
        text = in;
    }
    char out[64] = {0};
    int olen = 0;
    // Length -1 sends the text with its NUL. One byte of the zeroed output is held back, so
    // strtoull always meets a terminator; an empty output reads as 0.
    int st = cli_ioctl_out_copy(s, 0, cmd, text, -1, out, int(sizeof(out)) - 1, &olen);
    if (st == 0 && val)
        *val = strtoull(out, nullptr, 10);
    return st;
}

}  // namespace

// Brings the session onto a new connection and recovers the reply to the last request. It runs in
// order: stop the old context, check that it is not running, compare counters, then attach. On
// success the receive buffer holds the reply and *out its padded length; any other status makes
// client_recv_response give the session up.
int client_fix_last_error(zvsd_cli_ctx *s, int *out)
{
    SDCLI_DBG("==>\n");
    const msg_attr *root = reinterpret_cast<const msg_attr *>(s->send_buf.data);
    int last_len = attr_pad_len(root);
    uint8_t *saved = static_cast<uint8_t *>(os_malloc(size_t(last_len)));
    if (!saved)
        return 5;
    // The repair's commands are built in the same send buffer, so the request must be copied out
    // before the first of them.
    memcpy(saved, s->send_buf.data, size_t(last_len));
    int last_code = s->last_code;
    s->in_repair = 1;
    uint8_t enabled = s->repair_enabled;
    s->repair_enabled = 0;  // the repair's own commands never repair
    char idtext[32];
    snprintf(idtext, sizeof(idtext), "%llu", (unsigned long long)s->ctx_id);

    int st = 3;
    bool connected = false;
    for (int i = 0; i < 3; i++) {
        if (zvsd_cli_reconnect(s) == 0) {
            connected = true;
            break;
        }
        int code = s->errp ? s->errp->code : -1;
        SDCLI_DBG("zvsd_cli_reconnect eno=%d erorr: %s\n", code, s->errp ? errp_str(s->errp) : "");
        // Only a timeout (-40) is worth another of the three tries; any other connect error ends
        // the loop.
        if (code != -40)
            break;
    }
    // Declared ahead of the first goto, since C++ does not let a goto jump over an initialization.
    uint64_t v = 0;
    if (!connected)
        goto done;
    SDCLI_DBG("zvsd_cli_reconnect ok\n");
    st = repair_cmd(s, ZVSD_IOCTL2_CTX_REQ_STOP, nullptr, nullptr);
    if (st) {
        SDCLI_DBG("ZVSD_IOCTL2_CTX_REQ_STOP addr=%s ret=%d error:%s\n", idtext, st, zvsd_status_str(st));
        goto done;
    }
    os_sleep_ms(1000);
    st = repair_cmd(s, ZVSD_IOCTL2_CTX_RUN_STATUS, nullptr, &v);
    if (st) {
        SDCLI_DBG("ZVSD_IOCTL2_CTX_RUN_STATUS addr=%s ret=%d failed\n", idtext, st);
        goto done;
    }
    SDCLI_DBG("run status=[%llu]\n", (unsigned long long)v);
    // A context that still runs after the one-second wait may yet change its last index, so the
    // counters are not compared and the repair ends with 3.
    if (v == 1) {
        SDCLI_DBG("ctx thread now is runing\n");
        st = 3;
        goto done;
    }
    st = repair_cmd(s, ZVSD_IOCTL2_GET_LAST_CMD_IDX, nullptr, &v);
    if (st) {
        SDCLI_DBG("ZVSD_IOCTL2_GET_LAST_CMD_IDX addr=%s ret=%d failed\n", idtext, st);
        goto done;
    }
    // The counters tell whether the server took the last request. With 7 sent and 7 reported, it
    // is not sent again, as that would run it twice. With 7 sent and 6 reported, request 7 never
    // arrived and is replayed. With 5 reported, more than one is missing and only the last was
    // saved, so the repair fails.
    if (s->cmd_send_count == v) {
        SDCLI_DBG("ZVSD_IOCTL2_ATTACH_CTX_REPLY\n");
        st = repair_cmd(s, ZVSD_IOCTL2_ATTACH_CTX_REPLY, nullptr, nullptr);
        if (st) {
            SDCLI_DBG("ZVSD_IOCTL2_ATTACH_CTX_REPLY addr=%s ret=%d failed\n", idtext, st);
            goto done;
        }
    } else if (s->cmd_send_count == v + 1) {
        SDCLI_DBG("ZVSD_IOCTL2_ATTACH_CTX\n");
        st = repair_cmd(s, ZVSD_IOCTL2_ATTACH_CTX, nullptr, nullptr);
        if (st) {
            SDCLI_DBG("ZVSD_IOCTL2_ATTACH_CTX addr=%s ret=%d failed\n", idtext, st);
            goto done;
        }
        // Sent while in_repair is set, so the replay is not counted a second time; its code
        // becomes the awaited reply code.
        st = zvsd_send_request(s, last_code, saved, last_len);
        if (st)
            goto done;
    } else {
        SDCLI_ERR("cmd_send_count=%llu srv_last_idx=%llu [%s]\n", (unsigned long long)s->cmd_send_count,
                  (unsigned long long)v, idtext);
        st = 3;
        goto done;
    }
    st = zvsd_recv_request_len(s, out);
done:
    s->in_repair = 0;
    os_free(saved);
    if (st == 0) {
        // Must come before the query below: in_repair is already 0, so a state of 2 would keep the
        // query from being sent and its reply from being read.
        s->state = 0;
        int L = *out;
        uint8_t *reply = static_cast<uint8_t *>(os_malloc(size_t(L)));
        if (!reply) {
            s->repair_enabled = enabled;
            return 5;
        }
        // The index query receives into the same buffer, so the recovered reply is set aside and
        // put back afterwards.
        memcpy(reply, s->recv_buf, size_t(L));
        int r = repair_cmd(s, ZVSD_IOCTL2_GET_LAST_CMD_IDX, "0", &v);
        if (r) {
            SDCLI_ERR("ZVSD_IOCTL2_GET_LAST_CMD_IDX addr=[%s] ret=%d failed\n", idtext, r);
            st = r;
        } else {
            // Replaces the counter, including the step the query itself has just added, with the
            // server's index plus one.
            s->cmd_send_count = v + 1;
        }
        // the receive buffer is at least L + 4 bytes: it held this reply
        memcpy(s->recv_buf, reply, size_t(L));
        os_free(reply);
        *out = L;
        SDCLI_DBG("last_cmd_len=%d cmd_send_count=%llu fix ok\n", L, (unsigned long long)s->cmd_send_count);
    }
    // Restored only after the last query, so a failure of that query cannot start a repair inside
    // this one.
    s->repair_enabled = enabled;
    return st;
}

// Turns repair on for the session in two ordinary, counted requests: enable, then fetch the
// context id. Either failure goes to the error record and gives -1.
int zvsd_cli_fix_enable(zvsd_cli_ctx *s)
{
    int st = repair_cmd(s, ZVSD_IOCTL2_CTX_ENABLE, "0", nullptr);
    if (st) {
        zvsd_cli_set_last_error(s, st);
        return -1;
    }
    uint64_t id = 0;
    char out[64] = {0};
    int olen = 0;
    st = cli_ioctl_out_copy(s, 0, ZVSD_IOCTL2_GET_CTX_ADDR, nullptr, 0, out, int(sizeof(out)) - 1, &olen);
    if (st) {
        zvsd_cli_set_last_error(s, st);
        return -1;
    }
    // The id arrives as decimal text and is sent back the same way by repair_cmd. The flag is set
    // after it is stored, so no repair starts through this call with an id not yet known.
    id = strtoull(out, nullptr, 10);
    s->ctx_id = id;
    s->repair_enabled = 1;
    return 0;
}

// Local only: nothing is sent, and later receive failures are returned to the caller as they are.
int zvsd_cli_fix_disable(zvsd_cli_ctx *s)
{
    s->repair_enabled = 0;
    return 0;
}
