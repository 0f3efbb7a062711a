// The remote file service session: library start, connect (time-outs,
// channel, login, pack codec, server information, version flags, transfer
// block size), end, reconnect and accessors; remote files (open, reads and
// writes with and without an offset, packed blocks, seek, length, handle
// information, close); and the control commands of requests 20 and 8.
//
// Nothing of the URL's credentials, the login key or the challenge is ever
// logged.
#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <strings.h>

#include "libnet/net_abort.h"
#include "libpwd/libpwd.h"
#include "libzvcli/conf_client.h"
#include "libzvsd/sd_client.h"
#include "libzvsd/sd_internal.h"
#include "libzvsd/sd_log.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/os_file2.h"
#include "roreri/os/pl_assert.h"
#include "roreri/string/str_atoi.h"
#include "roreri/string/str_escape2.h"
#include "roreri/string/str_escape_uri.h"
#include "roreri/string/str_kv.h"
#include "roreri/string/str_kv2.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_tool.h"
#include "roreri/string/str_url.h"
#include "roreri/utils/var_chk.h"

namespace {

constexpr const char *k_src = "src/lib/libzvsd/sd_client.cpp";

// --- reply policies, filled once ------------------------------------------
enum {
    // A reply of this kind carries just the two common error fields, errno and errno_str, that
    // pol_set puts in front of every policy.
    P_NONE,
    P_LOGIN1,
    P_KEY1,
    P_INFO,
    P_FD,
    P_READ,
    P_READ_HEAD,
    P_LEN,
    P_SEEK,
    P_HINFO,
    P_OUT,
    P_COUNT
};
// Limit of entries per policy, counting the two error fields. The largest one, P_HINFO, uses 2 + 5
// = 7 of the 8.
constexpr int k_pol_max = 8;
// One row per reply kind, with the number of used entries in n. The table is filled once by
// fill_policies and read by index afterwards, so a new kind needs an enum value before P_COUNT and
// a pol_set call.
struct policy_set {
    msg_policy p[P_COUNT][k_pol_max];
    int n[P_COUNT];
};
policy_set g_pol;
// Guards the one-time filling of g_pol. It is separate from g_started, which can be cleared by
// zvsd_cli_lib_exit and set again by a later zvsd_cli_init without refilling the policies.
std::once_flag g_init_once;
bool g_started = false;
std::mutex g_started_lock;

// Writes errno at index 0 and errno_str at index 1, then the extra fields from index 2 on. This
// fixed layout is why callers read their first own field as tb[2]. There is no bound check, so
// extra may hold at most k_pol_max - 2 = 6 entries.
void pol_set(int kind, std::initializer_list<msg_policy> extra)
{
    msg_policy *p = g_pol.p[kind];
    p[0] = {"errno", MSG_TYPE_INT32};
    p[1] = {"errno_str", MSG_TYPE_STRING};
    int n = 2;
    for (const msg_policy &e : extra)
        p[n++] = e;
    g_pol.n[kind] = n;
}

void fill_policies()
{
    zcomp_init();
    pol_set(P_NONE, {});
    pol_set(P_LOGIN1, {{"os_type", MSG_TYPE_INT32}});
    pol_set(P_KEY1, {{"ver", MSG_TYPE_INT32}, {"cert", MSG_TYPE_STRING}});
    pol_set(P_INFO, {{"info", MSG_TYPE_STRING}});
    pol_set(P_FD, {{"fd", MSG_TYPE_INT64}});
    // Resulting indexes: len is 2, flags is 3, data is 4. cli_read_imp relies on these numbers, so
    // the order of the fields here must not change alone.
    pol_set(P_READ, {{"len", MSG_TYPE_INT32}, {"flags", MSG_TYPE_INT32}, {"data", MSG_TYPE_BINARY}});
    // Same leading fields as P_READ but without data, for replies whose data bytes were already
    // received into the caller's buffer. len stays at index 2 in both.
    pol_set(P_READ_HEAD, {{"len", MSG_TYPE_INT32}, {"flags", MSG_TYPE_INT32}});
    pol_set(P_LEN, {{"len", MSG_TYPE_INT32}});
    pol_set(P_SEEK, {{"offset", MSG_TYPE_INT64}});
    pol_set(P_HINFO, {{"type", MSG_TYPE_INT32},
                      {"len", MSG_TYPE_INT64},
                      {"offset", MSG_TYPE_INT64},
                      {"sector_bytes", MSG_TYPE_INT32},
                      {"info", MSG_TYPE_STRING}});
    pol_set(P_OUT, {{"data", MSG_TYPE_BINARY}});
}

// Parse result of one reply, index for index parallel to its policy row. Callers zero it first, so
// a null entry can be told from a found one even when the exchange fails early.
struct reply {
    const msg_attr *tb[k_pol_max];
};

// Starts a request in the session's send buffer: 0, or status 5.
int req_begin(zvsd_cli_ctx *s) { return msgbuf_init(&s->send_buf, MSG_TYPE_TABLE) < 0 ? 5 : 0; }

int req_run(zvsd_cli_ctx *s, int code, int kind, reply *r)
{
    // Completes what req_begin started: the message now in the send buffer goes out as request
    // code, and the reply is parsed by the policy row of kind into r->tb.
    return zvsd_cli_exchange(s, code, g_pol.p[kind], g_pol.n[kind], r->tb);
}

// Integers are unsigned on the wire; the cast restores negative values, for example 0xffffffff
// becomes -1. The entry at index i must have been found by the parse.
int32_t r_i32(const reply &r, int i) { return int32_t(msg_get_u32(r.tb[i])); }
int64_t r_i64(const reply &r, int i) { return int64_t(msg_get_u64(r.tb[i])); }

// The error record gets -12 and the upgrade text when the server is older
// than ver: false then.
bool ver_gate(zvsd_cli_ctx *s, const char *ver)
{
    // An equal version passes: a server of exactly ver returns true and leaves the error record
    // alone.
    if (str_ver_cmp(s->srv_ver, ver) >= 0)
        return true;
    errp_set(s->errp, k_src, __LINE__, __func__, -12, ZVSD_E_UPGRADE_TEXT);
    return false;
}

// Turns an internal status into the public result, 0 or -1, and records it on the session. In this
// code 2 means a reply that does not match its policy, 4 an error reported by the server, 5 a
// request that could not be built, and 7 data whose length or packing does not agree.
int finish(zvsd_cli_ctx *s, int st)
{
    zvsd_cli_set_last_error(s, st);
    return st ? -1 : 0;
}

// The copy comes from strdup, so it must be released with free and not with os_free; zvsd_cli_free
// keeps the two apart.
char *dup_text(const char *t) { return t ? strdup(t) : nullptr; }

// --- login ------------------------------------------------------------------

int cli_init1(zvsd_cli_ctx *s, const char *user, const char *passwd)
{
    // Request 1 with a user and password text. zvsd_cli_login uses it twice: first as a probe with
    // user ":" and an empty password, then, for protocol version 1, with the real user and a
    // password digest.
    int st = req_begin(s);
    if (st)
        return st;
    if (msg_add_string(&s->send_buf, "user", user) < 0 || msg_add_string(&s->send_buf, "passwd", passwd) < 0)
        return 5;
    reply r{};
    st = req_run(s, 1, P_LOGIN1, &r);
    // The server's system type is also taken from a refused login (status 4), because the probe is
    // normally refused and that refusal may already carry it. The null test is needed since a
    // refusal can lack the field.
    if ((st == 0 || st == 4) && r.tb[2])
        s->os_type = r_i32(r, 2);
    // Status 4 is left out of the log because it is the expected outcome of the probe.
    if (st && st != 4)
        SDCLI_VERB("client_recv_response ret=%d error: %s\n", st, zvsd_status_str(st));
    return st;
}

int cli_init2(zvsd_cli_ctx *s, const char *user, const char *password)
{
    // Login in two exchanges: request 90 fetches a certificate text for the user, the login key is
    // derived from user, password and that text, and request 91 presents the key. The password
    // itself is not put into either message.
    int st = req_begin(s);
    if (st)
        return st;
    if (msg_add_string(&s->send_buf, "user", user ? user : "") < 0 || msg_add_u32(&s->send_buf, "ver", 1) < 0)
        return 5;
    reply r{};
    st = req_run(s, 90, P_KEY1, &r);
    if (st) {
        if (st != 4)
            SDCLI_VERB("client_recv_response ret=%d error: %s\n", st, zvsd_status_str(st));
        return st;
    }
    // The certificate is tb[3], since ver takes index 2. It is copied to the stack, cut to the
    // array size if longer, before the next request is built.
    char cert[LIBPWD_CERT_SIZE];
    str_safecopy_trunc(cert, sizeof(cert), msg_get_string(r.tb[3]));
    // The key is kept in the session and not just sent, because zvsd_cli_query_11 later encodes
    // credentials with it.
    libpwd_build_key(user ? user : "", password ? password : "", cert, s->lkey, sizeof(s->lkey));
    SDCLI_VERB("cli_init3\n");
    st = req_begin(s);
    if (st)
        return st;
    if (msg_add_string(&s->send_buf, "lkey", s->lkey) < 0)
        return 5;
    reply r2{};
    return req_run(s, 91, P_NONE, &r2);
}

// The [conf] key login_tag: 10 hex digits, the login key's 5-byte tag.
// 0 (a missing key restores the built-in tag), or -1 with -2 in errp.
int apply_login_tag(pl_err *errp)
{
    char v[256] = {0};
    conf_client_get_str("login_tag", v, sizeof(v));
    if (v[0] == 0) {
        libpwd_set_key_tag(LIBPWD_KEY_TAG_DEFAULT);
        return 0;
    }
    char tag[LIBPWD_KEY_TAG_LEN + 1] = {0};
    // The length is tested first and ok is part of the loop condition, so the loop below indexes v
    // only when all digit pairs are present.
    bool ok = strlen(v) == 2 * LIBPWD_KEY_TAG_LEN;
    for (int i = 0; ok && i < LIBPWD_KEY_TAG_LEN; i++) {
        // Both characters are tested before strtoul, which would otherwise accept a sign, leading
        // blanks or a half-valid pair without complaint.
        if (!isxdigit((unsigned char)v[2 * i]) || !isxdigit((unsigned char)v[2 * i + 1])) {
            ok = false;
            break;
        }
        // Two digits make one byte: "4142434445" becomes the bytes 0x41 to 0x45.
        char h[3] = {v[2 * i], v[2 * i + 1], 0};
        tag[i] = char(strtoul(h, nullptr, 16));
        // A pair "00" is refused because the tag is handed over as a NUL-terminated string and
        // would end early at that byte.
        if (tag[i] == 0)
            ok = false;
    }
    if (!ok || libpwd_set_key_tag(tag) < 0) {
        SDCLI_ERR("zv_client.ini [conf] login_tag is malformed: 10 hex digits expected\n");
        errp_set(errp, k_src, __LINE__, __func__, -2, "Invalid parameter.");
        return -1;
    }
    return 0;
}

// Adapts zvsd_cli_ping to the callback form net_measure_rtt_bs expects, with the session as its
// argument.
int ping_cb(void *arg) { return zvsd_cli_ping(static_cast<zvsd_cli_ctx *>(arg)); }

// Caches version comparisons and the platform, so s->srv_ver must be filled first. is_164 has the
// widest effect: it decides whether reads and writes carry their offset in the request or need a
// seek before them. The platform must match "windows" in lower case exactly.
void set_flags(zvsd_cli_ctx *s, const char *plat)
{
    s->is_153 = str_ver_cmp(s->srv_ver, "1.5.3") >= 0;
    s->is_164 = str_ver_cmp(s->srv_ver, "1.6.4") >= 0;
    s->is_182 = str_ver_cmp(s->srv_ver, "1.8.2") >= 0;
    s->is_185 = str_ver_cmp(s->srv_ver, "1.8.5") >= 0;
    s->windows = strcmp(plat, "windows") == 0;
}

}  // namespace

int cli_req_begin(zvsd_cli_ctx *s) { return req_begin(s); }
int cli_finish(zvsd_cli_ctx *s, int st) { return finish(s, st); }
bool cli_ver_gate(zvsd_cli_ctx *s, const char *ver) { return ver_gate(s, ver); }

// --- library ------------------------------------------------------------------

int zvsd_cli_init()
{
    SDCLI_VERB("==>\n");
    // Concurrent first calls wait here until the policies are complete, so no session can use a
    // half-filled table.
    std::call_once(g_init_once, fill_policies);
    std::lock_guard<std::mutex> lk(g_started_lock);
    g_started = true;
    return 0;
}

void zvsd_cli_lib_exit()
{
    std::lock_guard<std::mutex> lk(g_started_lock);
    // The flag makes the network shutdown run once per start: a second exit without a new
    // zvsd_cli_init does nothing.
    if (g_started) {
        g_started = false;
        net_env_exit();
    }
}

// --- session ------------------------------------------------------------------

int zvsd_cli_login(zvsd_cli_ctx *s, const char *user, const char *password)
{
    // The probe finds out which login the server wants. A status of 0 means the server accepted it
    // and no credentials are needed; any status other than 4 is a failure of the exchange. Both
    // are returned as they are.
    int st = cli_init1(s, ":", "");
    if (st != 4)
        return st;
    // The login goes on only when the refusal carries server error 1; a refusal for another reason
    // is passed on as status 4.
    if (s->last_srv_errno != 1)
        return 4;
    // Protocol version 1 takes a digest of the password in request 1. Any other version goes
    // through the certificate and key exchange of cli_init2.
    if (s->srv_proto_ver == 1) {
        char digest[64];
        libpwd_pwd_digest(password ? password : "", digest, sizeof(digest));
        st = cli_init1(s, user ? user : "", digest);
        memset(digest, 0, sizeof(digest));
        return st;
    }
    return cli_init2(s, user, password);
}

int zvsd_cli_ping(zvsd_cli_ctx *s)
{
    // Command 10002 on fd 0, which stands for the session itself. A server that answers
    // "unsupported" has still completed a round trip, and that is what a ping is about, so this
    // counts as success.
    int st = cli_file_ioctl(s, 0, 10002, nullptr, 0);
    if (st == 4 && strstr(s->last_srv_error, "unsupported"))
        return 0;
    return finish(s, st);
}

int zvsd_cli_info(zvsd_cli_ctx *s, char *buf, size_t size)
{
    // Each step runs only while st is 0, so a failure falls through to the single finish at the
    // end. buf is written only on success, and a longer text is cut to size.
    int st = req_begin(s);
    if (!st && msg_add_string(&s->send_buf, "param", "") < 0)
        st = 5;
    reply r{};
    if (!st) {
        st = req_run(s, 4, P_INFO, &r);
        if (st && st != 4)
            SDCLI_DBG("client_recv_response ret=%d\n", st);
    }
    if (!st)
        str_safecopy_trunc(buf, size, msg_get_string(r.tb[2]));
    return finish(s, st);
}

zvsd_cli_ctx *zvsd_cli_connect3_imp(const char *url, net_abort *abort, int login, char *work, pl_err *errp)
{
    // Builds a session in a fixed order: URL and time-outs, channel, login, codec, server
    // information, version flags, block size, handle lists. Later steps use results of earlier
    // ones. work must outlive this call because the parsed URL is kept there, which is why the
    // parts the session needs are duplicated. On failure the half-built session is freed and null
    // is returned.
    PL_ASSERT_IMP(SDCLI_LOG_TAG, errp != nullptr, "expr[%s]: assert failed\n", "errp!=NULL");
    zvsd_cli_init();
    str_url u{};
    if (!url || url_parse(&u, work, URL_BUF_SIZE, url) < 0 || !u.host || !u.host[0]) {
        errp_set(errp, k_src, __LINE__, __func__, -2, "Invalid parameter.");
        return nullptr;
    }
    // No port in the URL means the default of the scheme: zvps, in any letter case, takes the SSL
    // port, other schemes the plain one.
    if (u.port == 0)
        u.port = strcasecmp(u.protocol, "zvps") == 0 ? ZVSD_SSL_PORT : ZVSD_PORT;
    // The URL gives the time-outs in seconds and the session keeps milliseconds, so the default
    // read_timeout of 15 is stored as 15000.
    int conn_s = var_int_check(url_get_query_int(url, "connect_timeout", 6), "conn_timeout", 1, 600, 6);
    int read_s = var_int_check(url_get_query_int(url, "read_timeout", 15), "read_timeout", 1, 600, 15);
    int write_s = var_int_check(url_get_query_int(url, "write_timeout", 8), "write_timeout", 1, 600, 8);
    // The tag has to be set before the login below derives a key, and at this point a failure has
    // nothing to release.
    if (apply_login_tag(errp) < 0)
        return nullptr;

    // The braces zero the whole session. zvsd_cli_free depends on that when connecting fails
    // halfway, since fields not reached yet must read as null.
    zvsd_cli_ctx *s = new (std::nothrow) zvsd_cli_ctx{};
    net_conn_args *args = new (std::nothrow) net_conn_args{};
    if (!s || !args) {
        delete s;
        delete args;
        errp_set(errp, k_src, __LINE__, __func__, -8, nullptr);
        return nullptr;
    }
    // cli_get_ctx recognises a handle by this value, so it must be set before the session is
    // passed to any function that takes a generic handle.
    s->kind = ZVSD_KIND_CTX;
    s->net.type = NET_TCP_TYPE;
    s->net.timeout_ms = read_s * 1000;
    s->net.abort = abort;
    s->errp = errp;
    // The session keeps the URL in text form because zvsd_cli_reconnect opens the channel from it
    // again.
    url_to_str(&u, s->url);
    args->connect_timeout_ms = conn_s * 1000;
    args->sock_buf_size = 0x200000;
    args->abort = abort;
    int r = net_open3(&s->net, s->url, args, errp);
    delete args;
    if (r < 0) {
        SDCLI_VERB("connect ip=%s port=%d failed\n", u.host, int(u.port));
        zvsd_cli_free(s);
        return nullptr;
    }
    char pack_raw[256] = {0}, pack[256] = {0};
    url_get_query(url, "pack", "lz4", pack_raw, sizeof(pack_raw));
    if (str_unescape_url_args(pack_raw, pack, sizeof(pack)) < 0)
        pack[0] = 0;
    // A name too long for the codec field, or one that failed to unescape, leaves an empty codec
    // name. The 10001 command below then offers that empty name.
    if (strlen(pack) < sizeof(s->codec.name))
        memcpy(s->codec.name, pack, strlen(pack) + 1);
    s->host = dup_text(u.host);
    s->port = u.port;
    s->read_timeout_ms = read_s * 1000;
    s->write_timeout_ms = write_s * 1000;
    s->user = dup_text(u.user);
    s->password = dup_text(u.passwd);
    s->written = 0;
    int st;
    // With login 0 the session goes straight on to the codec command; zvsd_cli_connect0 uses this.
    if (login) {
        st = zvsd_cli_login(s, s->user, s->password);
        if (st) {
            SDCLI_VERB("cli_init ret=%d\n", st);
            zvsd_cli_set_last_error(s, st);
            zvsd_cli_free(s);
            return nullptr;
        }
    }
    // Command 10001 offers the codec name to the server and, once accepted, opens the same codec
    // on this side. The length -1 means the text including its NUL.
    st = cli_file_ioctl(s, 0, 10001, s->codec.name, -1);
    if (st) {
        // a codec the server took but this side cannot open keeps its -1
        if (st != -1)
            zvsd_cli_set_last_error(s, st);
        zvsd_cli_free(s);
        return nullptr;
    }
    char *info = static_cast<char *>(os_malloc(8192));
    // Only a failed allocation sets the error here; a failed information request has already been
    // recorded by zvsd_cli_info.
    if (!info || zvsd_cli_info(s, info, 8192) < 0) {
        if (!info)
            errp_set(errp, k_src, __LINE__, __func__, -8, nullptr);
        os_free(info);
        zvsd_cli_free(s);
        return nullptr;
    }
    char plat[64] = {0};
    // Version, platform and log path are picked out of the information text. The version must be
    // stored before set_flags compares it.
    str_get_kv_bracket_val(info, "ver", s->srv_ver, sizeof(s->srv_ver));
    str_get_kv_bracket_val(info, "plat", plat, sizeof(plat));
    str_get_kv_bracket_val(info, "log_file", s->log_file, sizeof(s->log_file));
    os_free(info);
    set_flags(s, plat);
    double rtt = 0;
    // Pings the server through ping_cb to choose the transfer block size. A negative result ends
    // the connect; otherwise the value becomes the chunk size used by chunked.
    int bs = net_measure_rtt_bs(ping_cb, s, &rtt);
    if (bs < 0) {
        zvsd_cli_free(s);
        return nullptr;
    }
    s->block_size = bs;
    SDCLI_DBG("net_measure_rtt_bs=%d rtt_ms=%0.2f\n", bs, rtt);
    // The lists of open files and directories are created last. The lock flag is set before each
    // list is initialised.
    s->files.use_lock = 1;
    s->dirs.use_lock = 1;
    if (ptr_vector_mt_init(&s->files) < 0 || ptr_vector_mt_init(&s->dirs) < 0) {
        errp_set(errp, k_src, __LINE__, __func__, -8, nullptr);
        zvsd_cli_free(s);
        return nullptr;
    }
    zvsd_cli_set_last_error(s, 0);
    SDCLI_VERB("ip=%s port=%d read_timeout=%d write_timeout=%d block_size=%d pack=[%s]\n", s->host, s->port,
               s->read_timeout_ms, s->write_timeout_ms, s->block_size, s->codec.name);
    return s;
}

zvsd_cli_ctx *zvsd_cli_connect3(const char *url, net_abort *abort, int login, pl_err *errp)
{
    // Owns the scratch buffer for the URL parts, so that every return path of the implementation
    // is followed by one place that clears and frees it.
    char *work = static_cast<char *>(os_malloc0(URL_BUF_SIZE));
    if (!work) {
        errp_set(errp, k_src, __LINE__, __func__, -8, nullptr);
        return nullptr;
    }
    zvsd_cli_ctx *s = zvsd_cli_connect3_imp(url, abort, login, work, errp);
    memset(work, 0, URL_BUF_SIZE);  // held the parsed password
    os_free(work);
    return s;
}

zvsd_cli_ctx *zvsd_cli_connect(const char *url, net_abort *abort, pl_err *errp)
{
    return zvsd_cli_connect3(url, abort, 1, errp);
}
zvsd_cli_ctx *zvsd_cli_connect1(const char *url, pl_err *errp) { return zvsd_cli_connect3(url, nullptr, 1, errp); }
zvsd_cli_ctx *zvsd_cli_connect0(const char *url, pl_err *errp) { return zvsd_cli_connect3(url, nullptr, 0, errp); }

int cli_fd_only(zvsd_cli_ctx *s, int code, uint64_t fd)
{
    // Common form of the requests whose sole argument is the remote handle and whose reply has no
    // data: close (11) and flush (14).
    int st = req_begin(s);
    if (st)
        return st;
    if (msg_add_u64(&s->send_buf, "fd", fd) < 0)
        return 5;
    reply r{};
    return req_run(s, code, P_NONE, &r);
}

namespace {

int cli_close_fd(zvsd_cli_ctx *s, uint64_t fd) { return cli_fd_only(s, 11, fd); }

// The path and the record were allocated with os_malloc and os_malloc0, hence os_free for both.
// The handle is neither closed on the server nor taken out of the session's list here.
void free_file(zvsd_cli_file *f)
{
    os_free(f->path);
    os_free(f);
}

// Empties a list of handles, handing each to done (which frees it).
template <typename T, typename Done> void drain_handles(ptr_vector_mt *v, Done done)
{
    // A list without storage was never initialised, or has nothing to give back.
    if (!v->vec.ptrs)
        return;
    while (v->vec.count > 0) {
        void *p = nullptr;
        // Each handle is taken off the front before done gets it, so done must only free it and
        // must not remove it from the list again; that is why free_file is used here and not
        // cli_file_drop.
        ptr_vector_mt_erase_get(v, 0, &p);
        if (p)
            done(static_cast<T *>(p));
    }
    ptr_vector_mt_exit(v);
}

}  // namespace

int zvsd_cli_exit_imp(zvsd_cli_ctx *s, int logout)
{
    // Ends a session in this order: open files, open directories, logout request, local memory.
    // The handles must go first because the session they point to is deleted at the end. The
    // result is the status of sending the logout, or 0 when none was sent.
    if (!s)
        return 0;
    SDCLI_VERB("==>\n");
    int st = 0;
    // A session whose channel is gone gets no close or logout requests, but its local handles are
    // still released.
    bool open = s->net.handle != nullptr;
    bool send = logout && open;
    drain_handles<zvsd_cli_file>(&s->files, [&](zvsd_cli_file *f) {
        if (send)
            cli_close_fd(s, f->fd);
        free_file(f);
    });
    drain_handles<zvsd_cli_dir>(&s->dirs, [&](zvsd_cli_dir *d) {
        if (send)
            cli_closedir(s, d->fd);
        cli_free_dir_ctx(d);
    });
    if (logout && open && req_begin(s) == 0) {
        // The root attribute starts the send buffer, so its padded length is the length of the
        // whole message. Request 2 is sent without reading a reply, since the channel is closed
        // right after.
        const msg_attr *root = reinterpret_cast<const msg_attr *>(s->send_buf.data);
        st = zvsd_send_request(s, 2, s->send_buf.data, attr_pad_len(root));
    }
    zvsd_cli_free(s);
    SDCLI_VERB("<==\n");
    return st;
}

int zvsd_cli_exit(zvsd_cli_ctx *s) { return zvsd_cli_exit_imp(s, 1); }
int zvsd_cli_exit_quiet(zvsd_cli_ctx *s) { return zvsd_cli_exit_imp(s, 0); }

// Releases the channel, codec, buffers and texts, clearing password, key and URL first. It does
// not walk the lists of open handles; zvsd_cli_exit_imp empties them beforehand. Each release
// matches its allocation: free for strdup copies, os_free for the receive buffer, delete for the
// session.
void zvsd_cli_free(zvsd_cli_ctx *s)
{
    if (!s)
        return;
    if (s->net.handle)
        net_close(&s->net);
    zcomp_close(&s->codec);
    msgbuf_free(&s->send_buf);
    os_free(s->recv_buf);
    if (s->password)
        memset(s->password, 0, strlen(s->password));
    free(s->user);
    free(s->password);
    free(s->host);
    memset(s->lkey, 0, sizeof(s->lkey));
    memset(s->url, 0, sizeof(s->url));
    delete s;
}

int zvsd_cli_reconnect(zvsd_cli_ctx *s)
{
    // Renews the channel from the stored URL and logs in again with the stored user and password.
    // Codec, version flags, block size and existing file records keep the values they got earlier.
    net_close(&s->net);
    net_clear(&s->net);
    if (net_open3(&s->net, s->url, nullptr, s->errp) < 0)
        return -1;
    int st = zvsd_cli_login(s, s->user, s->password);
    if (st) {
        zvsd_cli_set_last_error(s, st);
        return -1;
    }
    return 0;
}

zvsd_cli_ctx *cli_get_ctx(void *handle, uint64_t *fd)
{
    if (!handle)
        return nullptr;
    // Sessions, files and directories all begin with a 32-bit kind, so it can be read before the
    // real type is known. Any new handle type must keep that field first.
    int kind = *static_cast<int32_t *>(handle);
    if (kind == ZVSD_KIND_CTX)
        return static_cast<zvsd_cli_ctx *>(handle);
    if (kind == ZVSD_KIND_FILE) {
        zvsd_cli_file *f = static_cast<zvsd_cli_file *>(handle);
        // The remote handle is written for files and directories only. For a session *fd stays
        // untouched, so callers preset it to 0, the value used for commands on the session itself.
        if (fd)
            *fd = f->fd;
        return f->session;
    }
    if (kind == ZVSD_KIND_DIR) {
        zvsd_cli_dir *d = static_cast<zvsd_cli_dir *>(handle);
        if (fd)
            *fd = d->fd;
        return d->session;
    }
    SDCLI_ERR("invalid handle\n");
    return nullptr;
}

const char *zvsd_cli_errstr(void *handle)
{
    zvsd_cli_ctx *s = cli_get_ctx(handle, nullptr);
    // Returns a fixed text for a null or unknown handle, so the result can be printed without a
    // check.
    return s && s->errp ? errp_str(s->errp) : "invalid handle";
}

int zvsd_cli_errno(void *handle)
{
    zvsd_cli_ctx *s = cli_get_ctx(handle, nullptr);
    // -1 stands for a handle without a session or an error record; otherwise it is the code
    // recorded last.
    return s && s->errp ? s->errp->code : -1;
}

int zvsd_cli_set_last_errno(void *handle, int code)
{
    zvsd_cli_ctx *s = cli_get_ctx(handle, nullptr);
    if (s && s->errp)
        errp_set(s->errp, k_src, __LINE__, __func__, code, nullptr);
    return 0;
}

void zvsd_cli_get_error(void *handle, pl_err *out)
{
    zvsd_cli_ctx *s = cli_get_ctx(handle, nullptr);
    if (s && s->errp && out)
        errp_cpy(out, s->errp);
}

int zvsd_cli_os_type(zvsd_cli_ctx *s, int *out)
{
    *out = s->os_type;
    return 0;
}

const char *zvsd_cli_log_path(zvsd_cli_ctx *s)
{
    // Null is returned for servers older than 1.8.2, with the upgrade text in the error record.
    // The result otherwise points into the session and lasts as long as it does.
    if (!ver_gate(s, "1.8.2"))
        return nullptr;
    return s->log_file;
}

int zvsd_cli_is_ver_1_8_2(void *handle)
{
    zvsd_cli_ctx *s = cli_get_ctx(handle, nullptr);
    return s && s->is_182 ? 1 : 0;
}

int zvsd_cli_is_windows(zvsd_cli_ctx *s) { return s->windows; }

int zvsd_cli_pack_type(void *handle)
{
    zvsd_cli_ctx *s = cli_get_ctx(handle, nullptr);
    return s ? int(s->codec.id) : -1;
}

// Drops the pointer to the abort object passed at connect, which the channel would otherwise keep
// consulting after its owner is done with it.
void zvsd_cli_clear_abort(zvsd_cli_ctx *s) { s->net.abort = nullptr; }

// --- remote files -------------------------------------------------------------

namespace {

int cli_open(zvsd_cli_ctx *s, const char *path, int mode, uint64_t *fd)
{
    SDCLI_VERB("open mode=%d\n", mode);
    char list[4096];
    // With bit 0x80000 the path is a list, which is escaped into one text so that it fits a string
    // field. The four characters backslash, 0, backslash, 0 are what remains of an empty list;
    // that is refused with status 9 before anything is sent.
    if (mode & 0x80000) {
        str_escape_tab_zz_buf(path, 4096, list, sizeof(list));
        if (strcmp(list, "\\0\\0") == 0)
            return 9;
        path = list;
    }
    int st = req_begin(s);
    if (st)
        return st;
    // The mode is widened as a signed number, so its sign bit, if set, fills the upper 32 bits of
    // the 64-bit field.
    if (msg_add_string(&s->send_buf, "path", path) < 0 || msg_add_u64(&s->send_buf, "mode", uint64_t(int64_t(mode))) < 0)
        return 5;
    reply r{};
    st = req_run(s, 10, P_FD, &r);
    if (st == 2)
        SDCLI_ERR("parse data error\n");
    // The remote handle is at index 2 of the P_FD policy. *fd is written only on success.
    if (!st)
        *fd = uint64_t(r_i64(r, 2));
    return st;
}

int cli_seek(zvsd_cli_ctx *s, uint64_t fd, int64_t offset, int whence, uint64_t *out)
{
    SDCLI_VERB("offset=%llu mode=%d\n", (unsigned long long)offset, whence);
    int st = req_begin(s);
    if (st)
        return st;
    // whence travels in a field named mode. The reply holds the resulting absolute position, which
    // zvsd_cli_seek stores as the file's position.
    if (msg_add_u64(&s->send_buf, "fd", fd) < 0 || msg_add_u64(&s->send_buf, "offset", uint64_t(offset)) < 0 ||
        msg_add_u64(&s->send_buf, "mode", uint64_t(int64_t(whence))) < 0)
        return 5;
    reply r{};
    st = req_run(s, 15, P_SEEK, &r);
    if (!st)
        *out = uint64_t(r_i64(r, 2));
    return st;
}

int cli_handle_info(zvsd_cli_ctx *s, uint64_t fd, os_file_info *info)
{
    int st = req_begin(s);
    if (st)
        return st;
    if (msg_add_u64(&s->send_buf, "fd", fd) < 0)
        return 5;
    reply r{};
    st = req_run(s, 19, P_HINFO, &r);
    if (!st) {
        // Indexes 2 to 6 follow the order of the P_HINFO policy: type, len, offset, sector_bytes,
        // info.
        info->type = uint32_t(r_i32(r, 2));
        info->size = r_i64(r, 3);
        info->offset = r_i64(r, 4);
        info->sector_size = uint32_t(r_i32(r, 5));
        str_safecopy_trunc(info->model, sizeof(info->model), msg_get_string(r.tb[6]));
    }
    return st;
}

// Request 12 or 29.  Unpacked into (buf, cap) with *got, or the packed
// bytes as they came (at most 2 * len) with *packed and *plain.
int cli_read_imp(zvsd_cli_ctx *s, uint64_t fd, void *buf, int32_t len, int32_t *got, uint32_t *packed, bool raw,
                 bool at, uint64_t offset)
{
    // Reads one block in one of three ways: raw hands over the packed bytes, an unpacked session
    // receives straight into buf, and otherwise the reply is parsed and unpacked into buf. The at
    // flag selects request 29, which carries the offset, over request 12, which reads at the
    // server's own position.
    int st = req_begin(s);
    if (st)
        return st;
    if (msg_add_u64(&s->send_buf, "fd", fd) < 0 || msg_add_u32(&s->send_buf, "len", uint32_t(len)) < 0 ||
        (at && msg_add_u64(&s->send_buf, "offset", offset) < 0))
        return 5;
    reply r{};
    // The direct path needs the "none" codec to be open, because the bytes must already be in
    // their final form, and the repair mode to be off. Raw reads are excluded since they must also
    // report the packed length.
    if (!raw && s->codec.id == ZCOMP_ID_NONE && s->codec.instance && !s->repair_enabled) {
        // unpacked data: straight from the channel into the caller's buffer
        st = zvsd_cli_send_built(s, at ? 29 : 12);
        int L = 0, direct = -1;
        // direct is the number of data bytes placed in buf, with L the length of the remaining
        // reply. If direct stays -1 the data was not split off, and the whole reply is parsed
        // further down with the full P_READ policy.
        if (!st)
            st = zvsd_recv_data_direct(s, buf, len, &L, &direct);
        if (!st && direct >= 0) {
            st = zvsd_cli_parse_reply(s, L, g_pol.p[P_READ_HEAD], g_pol.n[P_READ_HEAD], r.tb);
            if (st == 2)
                SDCLI_ERR("parse data error\n");
            if (st)
                return st;
            // The length announced in the reply must equal the bytes received; otherwise the block
            // is refused with status 7.
            if (r_i32(r, 2) != direct) {
                SDCLI_DBG("sdcomp_unpack pack_len=%d buf_len=%d ret=%d\n", direct, len, r_i32(r, 2));
                return 7;
            }
            *got = direct;
            return 0;
        }
        if (!st)
            st = zvsd_cli_parse_reply(s, L, g_pol.p[P_READ], g_pol.n[P_READ], r.tb);
    } else {
        st = req_run(s, at ? 29 : 12, P_READ, &r);
    }
    if (st == 2)
        SDCLI_ERR("parse data error\n");
    if (st)
        return st;
    int32_t rlen = r_i32(r, 2);
    const void *data = msg_data(r.tb[4]);
    int dlen = msg_data_len(r.tb[4]);
    if (raw) {
        // The caller's buffer must have room for 2 * len bytes, as packed data may be larger than
        // plain data: for len 65536 up to 131072 bytes are accepted. The 64-bit arithmetic keeps 2
        // * len from overflowing. The plain length must lie between 0 and len.
        if (int64_t(dlen) > 2 * int64_t(len) || rlen < 0 || rlen > len) {
            SDCLI_DBG("pack_len=%u > 2*len=%u\n", unsigned(dlen), unsigned(2 * len));
            return 7;
        }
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
    // The unpacker is bounded by len, and its result must match the length the server stated, so a
    // damaged or mismatched block is not reported as a short read.
    int n = sdcomp_unpack(&s->codec, data, dlen, buf, len);
    if (n < 0 || n != rlen) {
        SDCLI_DBG("sdcomp_unpack pack_len=%d buf_len=%d ret=%d\n", dlen, len, n);
        return 7;
    }
    *got = n;
    return 0;
}

// Request 13 or 30; raw: buf already holds packed_len packed bytes.
int cli_write_imp(zvsd_cli_ctx *s, uint64_t fd, const void *buf, int32_t len, int32_t packed_len, bool raw, bool at,
                  uint64_t offset, int32_t *written)
{
    // Writes one block. The at flag selects request 30 with an offset field over request 13, which
    // writes at the server's own position. len is the plain length even when buf holds packed
    // bytes.
    int st = req_begin(s);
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
    reply r{};
    st = req_run(s, at ? 30 : 13, P_LEN, &r);
    // The server's count of written bytes may be below len; chunked treats that as the end of the
    // transfer.
    if (!st)
        *written = r_i32(r, 2);
    return st;
}

}  // namespace

int cli_add_packed(zvsd_cli_ctx *s, const void *buf, int len)
{
    // Reserves room for the worst case, packs straight into the message and then shortens the
    // field, which saves a second buffer. A block of 65536 bytes that packs to 20000 ends up as a
    // 20000-byte field.
    int cap = int(zcomp_bound(uint64_t(len)));
    void *dst = nullptr;
    msg_attr *a = msg_reserve_binary(&s->send_buf, "data", cap, &dst);
    if (!a)
        return 5;
    // An empty write sends an empty field without calling the packer. For non-empty input a result
    // of 0 is a failure, since such a field could not be unpacked again.
    int n = len == 0 ? 0 : sdcomp_pack(&s->codec, buf, len, dst, cap);
    if (n < 0 || (len > 0 && n == 0))
        return 7;
    // This must come before any other field is appended: it applies to the attribute just
    // reserved, and a later append could move the buffer that a and dst point into.
    msg_set_data_len(&s->send_buf, a, n);
    return 0;
}

namespace {

// The time-outs and the seek that come before a transfer: 0 or -1.
int io_prepare(zvsd_cli_file *f, uint64_t offset, bool write)
{
    zvsd_cli_ctx *s = f->session;
    // The first read of a file on a Windows server sends the read time-out, one second shorter
    // than the session's: 15000 ms becomes 14000. If that fails the read fails too, and the flag
    // stays set so the next read tries again.
    if (!write && f->rt_pending) {
        if (zvsd_cli_set_fd_read_timeout(f, s->read_timeout_ms - 1000) < 0)
            return -1;
        f->rt_pending = 0;
    }
    // For writes a failure is only logged by set_fd_timeout. The flag is cleared anyway, so the
    // command is sent once per file.
    if (write && f->wt_pending) {
        zvsd_cli_set_fd_write_timeout(f, s->write_timeout_ms);
        f->wt_pending = 0;
    }
    // UINT64_MAX means "go on at the current position" and changes nothing. Servers before 1.6.4
    // do not get an offset in the request, so the position is set by a seek from the start first.
    if (offset != UINT64_MAX) {
        if (!s->is_164 && zvsd_cli_seek(f, int64_t(offset), 0) < 0)
            return -1;
        f->pos = offset;
    }
    return 0;
}

}  // namespace

zvsd_cli_file *cli_file_new(zvsd_cli_ctx *s, const char *path, int mode)
{
    // Creates the local record with fd 0. It is not yet in the session's list, so until
    // cli_file_add the caller owns it.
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
    // Both time-out commands are postponed to the first read or write, and only for Windows
    // servers.
    f->rt_pending = f->wt_pending = s->windows;
    return f;
}

int cli_file_add(zvsd_cli_ctx *s, zvsd_cli_file *f)
{
    // On success the session's list holds the handle and zvsd_cli_exit_imp will release it. On
    // failure it has been freed here, so the caller must not touch it again.
    if (ptr_vector_mt_push_back(&s->files, f) >= 0)
        return 0;
    errp_set(s->errp, k_src, __LINE__, __func__, -8, nullptr);
    free_file(f);
    return -1;
}

void cli_file_free(zvsd_cli_file *f) { free_file(f); }

void cli_file_drop(zvsd_cli_file *f)
{
    // The record leaves the list before it is freed; otherwise ending the session would free it a
    // second time.
    ptr_vector_mt_remove(&f->session->files, f);
    free_file(f);
}

zvsd_cli_file *zvsd_cli_open(zvsd_cli_ctx *s, const char *path, int mode)
{
    // Two mode bits need a minimum server version: 0x10000 needs 1.6.7 and 0x100000 needs 1.8.2.
    // The check comes before any allocation or request.
    if (((mode & 0x10000) && !ver_gate(s, "1.6.7")) || ((mode & 0x100000) && !ver_gate(s, "1.8.2")))
        return nullptr;
    // The local record is allocated before the remote open, so running out of memory at this step
    // leaves nothing open on the server.
    zvsd_cli_file *f = cli_file_new(s, path, mode);
    if (!f)
        return nullptr;
    int st = cli_open(s, path, mode, &f->fd);
    zvsd_cli_set_last_error(s, st);
    if (st) {
        free_file(f);
        return nullptr;
    }
    return cli_file_add(s, f) < 0 ? nullptr : f;
}

int zvsd_cli_close(zvsd_cli_file *f)
{
    if (!f)
        return -1;
    zvsd_cli_ctx *s = f->session;
    int r = 0;
    // Without a channel there is no request and the result is 0. The local handle is released in
    // every case, even when the server reports an error, so f is invalid after this call.
    if (s->net.handle)
        r = finish(s, cli_close_fd(s, f->fd));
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
    zvsd_cli_ctx *s = f->session;
    int64_t done = 0, remaining = len;
    while (remaining > 0) {
        // With a block size of 1 MiB, a transfer of 2.5 MiB becomes chunks of 1, 1 and 0.5 MiB.
        int32_t chunk = int32_t(remaining < s->block_size ? remaining : s->block_size);
        int32_t moved = 0;
        int st = op(done, chunk, &moved);
        zvsd_cli_set_last_error(s, st);
        if (st)
            return -1;
        // The position moves before the next chunk because the callers' operations pass f->pos as
        // the offset of each chunk.
        f->pos += uint64_t(moved);
        remaining -= chunk;
        done += moved;
        if (write)
            s->written = 1;
        // A short chunk means the end of the file or a partial write. Going on would leave a gap,
        // as remaining was reduced by the full chunk.
        if (moved < chunk)
            break;
    }
    return done;
}

}  // namespace

int64_t zvsd_cli_pread(zvsd_cli_file *f, void *buf, int64_t len, uint64_t offset)
{
    zvsd_cli_ctx *s = f->session;
    if (io_prepare(f, offset, false) < 0)
        return -1;
    // Without an explicit offset, or on a server before 1.6.4, the requests rely on the server's
    // own position, which io_prepare has set by a seek where needed.
    bool at = s->is_164 && offset != UINT64_MAX;
    return chunked(f, len, false, [&](int64_t done, int32_t chunk, int32_t *got) {
        uint32_t packed = 0;
        return cli_read_imp(s, f->fd, static_cast<uint8_t *>(buf) + done, chunk, got, &packed, false, at, f->pos);
    });
}

int64_t zvsd_cli_preadz(zvsd_cli_file *f, void *buf, int32_t len, uint32_t *packed_len, uint64_t offset)
{
    zvsd_cli_ctx *s = f->session;
    // The packed read leaves the tracked position as it was: io_prepare sets f->pos to the offset,
    // and the saved value is put back. The block is read in one exchange without chunking. The
    // result is the plain length, *packed_len the number of bytes in buf, which needs room for 2 *
    // len.
    uint64_t pos = f->pos;
    if (io_prepare(f, offset, false) < 0)
        return -1;
    f->pos = pos;
    int32_t got = 0;
    int st = cli_read_imp(s, f->fd, buf, len, &got, packed_len, true, s->is_164 && offset != UINT64_MAX, offset);
    zvsd_cli_set_last_error(s, st);
    return st ? -1 : got;
}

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

int64_t zvsd_cli_pwritez(zvsd_cli_file *f, const void *buf, int32_t plain_len, int32_t packed_len, uint64_t offset)
{
    zvsd_cli_ctx *s = f->session;
    // Like zvsd_cli_preadz, this keeps the tracked position. buf holds packed_len bytes packed by
    // the caller with the session's codec, while the result counts plain bytes.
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

int zvsd_cli_flush(zvsd_cli_file *f) { return finish(f->session, cli_fd_only(f->session, 14, f->fd)); }

int64_t zvsd_cli_seek(zvsd_cli_file *f, int64_t offset, int whence)
{
    uint64_t out = 0;
    int st = cli_seek(f->session, f->fd, offset, whence, &out);
    zvsd_cli_set_last_error(f->session, st);
    if (st)
        return -1;
    // The position is taken from the reply and not computed, which also covers seeks relative to
    // the current position or the end.
    f->pos = out;
    return int64_t(out);
}

int zvsd_cli_set_size(zvsd_cli_file *f, uint64_t len)
{
    zvsd_cli_ctx *s = f->session;
    int st = req_begin(s);
    if (!st && (msg_add_u64(&s->send_buf, "fd", f->fd) < 0 || msg_add_u64(&s->send_buf, "len", len) < 0))
        st = 5;
    reply r{};
    if (!st)
        st = req_run(s, 16, P_NONE, &r);
    // After a successful change of length, a seek by 0 from the current position asks the server
    // where the file now stands and refreshes f->pos. A failure of that seek makes the whole call
    // return -1 although the length was changed.
    if (finish(s, st) < 0)
        return -1;
    return zvsd_cli_seek(f, 0, 1) < 0 ? -1 : 0;
}

int64_t zvsd_cli_get_size(void *handle)
{
    os_file_info info{};
    // Code 0 is served by a handle information request, so each call costs a round trip. The
    // offset from zvsd_cli_get_offset likewise comes from the server and not from f->pos.
    return zvsd_cli_ioctl(handle, 0, &info, int(sizeof(info))) < 0 ? -1 : info.size;
}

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
    // The length includes the NUL: 15000 is sent as 6 bytes. zvsd_cli_ioctl passes these codes on
    // as commands of request 20.
    int r = zvsd_cli_ioctl(f, cmd, t, int(strlen(t) + 1));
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
    // Command numbers belong to their request: 10105 in request 20 is this time-out, while 10105
    // in request 8 is used by zvsd_cli_hash_get.
    return set_fd_timeout(f, 10105, ms, "set_write_timeout");
}

// --- control requests -------------------------------------------------------------

int cli_file_ioctl(zvsd_cli_ctx *s, uint64_t fd, int cmd, const void *data, int len)
{
    // A length of -1 means data is text and is sent with its NUL; null data counts as 0 bytes.
    if (len == -1)
        len = data ? int(strlen(static_cast<const char *>(data)) + 1) : 0;
    int st = req_begin(s);
    if (st)
        return st;
    if (msg_add_u64(&s->send_buf, "fd", fd) < 0 || msg_add_u32(&s->send_buf, "cmd", uint32_t(cmd)) < 0 ||
        msg_add_u32(&s->send_buf, "len", uint32_t(len)) < 0 ||
        msg_add_field(&s->send_buf, MSG_TYPE_BINARY, "data", data, data ? len : 0) < 0)
        return 5;
    reply r{};
    st = req_run(s, 20, P_NONE, &r);
    // The server has accepted the codec, so the same one is opened here. For this command data
    // must be a NUL-terminated name and cannot be null.
    if (st == 0 && cmd == 10001) {
        const char *name = static_cast<const char *>(data);
        // At connect data is s->codec.name itself, and the comparison avoids copying the field
        // onto itself. Any other caller's name is copied, or emptied if it does not fit.
        if (strcmp(s->codec.name, name) != 0) {
            if (strlen(name) < sizeof(s->codec.name))
                memcpy(s->codec.name, name, strlen(name) + 1);
            else
                s->codec.name[0] = 0;
        }
        if (zcomp_open_ex(&s->codec) < 0) {
            SDCLI_DBG("cli_ioctl_imp ret=%d\n", -1);
            errp_set(s->errp, k_src, __LINE__, __func__, -2, "pack [%s] unknown", s->codec.name);
            // -1 tells the caller that the error record is already filled, unlike the positive
            // statuses.
            return -1;
        }
    }
    return st;
}

namespace {

// Request 8: the output is copied into out, or handed back in *ref.
int cli_ioctl_out(zvsd_cli_ctx *s, uint64_t fd, int cmd, const void *data, int len, void *out, int olen, int *out_len,
                  const void **ref)
{
    if (len == -1)
        len = data ? int(strlen(static_cast<const char *>(data)) + 1) : 0;
    int st = req_begin(s);
    if (st)
        return st;
    if (msg_add_u64(&s->send_buf, "fd", fd) < 0 || msg_add_u32(&s->send_buf, "cmd", uint32_t(cmd)) < 0 ||
        msg_add_field(&s->send_buf, MSG_TYPE_BINARY, "data", data, data ? len : 0) < 0 ||
        msg_add_u32(&s->send_buf, "olen", uint32_t(olen)) < 0)
        return 5;
    // Sending and receiving is a separate function because cli_chain builds its message
    // differently but needs the same reply handling.
    return cli_ioctl_out_run(s, cmd, out, olen, out_len, ref);
}

}  // namespace

int cli_ioctl_out_copy(zvsd_cli_ctx *s, uint64_t fd, int cmd, const void *data, int len, void *out, int olen,
                       int *out_len)
{
    return cli_ioctl_out(s, fd, cmd, data, len, out, olen, out_len, nullptr);
}

int cli_ioctl_out_ref(zvsd_cli_ctx *s, uint64_t fd, int cmd, const void *data, int len, const void **out, int olen,
                      int *out_len)
{
    *out = nullptr;
    // The result points into the session's receive buffer and is not a copy, so it must be used
    // before the next exchange on this session. *out is null after a failure.
    return cli_ioctl_out(s, fd, cmd, data, len, nullptr, olen, out_len, out);
}

int cli_ioctl_out_run(zvsd_cli_ctx *s, int cmd, void *out, int olen, int *out_len, const void **ref)
{
    // Sends the message already built in the send buffer as request 8 and takes the reply apart by
    // hand. The output goes to out as a copy, to *ref as a pointer, or to neither; both may be
    // null.
    const msg_attr *root = reinterpret_cast<const msg_attr *>(s->send_buf.data);
    int st = zvsd_send_request(s, 8, s->send_buf.data, attr_pad_len(root));
    if (st)
        return st;
    // This command returns right after sending, without reading a reply here, and leaves *out_len
    // unchanged.
    if (cmd == ZVSD_IOCTL2_ATTACH_CTX_REPLY)
        return 0;
    // Commands 100 to 110 receive their reply with the repair mode off. The old setting is put
    // back before the status is looked at, so a failed receive cannot leave it changed.
    uint8_t keep = s->repair_enabled;
    if (cmd >= 100 && cmd <= 110)
        s->repair_enabled = 0;
    int L = 0;
    st = client_recv_response(s, &L);
    s->repair_enabled = keep;
    if (st)
        return st;
    reply r{};
    const msg_attr *ra = reinterpret_cast<const msg_attr *>(s->recv_buf);
    // The value length is the root's raw length without its 4-byte header, limited to what
    // arrived: a header claiming 100 bytes in a reply of 60 gives 56, not 96.
    int vlen = attr_raw_len(ra) - 4;
    if (vlen > L - 4)
        vlen = L - 4;
    if (cli_blobmsg_parse(g_pol.p[P_OUT], g_pol.n[P_OUT], r.tb, s->recv_buf + 4, vlen) < 0)
        return 2;
    int32_t eno = r_i32(r, 0);
    // A non-zero errno is an answer from the server and not a channel error. Number and text are
    // stored in the session, where zvsd_cli_login, zvsd_cli_ping and code 1 of zvsd_cli_ioctl look
    // at them.
    if (eno != 0) {
        s->last_srv_errno = eno;
        str_safecopy_trunc(s->last_srv_error, sizeof(s->last_srv_error), msg_get_string(r.tb[1]));
        return 4;
    }
    s->last_srv_errno = 0;
    int n = msg_data_len(r.tb[2]);
    // Output beyond olen is cut without an error, and *out_len reports the cut length. A negative
    // olen yields 0 bytes.
    if (n > olen)
        n = olen;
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

int zvsd_cli_fd_ioctl(void *handle, int cmd, const void *data, int len, void *out, int olen, int *out_len)
{
    uint64_t fd = 0;
    zvsd_cli_ctx *s = cli_get_ctx(handle, &fd);
    if (!s)
        return -1;
    return finish(s, cli_ioctl_out_copy(s, fd, cmd, data, len, out, olen, out_len));
}

int zvsd_cli_fd_ioctl_ref(void *handle, int cmd, const void *data, int len, const void **out, int olen, int *out_len)
{
    uint64_t fd = 0;
    zvsd_cli_ctx *s = cli_get_ctx(handle, &fd);
    if (!s)
        return -1;
    return finish(s, cli_ioctl_out_ref(s, fd, cmd, data, len, out, olen, out_len));
}

int zvsd_cli_ioctl(void *handle, int code, void *arg, int arg_len)
{
    uint64_t fd = 0;
    zvsd_cli_ctx *s = cli_get_ctx(handle, &fd);
    if (!s)
        return -1;
    // Codes 0, 2, 6 and 7 are mapped to requests of their own and code 1 is answered from stored
    // values without an exchange. Every other code goes to the server as a command of request 20,
    // with arg as its input.
    switch (code) {
    // arg must point to an os_file_info and is not checked here, unlike for codes 2, 6 and 7.
    case 0:
        return finish(s, cli_handle_info(s, fd, static_cast<os_file_info *>(arg)));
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
            return finish(s, cli_fstat(s, fd, static_cast<zvsd_stat *>(arg)));
        if (code == 6)
            return finish(s, cli_set_times(s, fd, static_cast<const zvsd_times *>(arg)));
        return finish(s, cli_range(s, fd, static_cast<const zvsd_range *>(arg)));
    default:
        return finish(s, cli_file_ioctl(s, fd, code, arg, arg_len));
    }
}

namespace {

// Request 8 on a file with a text input; the output (up to out_size bytes,
// terminated when there is room) into out.
int file_cmd8(zvsd_cli_file *f, int cmd, const char *text, void *out, uint32_t out_size, int *out_len = nullptr)
{
    int n = 0;
    // A null text sends no input at all, whereas an empty one sends a single NUL byte. Output that
    // fills out completely gets no terminator, so callers that need text pass one byte less than
    // their array holds.
    int r = zvsd_cli_fd_ioctl(f, cmd, text, text ? -1 : 0, out, int(out_size), &n);
    if (r == 0 && out && uint32_t(n) < out_size)
        static_cast<char *>(out)[n] = 0;
    if (out_len)
        *out_len = n;
    return r;
}

}  // namespace

namespace {

// The set-up text of a remote digest or count run: "fd<TAB>kinds or
// mode<TAB>block size<TAB>pool<TAB>resume text".
int cal_init(zvsd_cli_file *f, int cmd, long long what, uint32_t block_size, int use_pool, const char *text)
{
    // The 96 spare bytes cover the numbers: at most 16 hex digits, 20, 10 and 1 decimal characters
    // and 4 tabs make 51. The handle is hexadecimal and the rest decimal, so fd 0x1f, value 3,
    // block size 65536 and a pool give "1f", "3", "65536", "1" and the text, separated by tabs.
    std::string t(strlen(text ? text : "") + 96, '\0');
    int n = snprintf(t.data(), t.size(), "%llx\t%lld\t%u\t%d\t%s", (unsigned long long)f->fd, what, block_size,
                     use_pool ? 1 : 0, text ? text : "");
    // Drops the unused zero bytes, so that the string ends where the formatted text does.
    t.resize(size_t(n));
    return file_cmd8(f, cmd, t.c_str(), nullptr, 0);
}

// A range of the file for the running digest or count: "offset<TAB>len".
int cal_range(zvsd_cli_file *f, int cmd, uint64_t offset, uint32_t len, void *out, uint32_t out_size)
{
    char t[64];
    snprintf(t, sizeof(t), "%lld\t%u", (long long)offset, len);
    return file_cmd8(f, cmd, t, out, out_size);
}

}  // namespace

int zvsd_cli_hash_init(zvsd_cli_file *f, uint32_t kinds, uint32_t block_size, int use_pool, const char *text)
{
    zvsd_cli_ctx *s = f->session;
    // Kinds beyond the ten low bits (0x3FF) need a 1.6.3 server, while the rest need 1.5.9.
    // zvsd_cli_hash_algo reports the same mask for older servers.
    if (!ver_gate(s, "1.5.9") || (kinds > 0x3FF && !ver_gate(s, "1.6.3")))
        return -1;
    return cal_init(f, 10103, (long long)kinds, block_size, use_pool, text);
}

int zvsd_cli_hash_cal(zvsd_cli_file *f, uint64_t offset, uint32_t len, void *out, uint32_t out_size)
{
    return cal_range(f, 10104, offset, len, out, out_size);
}

int zvsd_cli_hash_get(zvsd_cli_file *f, uint32_t kinds, void *out, uint32_t out_size)
{
    char t[32];
    snprintf(t, sizeof(t), "%u", kinds);
    return file_cmd8(f, 10105, t, out, out_size);
}

int zvsd_cli_hash_get2(zvsd_cli_file *f, void *out, uint32_t out_size)
{
    // The version is tested before out, so a null out can be used to ask whether the server
    // supports this command without sending anything.
    if (!ver_gate(f->session, "1.6.8"))
        return -1;
    if (!out)
        return 0;
    return file_cmd8(f, 10113, nullptr, out, out_size);
}

int zvsd_cli_hash_algo(zvsd_cli_file *f, uint64_t *kinds)
{
    // Servers before 1.6.3 are not asked; the ten low kinds are assumed.
    if (str_ver_cmp(f->session->srv_ver, "1.6.3") < 0) {
        *kinds = 0x3FF;
        return 0;
    }
    char out[256] = {0};
    // One byte is held back, so the zeroed array stays terminated even when the reply fills it.
    // The text is read as a hexadecimal number.
    int r = file_cmd8(f, 10110, nullptr, out, sizeof(out) - 1);
    if (r == 0)
        *kinds = str_ato64x(out);
    return r;
}

int zvsd_cli_bcount_init(zvsd_cli_file *f, int mode, uint32_t block_size, int use_pool, const char *text)
{
    if (!ver_gate(f->session, "1.6.2"))
        return -1;
    return cal_init(f, 10106, mode, block_size, use_pool, text);
}

int zvsd_cli_bcount_cal(zvsd_cli_file *f, uint64_t offset, uint32_t len, void *out, uint32_t out_size)
{
    return cal_range(f, 10107, offset, len, out, out_size);
}

int zvsd_cli_pwritex_init(zvsd_cli_file *f, uint32_t pattern, uint32_t block_size)
{
    // Older servers need no set-up, because zvsd_cli_pwritex sends them the pattern with each
    // call. Success is returned without a request.
    if (str_ver_cmp(f->session->srv_ver, "1.6.2") < 0)
        return 0;
    char t[64];
    snprintf(t, sizeof(t), "%llx\t%u\t%u", (unsigned long long)f->fd, pattern, block_size);
    return file_cmd8(f, 10109, t, nullptr, 0);
}

int64_t zvsd_cli_pwritex(zvsd_cli_file *f, uint32_t pattern, uint32_t len, uint64_t offset)
{
    zvsd_cli_ctx *s = f->session;
    if (!ver_gate(s, "1.5.2"))
        return -1;
    // This write does not go through io_prepare, so the postponed write time-out is handled here
    // as well.
    if (f->wt_pending) {
        zvsd_cli_set_fd_write_timeout(f, s->write_timeout_ms);
        f->wt_pending = 0;
    }
    // Servers from 1.5.2 up to 1.6.2 get request 50 with the pattern in it. Newer ones get command
    // 10108, whose text holds just offset and length; there the pattern is the one given to
    // zvsd_cli_pwritex_init and the argument is not used. f->pos is not changed in either case.
    if (str_ver_cmp(s->srv_ver, "1.6.2") < 0) {
        int st = req_begin(s);
        if (!st && (msg_add_u64(&s->send_buf, "fd", f->fd) < 0 || msg_add_u32(&s->send_buf, "mode", pattern) < 0 ||
                    msg_add_u32(&s->send_buf, "len", len) < 0 || msg_add_u64(&s->send_buf, "offset", offset) < 0))
            st = 5;
        reply r{};
        if (!st)
            st = req_run(s, 50, P_LEN, &r);
        if (finish(s, st) < 0)
            return -1;
        return r_i32(r, 2);
    }
    char t[64];
    snprintf(t, sizeof(t), "%lld\t%u", (long long)offset, len);
    // The array has one byte more than the 512 passed on, so a full reply is still terminated. The
    // text is the decimal result of the write.
    char out[513] = {0};
    if (file_cmd8(f, 10108, t, out, 512) < 0)
        return -1;
    return str_atoi(out);
}

namespace {

// A chained batch with base_add added to its little-endian u64 base inside
// the request message (the caller's batch stays as it is).
int64_t cli_chain(zvsd_cli_file *f, int cmd, const void *req, uint32_t req_len, void *ans, uint32_t ans_size,
                  uint64_t base_add)
{
    zvsd_cli_ctx *s = f->session;
    // At least 8 bytes are needed for the base at the start of the batch, and the upper limit lets
    // the length be cast to int without changing sign.
    if (!req || req_len < 8 || req_len > 0x7fffffff) {
        errp_set(s->errp, k_src, __LINE__, __func__, -2, "Invalid parameter.");
        return -1;
    }
    uint64_t base = 0;
    // Assembles the base from its least significant byte first: the bytes 00 10 00 and five zeros
    // give 0x1000. With base_add 0x200000 the message carries 0x201000, that is 00 10 20 and five
    // zeros.
    for (int i = 7; i >= 0; i--)
        base = base << 8 | static_cast<const uint8_t *>(req)[i];
    // An unsigned sum that wraps is smaller than either operand, so offsets beyond 64 bits are
    // refused before a request is built.
    if (base + base_add < base) {
        errp_set(s->errp, k_src, __LINE__, __func__, -2, "Invalid parameter.");
        return -1;
    }
    base += base_add;
    int st = req_begin(s);
    void *value = nullptr;
    if (!st && (msg_add_u64(&s->send_buf, "fd", f->fd) < 0 || msg_add_u32(&s->send_buf, "cmd", uint32_t(cmd)) < 0 ||
                !msg_reserve_binary(&s->send_buf, "data", int(req_len), &value)))
        st = 5;
    if (!st) {
        // The batch must be copied in before olen is added, because appending may enlarge and move
        // the buffer and leave value dangling.
        memcpy(value, req, req_len);
        for (int i = 0; i < 8; i++)
            static_cast<uint8_t *>(value)[i] = uint8_t(base >> (8 * i));
        if (msg_add_u32(&s->send_buf, "olen", ans_size) < 0)
            st = 5;
    }
    int n = 0;
    // The reply is cut to ans_size and the result is the number of bytes stored, so a batch can
    // succeed with fewer bytes than the server produced.
    if (!st)
        st = cli_ioctl_out_run(s, cmd, ans, int(ans_size), &n);
    if (finish(s, st) < 0)
        return -1;
    return n;
}

}  // namespace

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

int zvsd_cli_allow_set_readonly(zvsd_cli_ctx *s, int *out)
{
    *out = 0;
    // Servers before 1.6.1 are not asked and *out keeps the 0 set above.
    if (str_ver_cmp(s->srv_ver, "1.6.1") < 0)
        return 0;
    char text[4097] = {0};
    int n = 0;
    if (zvsd_cli_fd_ioctl(s, 10, nullptr, 0, text, 4096, &n) < 0)
        return -1;
    // The output is limited to 4096 bytes and the array has 4097, so the terminator fits for every
    // n.
    text[n] = 0;
    char v[32] = {0};
    // *out becomes 1 only when the key is present with the text "0". A missing key or another
    // value leaves it at 0.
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
        // Goes through the text line by line and copies the lines that start with neither key
        // unchanged, keeping their order. Comparing p with <= lets an empty last line after a
        // final newline be handled too.
        while (p <= t.size()) {
            size_t e = t.find('\n', p);
            std::string line = t.substr(p, e == std::string::npos ? std::string::npos : e - p);
            const char *key = nullptr;
            if (line.rfind("user=", 0) == 0)
                key = "user";
            else if (line.rfind("passwd=", 0) == 0)
                key = "passwd";
            if (key) {
                char enc[8192];
                // The values come from the parsed copies, not from the line itself. The first
                // letter is enough to tell the two keys apart. A value that cannot be encoded
                // within the buffer stops the call before anything is sent.
                if (libpwd_str_encode(key[0] == 'u' ? user : pwd, s->lkey, enc, sizeof(enc)) < 0) {
                    errp_set(s->errp, k_src, __LINE__, __func__, -2, "Invalid parameter.");
                    return -1;
                }
                line = std::string(key) + "=" + enc;
            }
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
    // The input is sent with its NUL on fd 0, even when handle is a file or directory, because the
    // session itself is passed on.
    return zvsd_cli_fd_ioctl(s, 11, t.c_str(), -1, nullptr, 0, nullptr);
}

namespace {

// A device or test text that becomes an argument on the server: not empty,
// no blank or control character, not an option.
bool smart_arg_ok(zvsd_cli_ctx *s, const char *t)
{
    // The caller joins the text into one blank-separated argument line. A blank inside it would
    // start another argument and a leading dash would make it an option, so both are refused with
    // an error record.
    bool ok = t && t[0] && t[0] != '-' && strlen(t) <= 4095;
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
    // Terminates the output only when there is room; a reply that fills all olen bytes is left
    // without a NUL.
    if (r == 0 && out && n < olen)
        out[n] = 0;
    return r;
}

}  // namespace

int zvsd_cli_smart_a(zvsd_cli_ctx *s, const char *dev, char *out, int olen)
{
    if (!smart_arg_ok(s, dev))
        return -1;
    // For the device /dev/sda the text sent is "--smart=on -j -a /dev/sda".
    return smart_run(s, std::string("--smart=on -j -a ") + dev, out, olen);
}

int zvsd_cli_smart_t(zvsd_cli_ctx *s, const char *test, const char *dev, char *out, int olen)
{
    // Both texts are checked, since either one could add arguments to the line.
    if (!smart_arg_ok(s, test) || !smart_arg_ok(s, dev))
        return -1;
    return smart_run(s, std::string("-t force -t ") + test + " " + dev, out, olen);
}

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
    // A result of 4096 or more means the text and its NUL do not fit. It is refused as a whole,
    // because a shortened path could name something else.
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
    // The text stays on this stack frame, which is enough because the request is completed before
    // the function returns.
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
    // The format "%s\t%u" with "x" and 5 gives the characters x, tab, 5 and the NUL, so 4 bytes
    // are sent.
    int len = in ? int(strlen(in) + 1) : 0;
    if (req == 20)
        return zvsd_cli_ioctl(h, cmd, in, len);
    int n = 0;
    // Without an output buffer the size is passed as 0, so the result is 0 and the server's
    // output, if any, is dropped.
    if (zvsd_cli_fd_ioctl(h, cmd, in, len, out, out ? olen : 0, &n) < 0)
        return -1;
    if (out && n < olen)
        static_cast<char *>(out)[n] = 0;
    return n;
}

bool gate(void *h, const char *ver)
{
    zvsd_cli_ctx *s = cli_get_ctx(h, nullptr);
    // An invalid handle gives false as well, so callers return -1 for it without a separate check.
    return s && ver_gate(s, ver);
}

// Passing a null pointer to %s is undefined, so a missing text becomes an empty field and the
// tab-separated layout keeps its number of fields.
const char *nz(const char *t) { return t ? t : ""; }

}  // namespace

// A null text is sent as one NUL byte here. Sending no input at all takes a null format, as in
// zvsd_cli_cmd_10200.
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
// The second argument comes first in the text: a "x" and b "y" are sent as y, tab, x.
// zvsd_cli_cmd_10024 uses the same order.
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
int zvsd_cli_cmd_10029(void *h, const char *path, const zvsd_cli_times *t)
{
    // The text holds the path, then the three 64-bit times, then the three nanosecond parts in the
    // same order. t must not be null.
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
int zvsd_cli_cmd_10103(void *h, uint32_t v, uint32_t w) { return cmd_send(h, 20, 10103, nullptr, 0, "%u\t%u", v, w); }
int zvsd_cli_cmd_10104(void *h, uint32_t v) { return cmd_send(h, 20, 10104, nullptr, 0, "%u", v); }
int zvsd_cli_cmd_10200(void *h) { return cmd_send(h, 20, 10200, nullptr, 0, nullptr); }

int zvsd_cli_rmdir2(void *h, const char *path, int flags)
{
    // The version is tested first, so an older server is sent nothing and the error record holds
    // the upgrade text.
    return gate(h, "1.7.8") ? cmd_send(h, 20, 10036, nullptr, 0, "%s\t%d", nz(path), flags) : -1;
}
int zvsd_cli_remove2(void *h, const char *path, int flags)
{
    return gate(h, "1.7.8") ? cmd_send(h, 20, 10037, nullptr, 0, "%s\t%d", nz(path), flags) : -1;
}

// Returns the output length, as do queries 10002, 10003 and 10004. Other queries below turn a
// length into 0, so callers must not treat all of them alike.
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
    memset(vals, 0, 11 * sizeof(uint64_t));
    // Exactly 11 tab-separated numbers are required; each pointer is followed by the size of its
    // target, 8 bytes. A reply with fewer is an error, and vals may then be partly filled.
    if (str_scanf_sep_val(out, "\t", 1, "u64|u64|u64|u64|u64|u64|u64|u64|u64|u64|u64", &vals[0], size_t(8), &vals[1],
                          size_t(8), &vals[2], size_t(8), &vals[3], size_t(8), &vals[4], size_t(8), &vals[5], size_t(8),
                          &vals[6], size_t(8), &vals[7], size_t(8), &vals[8], size_t(8), &vals[9], size_t(8), &vals[10],
                          size_t(8)) != 11) {
        // The session cannot be null here, because cmd_send has already resolved the same handle
        // successfully.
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
    // a is both input and output: its text is formatted into the request before the reply
    // overwrites it. It must therefore be terminated on entry, and a_size is its full capacity.
    return cmd_send(h, 8, 10007, a, a_size, "%s\t%s", nz(a), nz(b)) < 0 ? -1 : 0;
}
int zvsd_cli_query_10008(void *h, const char *a, const char *b, char *out, int olen)
{
    return cmd_send(h, 8, 10008, out, olen, "%s\t%s", nz(a), nz(b)) < 0 ? -1 : 0;
}
int zvsd_cli_query_10009(void *h, uint32_t v, uint32_t *out)
{
    char t[4097];
    // The number goes out and comes back in hexadecimal without a prefix, so 255 is sent as "ff".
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
    // The output is limited to 4096 bytes, even when the caller's buffer is larger.
    return cmd_send(h, 8, 10111, out, olen < 4096 ? olen : 4096, "%s", nz(text)) < 0 ? -1 : 0;
}
