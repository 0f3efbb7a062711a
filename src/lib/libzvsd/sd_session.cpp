// The remote file service session: library start and the reply policies
// of the client's requests, connect (time-outs, channel, login, pack codec,
// server information, version flags, transfer block size), end, reconnect
// and accessors.  Remote files are in sd_file_io.cpp and sd_file_status.cpp,
// directories in sd_dir.cpp, the control commands of requests 20 and 8 in
// sd_control.cpp.
//
// Nothing of the URL's credentials, the login key or the challenge is ever
// logged.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <strings.h>

#include "libnet/net_abort.h"
#include "libpwd/libpwd.h"
#include "libzvcli/conf_client.h"
#include "libzvsd/sd_client.h"
#include "libzvsd/sd_internal.h"
#include "libzvsd/sd_log.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/pl_assert.h"
#include "roreri/string/str_escape_uri.h"
#include "roreri/string/str_kv.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_tool.h"
#include "roreri/string/str_url.h"
#include "roreri/utils/var_chk.h"

namespace {

// Opens, renews and ends the session that the client's requests run on. zvsd_cli_connect3_imp goes
// through its steps in a fixed order, each needing the ones before, and frees the half-made
// session when one fails. A request is begun in the session's send buffer, given its fields, and
// run by cli_req_run with a policy table that zvsd_cli_init must have filled before. Calls that
// take a void handle find their session through cli_get_ctx, and cli_finish puts a status into its
// error record. At the end, zvsd_cli_exit_imp empties the handle lists before zvsd_cli_free
// releases the rest.
constexpr const char *k_src = "src/lib/libzvsd/sd_session.cpp";

// --- reply policies, filled once ------------------------------------------
struct policy_set {
    msg_policy p[CLI_P_COUNT][k_cli_pol_max];
    int n[CLI_P_COUNT];
};
policy_set g_pol;
std::once_flag g_init_once;
bool g_started = false;
std::mutex g_started_lock;

// Entries 0 and 1 are the error pair, so a reply's own fields start at index 2, as os_type does in
// cli_init1. A row has k_cli_pol_max = 8 slots, so extra may hold six entries at most; CLI_P_HINFO
// uses five.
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
    pol_set(CLI_P_NONE, {});
    pol_set(CLI_P_LOGIN1, {{"os_type", MSG_TYPE_INT32}});
    pol_set(CLI_P_KEY1, {{"ver", MSG_TYPE_INT32}, {"cert", MSG_TYPE_STRING}});
    pol_set(CLI_P_INFO, {{"info", MSG_TYPE_STRING}});
    pol_set(CLI_P_FD, {{"fd", MSG_TYPE_INT64}});
    pol_set(CLI_P_READ, {{"len", MSG_TYPE_INT32}, {"flags", MSG_TYPE_INT32}, {"data", MSG_TYPE_BINARY}});
    pol_set(CLI_P_READ_HEAD, {{"len", MSG_TYPE_INT32}, {"flags", MSG_TYPE_INT32}});
    pol_set(CLI_P_LEN, {{"len", MSG_TYPE_INT32}});
    pol_set(CLI_P_SEEK, {{"offset", MSG_TYPE_INT64}});
    pol_set(CLI_P_HINFO, {{"type", MSG_TYPE_INT32},
                          {"len", MSG_TYPE_INT64},
                          {"offset", MSG_TYPE_INT64},
                          {"sector_bytes", MSG_TYPE_INT32},
                          {"info", MSG_TYPE_STRING}});
    pol_set(CLI_P_OUT, {{"data", MSG_TYPE_BINARY}});
}

}  // namespace

// --- requests -----------------------------------------------------------------

// Starts a request in the session's send buffer: 0, or status 5.
int cli_req_begin(zvsd_cli_ctx *s) { return msgbuf_init(&s->send_buf, MSG_TYPE_TABLE) < 0 ? 5 : 0; }

const msg_policy *cli_policy(int kind) { return g_pol.p[kind]; }
int cli_policy_len(int kind) { return g_pol.n[kind]; }

int cli_req_run(zvsd_cli_ctx *s, int code, int kind, cli_reply *r)
{
    return zvsd_cli_exchange(s, code, cli_policy(kind), cli_policy_len(kind), r->tb);
}

// The error record gets -12 and the upgrade text when the server is older
// than ver: false then.
bool cli_ver_gate(zvsd_cli_ctx *s, const char *ver)
{
    if (str_ver_cmp(s->srv_ver, ver) >= 0)
        return true;
    errp_set(s->errp, k_src, __LINE__, __func__, -12, ZVSD_E_UPGRADE_TEXT);
    return false;
}

int cli_finish(zvsd_cli_ctx *s, int st)
{
    zvsd_cli_set_last_error(s, st);
    return st ? -1 : 0;
}

namespace {

// The copy comes from strdup, so it has to go back through free, as in zvsd_cli_free, and not
// through os_free.
char *dup_text(const char *t) { return t ? strdup(t) : nullptr; }

// --- login ------------------------------------------------------------------

int cli_init1(zvsd_cli_ctx *s, const char *user, const char *passwd)
{
    int st = cli_req_begin(s);
    if (st)
        return st;
    if (msg_add_string(&s->send_buf, "user", user) < 0 || msg_add_string(&s->send_buf, "passwd", passwd) < 0)
        return 5;
    cli_reply r{};
    st = cli_req_run(s, 1, CLI_P_LOGIN1, &r);
    // With status 4 the server has answered with an error but may still have told its os_type; the
    // null test covers a reply without that field.
    if ((st == 0 || st == 4) && r.tb[2])
        s->os_type = cli_reply_i32(r, 2);
    if (st && st != 4)
        SDCLI_VERB("client_recv_response ret=%d error: %s\n", st, zvsd_status_str(st));
    return st;
}

// Takes two requests: 90 fetches the cert for the user, 91 sends the key that libpwd_build_key
// makes of user, password and cert. The password itself is a field of neither. The key stays in
// s->lkey until zvsd_cli_free clears it.
int cli_init2(zvsd_cli_ctx *s, const char *user, const char *password)
{
    int st = cli_req_begin(s);
    if (st)
        return st;
    if (msg_add_string(&s->send_buf, "user", user ? user : "") < 0 || msg_add_u32(&s->send_buf, "ver", 1) < 0)
        return 5;
    cli_reply r{};
    st = cli_req_run(s, 90, CLI_P_KEY1, &r);
    if (st) {
        if (st != 4)
            SDCLI_VERB("client_recv_response ret=%d error: %s\n", st, zvsd_status_str(st));
        return st;
    }
    char cert[LIBPWD_CERT_SIZE];
    str_safecopy_trunc(cert, sizeof(cert), msg_get_string(r.tb[3]));
    libpwd_build_key(user ? user : "", password ? password : "", cert, s->lkey, sizeof(s->lkey));
    SDCLI_VERB("cli_init3\n");
    st = cli_req_begin(s);
    if (st)
        return st;
    if (msg_add_string(&s->send_buf, "lkey", s->lkey) < 0)
        return 5;
    cli_reply r2{};
    return cli_req_run(s, 91, CLI_P_NONE, &r2);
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
    bool ok = strlen(v) == 2 * LIBPWD_KEY_TAG_LEN;
    for (int i = 0; ok && i < LIBPWD_KEY_TAG_LEN; i++) {
        // Both characters are tested before strtoul sees them, because strtoul would also take a
        // sign or a blank, as in +5. The pair 41 gives the byte 0x41.
        if (!isxdigit((unsigned char)v[2 * i]) || !isxdigit((unsigned char)v[2 * i + 1])) {
            ok = false;
            break;
        }
        char h[3] = {v[2 * i], v[2 * i + 1], 0};
        tag[i] = char(strtoul(h, nullptr, 16));
        // A zero byte is refused because the tag is handed on as NUL-terminated text and would end
        // early there.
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

int ping_cb(void *arg) { return zvsd_cli_ping(static_cast<zvsd_cli_ctx *>(arg)); }

void set_flags(zvsd_cli_ctx *s, const char *plat)
{
    // srv_ver must have been read from the server information by now. Until then the flags are
    // false, so a request that picks its code or reply form by them belongs after this point.
    s->is_153 = str_ver_cmp(s->srv_ver, "1.5.3") >= 0;
    s->is_164 = str_ver_cmp(s->srv_ver, "1.6.4") >= 0;
    s->is_182 = str_ver_cmp(s->srv_ver, "1.8.2") >= 0;
    s->is_185 = str_ver_cmp(s->srv_ver, "1.8.5") >= 0;
    s->windows = strcmp(plat, "windows") == 0;
}

}  // namespace

// --- library ------------------------------------------------------------------

int zvsd_cli_init()
{
    SDCLI_VERB("==>\n");
    // The tables are filled once per process and stay filled after zvsd_cli_lib_exit. g_started is
    // set on each call, so that a connect after an exit can be followed by another exit.
    std::call_once(g_init_once, fill_policies);
    std::lock_guard<std::mutex> lk(g_started_lock);
    g_started = true;
    return 0;
}

void zvsd_cli_lib_exit()
{
    std::lock_guard<std::mutex> lk(g_started_lock);
    if (g_started) {
        g_started = false;
        net_env_exit();
    }
}

// --- session ------------------------------------------------------------------

int zvsd_cli_login(zvsd_cli_ctx *s, const char *user, const char *password)
{
    // The first request carries the user name ":" and an empty password. Status 0 ends the login
    // at once; status 4 with server errno 1 leads on to the caller's own name, and other outcomes
    // are returned. With srv_proto_ver 1 the password's digest goes out in a second request 1,
    // otherwise cli_init2 runs requests 90 and 91.
    int st = cli_init1(s, ":", "");
    if (st != 4)
        return st;
    if (s->last_srv_errno != 1)
        return 4;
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
    int st = cli_file_ioctl(s, 0, 10002, nullptr, 0);
    // A server that does not know command 10002 has still answered, so the round trip took place
    // and counts as a success. Without this, net_measure_rtt_bs would be handed a failed ping
    // during connect.
    if (st == 4 && strstr(s->last_srv_error, "unsupported"))
        return 0;
    return cli_finish(s, st);
}

int zvsd_cli_info(zvsd_cli_ctx *s, char *buf, size_t size)
{
    int st = cli_req_begin(s);
    if (!st && msg_add_string(&s->send_buf, "param", "") < 0)
        st = 5;
    cli_reply r{};
    if (!st) {
        st = cli_req_run(s, 4, CLI_P_INFO, &r);
        if (st && st != 4)
            SDCLI_DBG("client_recv_response ret=%d\n", st);
    }
    if (!st)
        str_safecopy_trunc(buf, size, msg_get_string(r.tb[2]));
    return cli_finish(s, st);
}

zvsd_cli_ctx *zvsd_cli_connect3_imp(const char *url, net_abort *abort, int login, char *work, pl_err *errp)
{
    PL_ASSERT_IMP(SDCLI_LOG_TAG, errp != nullptr, "expr[%s]: assert failed\n", "errp!=NULL");
    zvsd_cli_init();
    str_url u{};
    // The parsed parts of u lie in work, so work has to live until host, user and password have
    // been copied further down. A URL without a host is refused here.
    if (!url || url_parse(&u, work, URL_BUF_SIZE, url) < 0 || !u.host || !u.host[0]) {
        errp_set(errp, k_src, __LINE__, __func__, -2, "Invalid parameter.");
        return nullptr;
    }
    if (u.port == 0)
        u.port = strcasecmp(u.protocol, "zvps") == 0 ? ZVSD_SSL_PORT : ZVSD_PORT;
    // The limits are 1 and 600 seconds, turned into milliseconds below: read_timeout=20 becomes
    // 20000, and with the key absent 15 becomes 15000. The connect time-out goes to net_open3 only
    // and is not kept in the session.
    int conn_s = var_int_check(url_get_query_int(url, "connect_timeout", 6), "conn_timeout", 1, 600, 6);
    int read_s = var_int_check(url_get_query_int(url, "read_timeout", 15), "read_timeout", 1, 600, 15);
    int write_s = var_int_check(url_get_query_int(url, "write_timeout", 8), "write_timeout", 1, 600, 8);
    if (apply_login_tag(errp) < 0)
        return nullptr;

    zvsd_cli_ctx *s = new (std::nothrow) zvsd_cli_ctx{};
    net_conn_args *args = new (std::nothrow) net_conn_args{};
    if (!s || !args) {
        delete s;
        delete args;
        errp_set(errp, k_src, __LINE__, __func__, -8, nullptr);
        return nullptr;
    }
    s->kind = ZVSD_KIND_CTX;
    s->net.type = NET_TCP_TYPE;
    s->net.timeout_ms = read_s * 1000;
    s->net.abort = abort;
    s->errp = errp;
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
    // A pack value that cannot be unescaped becomes the empty name. One too long for codec.name is
    // not copied, which leaves that array as it was created.
    if (str_unescape_url_args(pack_raw, pack, sizeof(pack)) < 0)
        pack[0] = 0;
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
    if (login) {
        st = zvsd_cli_login(s, s->user, s->password);
        if (st) {
            SDCLI_VERB("cli_init ret=%d\n", st);
            zvsd_cli_set_last_error(s, st);
            zvsd_cli_free(s);
            return nullptr;
        }
    }
    st = cli_file_ioctl(s, 0, 10001, s->codec.name, -1);
    if (st) {
        // a codec the server took but this side cannot open keeps its -1
        if (st != -1)
            zvsd_cli_set_last_error(s, st);
        zvsd_cli_free(s);
        return nullptr;
    }
    char *info = static_cast<char *>(os_malloc(8192));
    if (!info || zvsd_cli_info(s, info, 8192) < 0) {
        if (!info)
            errp_set(errp, k_src, __LINE__, __func__, -8, nullptr);
        os_free(info);
        zvsd_cli_free(s);
        return nullptr;
    }
    char plat[64] = {0};
    str_get_kv_bracket_val(info, "ver", s->srv_ver, sizeof(s->srv_ver));
    str_get_kv_bracket_val(info, "plat", plat, sizeof(plat));
    str_get_kv_bracket_val(info, "log_file", s->log_file, sizeof(s->log_file));
    os_free(info);
    set_flags(s, plat);
    double rtt = 0;
    // Needs a session that can already exchange requests, since ping_cb sends command 10002
    // through it. The result becomes the transfer block size; a negative one ends the connect.
    int bs = net_measure_rtt_bs(ping_cb, s, &rtt);
    if (bs < 0) {
        zvsd_cli_free(s);
        return nullptr;
    }
    s->block_size = bs;
    SDCLI_DBG("net_measure_rtt_bs=%d rtt_ms=%0.2f\n", bs, rtt);
    // The lists come last, because the failure branches above end in zvsd_cli_free, which does not
    // look at them. use_lock is set before the init calls.
    s->files.use_lock = 1;
    s->dirs.use_lock = 1;
    if (ptr_vector_mt_init(&s->files) < 0 || ptr_vector_mt_init(&s->dirs) < 0) {
        errp_set(errp, k_src, __LINE__, __func__, -8, nullptr);
        zvsd_cli_free(s);
        return nullptr;
    }
    // Replaces what the earlier steps left in the record; a ping answered with "unsupported", for
    // one, returns without calling cli_finish.
    zvsd_cli_set_last_error(s, 0);
    SDCLI_VERB("ip=%s port=%d read_timeout=%d write_timeout=%d block_size=%d pack=[%s]\n", s->host, s->port,
               s->read_timeout_ms, s->write_timeout_ms, s->block_size, s->codec.name);
    return s;
}

zvsd_cli_ctx *zvsd_cli_connect3(const char *url, net_abort *abort, int login, pl_err *errp)
{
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
// Leaves out the login only: codec, server information and block size are still settled, so the
// server has to answer those requests without one.
zvsd_cli_ctx *zvsd_cli_connect0(const char *url, pl_err *errp) { return zvsd_cli_connect3(url, nullptr, 0, errp); }

int cli_fd_only(zvsd_cli_ctx *s, int code, uint64_t fd)
{
    int st = cli_req_begin(s);
    if (st)
        return st;
    if (msg_add_u64(&s->send_buf, "fd", fd) < 0)
        return 5;
    cli_reply r{};
    return cli_req_run(s, code, CLI_P_NONE, &r);
}

namespace {

// Empties a list of handles, handing each to done (which frees it).
template <typename T, typename Done> void drain_handles(ptr_vector_mt *v, Done done)
{
    // A list that was never initialised has no ptrs and is left alone.
    if (!v->vec.ptrs)
        return;
    while (v->vec.count > 0) {
        void *p = nullptr;
        // Index 0 is taken each time, as the list closes up behind it. done gets a handle that is
        // already off the list, hence cli_file_free and not cli_file_drop in zvsd_cli_exit_imp.
        ptr_vector_mt_erase_get(v, 0, &p);
        if (p)
            done(static_cast<T *>(p));
    }
    ptr_vector_mt_exit(v);
}

}  // namespace

// Remote files and directories are closed first, while the session is still logged in; then
// request 2 is sent without reading a reply. The result is the status of that send alone, and
// failed closes are passed over. Without logout, or with the channel already closed, nothing is
// sent and only local memory is freed. The session's file and directory handles are invalid
// afterwards.
int zvsd_cli_exit_imp(zvsd_cli_ctx *s, int logout)
{
    if (!s)
        return 0;
    SDCLI_VERB("==>\n");
    int st = 0;
    bool open = s->net.handle != nullptr;
    bool send = logout && open;
    drain_handles<zvsd_cli_file>(&s->files, [&](zvsd_cli_file *f) {
        if (send)
            cli_close_fd(s, f->fd);
        cli_file_free(f);
    });
    drain_handles<zvsd_cli_dir>(&s->dirs, [&](zvsd_cli_dir *d) {
        if (send)
            cli_closedir(s, d->fd);
        cli_free_dir_ctx(d);
    });
    if (logout && open && cli_req_begin(s) == 0) {
        const msg_attr *root = reinterpret_cast<const msg_attr *>(s->send_buf.data);
        st = zvsd_send_request(s, 2, s->send_buf.data, attr_pad_len(root));
    }
    zvsd_cli_free(s);
    SDCLI_VERB("<==\n");
    return st;
}

int zvsd_cli_exit(zvsd_cli_ctx *s) { return zvsd_cli_exit_imp(s, 1); }
int zvsd_cli_exit_quiet(zvsd_cli_ctx *s) { return zvsd_cli_exit_imp(s, 0); }

// Does not visit the handle lists, so a session with open files or directories has to end through
// zvsd_cli_exit_imp. Password, key and URL are overwritten before their memory is given back,
// which is why the password is cleared ahead of its free.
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
    // Renews the channel and the login only; version flags, block size and handle lists keep what
    // the first connect gave them. On failure the session is not freed and still belongs to the
    // caller.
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
    // Works because session, file and directory records each start with a 32-bit kind. Other
    // pointers would be read the same way, so only these three may be passed. For a session *fd is
    // not written, so a caller sets its default beforehand.
    int kind = *static_cast<int32_t *>(handle);
    if (kind == ZVSD_KIND_CTX)
        return static_cast<zvsd_cli_ctx *>(handle);
    if (kind == ZVSD_KIND_FILE) {
        zvsd_cli_file *f = static_cast<zvsd_cli_file *>(handle);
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
    return s && s->errp ? errp_str(s->errp) : "invalid handle";
}

int zvsd_cli_errno(void *handle)
{
    zvsd_cli_ctx *s = cli_get_ctx(handle, nullptr);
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
    // An older server gives NULL with -12 in the error record. Otherwise the text lies inside the
    // session and ends with it.
    if (!cli_ver_gate(s, "1.8.2"))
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

// The session holds the caller's abort object by pointer. A session that outlives that object
// needs this call before the object goes away.
void zvsd_cli_clear_abort(zvsd_cli_ctx *s) { s->net.abort = nullptr; }
