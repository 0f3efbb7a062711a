// Network channels: open from a URL, the socket read and write loops, the
// memory loopback, the pipe and serial kinds, the latency probe and the
// start and end of the network layer.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "libnet/net_abort.h"
#include "libnet/libnet.h"
#include "libnet/net_imp.h"
#include "libnet/net_log.h"
#include "libssl/libssl.h"
#include "roreri/env/os_malloc.h"
#include "roreri/env/pl_proc.h"
#include "roreri/memory/mem_tool.h"
#include "roreri/os/os_serial.h"
#include "roreri/os/pl_assert.h"
#include "roreri/os/posix/name_pipe.h"
#include "roreri/string/str_url.h"
#include "roreri/utils/var_chk.h"

namespace {

// Fallback TLS read and write procedures for the whole process, set by net_set_ssl_proc. A
// channel's own ssl_read or ssl_write wins over them, and a TLS channel with neither stops at an
// assertion. They are plain variables without a lock, so set them before TLS channels start moving
// data.
net_io_proc g_ssl_read_proc;
net_io_proc g_ssl_write_proc;

// A blocked socket call sleeps at most this long before it looks at its cancel flag again. Larger
// slices mean fewer wake-ups but a slower answer to a cancel.
constexpr int k_read_slice_ms = 300;
constexpr int k_write_slice_ms = 500;

// The display form of a URL for log lines and error texts.
struct masked {
    // A null URL is shown as an empty one. The text lives inside the object, so
    // masked(url).c_str() stays valid until the end of the log statement that creates it.
    explicit masked(const char *url) { url_safe_hide_fmt(url ? url : "", buf); }
    const char *c_str() const { return buf; }
    char buf[URL_BUF_SIZE];
};

// Heap storage released on every path.
template <typename T> struct heap {
    // p is null when the allocation fails, so test it before use. No constructor runs for T: the
    // code relies on zero-filled storage being a valid start, as net_open3 does for its
    // net_conn_args.
    explicit heap(size_t n = 1) : p(static_cast<T *>(os_malloc0(sizeof(T) * n))) {}
    ~heap() { os_free(p); }
    heap(const heap &) = delete;
    heap &operator=(const heap &) = delete;
    T *p;
};

// State of a memory channel. Bytes are appended to buf and taken out from rpos onwards, so rpos
// never passes buf.len.
struct net_mem {
    mem_buf buf;
    uint32_t rpos;
    uint32_t written;
};

net_mem *net_mem_new()
{
    net_mem *m = static_cast<net_mem *>(os_malloc0(sizeof(net_mem)));
    if (m && mem_buf_init_size(&m->buf, 4096) != 0) {
        os_free(m);
        m = nullptr;
    }
    return m;
}

int64_t net_mem_read(net_mem *m, void *buf, int64_t n)
{
    m->written = 0;
    // Computed in 64 bits so that the difference cannot wrap. A negative n or a drained buffer
    // gives c <= 0 and the result 0, so an empty channel is not reported as an error.
    int64_t left = int64_t(m->buf.len) - m->rpos;
    int64_t c = n < left ? n : left;
    if (c <= 0)
        return 0;
    memcpy(buf, m->buf.data + m->rpos, size_t(c));
    m->rpos += uint32_t(c);
    return c;
}

int64_t net_mem_write(net_mem *m, const void *buf, int64_t n)
{
    // The first write after a read starts a new message: the old content goes, unread bytes
    // included, and reading restarts at offset 0. Writes that follow one another without a read in
    // between are appended.
    if (m->rpos != 0) {
        mem_buf_clear(&m->buf);
        m->rpos = 0;
    }
    if (n <= 0)
        return 0;
    // rpos and written are 32-bit counters, so the buffer may not grow past what they can hold.
    if (m->buf.len + size_t(n) > UINT32_MAX || mem_buf_append(&m->buf, buf, size_t(n)) != 0)
        return -1;
    m->written += uint32_t(n);
    return n;
}

int net_mem_close(net_mem *m)
{
    if (m) {
        mem_buf_exit(&m->buf);
        os_free(m);
    }
    return 0;
}

// The handle is an untyped pointer. Checking the kind first keeps some other channel's handle from
// being cast to the pipe client type.
void pipe_type_assert(const net_ctx *nc)
{
    PL_ASSERT_IMP(NET_LOG_TAG, nc->type == NET_PIPE_CLI_TYPE, "expr[%s]: assert failed\n",
                  "nc->type == NET_PIPE_CLI_TYPE");
}

// A serial channel stores the descriptor number itself in the handle field; it is not a pointer
// and must not be dereferenced or freed.
int serial_fd(const net_ctx *nc) { return int(reinterpret_cast<intptr_t>(nc->handle)); }

void set_sys_err(pl_err *err, int eno) { ERRP_SET(err, os_verr_get(eno), "%s", os_errno2str(eno)); }

// Two independent ways to stop a read: the channel's own cancel flag and the abort record, which
// may be shared with other channels and may be null.
bool aborted(const net_ctx *net)
{
    return net->cancel.load() != 0 || net_abort_requested(net->abort, net->timeout_ms);
}

// The code goes both to the os_verr value and to the channel's err, so callers can find the reason
// in either place.
void fail_cancelled(net_ctx *net)
{
    os_verr_set(-70);
    ERRP_SET(&net->err, -70, nullptr);
}

// Limits one wait to 0..max_ms. With max_ms 300, a time-out of 15000 gives 300, 120 gives 120, and
// a negative one gives 0, a wait that does not block.
int slice_of(int timeout_ms, int max_ms) { return timeout_ms < max_ms ? (timeout_ms > 0 ? timeout_ms : 0) : max_ms; }

const char *const k_net_schemes[] = {"tcp", "tcps", "http", "https", "zvp", "zvps"};

bool scheme_known(const char *s)
{
    for (const char *k : k_net_schemes)
        if (strcmp(s, k) == 0)
            return true;
    return false;
}

// The query value key (at most NET_PROXY_VALUE_MAX characters) into out.
bool proxy_value(const char *url, const char *key, char *out, pl_err *errp)
{
    // The scratch buffer has the size of a whole URL so that an overlong value is seen at its real
    // length and refused, not cut to something that looks valid. out needs room for
    // NET_PROXY_VALUE_MAX + 1 bytes.
    heap<char> v(URL_BUF_SIZE);
    if (!v.p) {
        ERRP_SET(errp, -8, nullptr);
        return false;
    }
    url_get_query(url, key, "", v.p, URL_BUF_SIZE);
    if (strlen(v.p) > NET_PROXY_VALUE_MAX) {
        ERRP_SET(errp, -2, "%s value longer than %d characters", key, NET_PROXY_VALUE_MAX);
        return false;
    }
    memcpy(out, v.p, strlen(v.p) + 1);
    return true;
}

// The proxy of the URL into args->proxy: 0, or a negative result.
int open_proxy(const char *url, net_conn_args *args, pl_err *errp)
{
    char name[NET_PROXY_VALUE_MAX + 1] = "";
    char value[NET_PROXY_VALUE_MAX + 1] = "";
    heap<char> purl(URL_BUF_SIZE);
    // Stays negative unless conf_proxy_get is reached, so each earlier failure ends in the common
    // error block below.
    int r = -1;
    if (!purl.p)
        ERRP_SET(errp, -8, nullptr);
    else if (proxy_value(url, "proxy", name, errp) && proxy_value(url, "proxy_url", value, errp)) {
        // Without a proxy_url value the lookup is skipped, and purl keeps its zero-filled, empty
        // content for conf_proxy_get.
        if (value[0] == '\0' || net_proxy_url_get(value, purl.p, URL_BUF_SIZE, errp) == 0)
            r = conf_proxy_get(purl.p, name, &args->proxy, errp);
    }
    if (r < 0) {
        NET_ERR("conf_proxy_get [%s] error: %s\n", masked(name).c_str(), errp_str(errp));
        // Keeps a more precise error set further down and fills in a general one only when there
        // is none.
        if (errp->code == 0)
            ERRP_SET(errp, -1, "proxy failed");
        return r;
    }
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Opening and closing

int net_open3(net_ctx *net, const char *url, net_conn_args *args, pl_err *errp)
{
    PL_ASSERT_IMP(NET_LOG_TAG, errp != nullptr, "expr[%s]: assert failed\n", "errp!=NULL");
    heap<char> sbuf(URL_BUF_SIZE);
    if (!sbuf.p) {
        ERRP_SET(errp, -8, nullptr);
        return -1;
    }
    str_url u{};
    if (url_parse(&u, sbuf.p, URL_BUF_SIZE, url) < 0) {
        NET_ERR("url [%s] syntax error\n", masked(url).c_str());
        ERRP_SET(errp, -2, "url syntax error");
        return -1;
    }
    // The memory loopback is recognised before the scheme check because "net" is not in
    // k_net_schemes: any other host under that scheme ends in the unknown protocol error. It needs
    // no port, proxy or time-out.
    if (strcmp(u.protocol, "net") == 0 && strcmp(u.host ? u.host : "", "mem") == 0) {
        net_mem *m = net_mem_new();
        if (!m) {
            ERRP_SET(errp, -8, nullptr);
            return -1;
        }
        net->type = NET_MEM_TYPE;
        net->handle = m;
        return 0;
    }
    // A time-out set by the caller beats the URL. The query value is in seconds and the field in
    // milliseconds, so the default 15 becomes 15000. Despite its name it limits socket writes too,
    // since sock_loop uses timeout_ms for both directions.
    if (net->timeout_ms == 0)
        net->timeout_ms =
            var_int_check(url_get_query_int(url, "read_timeout", 15), "read_timeout", 1, 600, 15) * 1000;
    if (!scheme_known(u.protocol)) {
        NET_ERR("unkouwn protocol [%s]\n", u.protocol);
        ERRP_SET(errp, -37, "unkouwn protocol");
        return -1;
    }
    heap<net_conn_args> local;
    // Arguments passed by the caller keep their own connect time-out and abort record; the URL's
    // connect_timeout is read only when there are none.
    if (!args) {
        if (!local.p) {
            ERRP_SET(errp, -8, nullptr);
            return -1;
        }
        args = local.p;
        args->connect_timeout_ms =
            var_int_check(url_get_query_int(url, "connect_timeout", 6), "connect_timeout", 1, 600, 6) * 1000;
        // Lets the channel's stop record interrupt the connect phase as well.
        args->abort = net->abort;
    }
    // Writes into args->proxy, so a caller's own argument block is changed by this call.
    int r = open_proxy(url, args, errp);
    if (r < 0)
        return r;
    int port = url_get_port(&u);
    if (port <= 0) {
        NET_ERR("url [%s] needs to specify the port\n", masked(url).c_str());
        ERRP_SET(errp, -2, "needs to specify the port");
        return -1;
    }
    bool tls = url_is_ssl(&u) != 0;
    // The TLS library is loaded before connecting: without it there is no
    // point in reaching the server, and the failure names the library.
    char why[600];
    if (tls && libssl_load(why, sizeof(why)) != 0) {
        ERRP_SET(errp, -1, "%s", why);
        return -1;
    }
    // The second round is used only when the TLS handshake fails with code -52 on the first. It
    // needs a new TCP connection because the failed handshake has used up the old one; a failed
    // TCP connect is not retried.
    for (int attempt = 0; attempt < 2; attempt++) {
        net->type = NET_TCP_TYPE;
        net->handle = sock_tcp_connect(u.host, port, args, errp);
        if (!net->handle) {
            NET_DBG("tcp_connect %s error: %s\n", masked(url).c_str(), errp_str(errp));
            return -1;
        }
        if (!tls)
            return 0;
        int code = 0;
        void *ssl = ssl_cli_connect2(nullptr, net, nullptr, args->connect_timeout_ms, &code, u.host);
        if (ssl) {
            net->ssl = ssl;
            return 0;
        }
        NET_DBG("ssl_cli_connect failed\n");
        sock_close(static_cast<os_socket>(net->handle));
        // The socket is gone, so the handle must not survive for a later net_close to close again.
        net->handle = nullptr;
        if (code == -52 && attempt == 0) {
            NET_DBG("ssl_cli_connect aggin ...\n");
            // The failed handshake may have marked the peer as closed, and sock_loop would then
            // refuse all traffic on the new socket.
            net_clear(net);
            continue;
        }
        break;
    }
    ERRP_SET(errp, -1, "ssl connection failed");
    return -1;
}

// The time-out travels as a query value in whole seconds: 2500 ms becomes 2, and anything under
// 1000 becomes 0 and is left to the range check in net_open3. The URL is copied because its query
// is rewritten. The error text stays in a local record, so the caller learns just success or
// failure.
int net_open_timeout(net_ctx *net, const char *url, int connect_timeout_ms)
{
    heap<char> copy(URL_BUF_SIZE);
    heap<pl_err> err;
    if (!copy.p || !err.p)
        return -1;
    snprintf(copy.p, URL_BUF_SIZE, "%s", url ? url : "");
    url_set_query_int(copy.p, "connect_timeout", connect_timeout_ms / 1000, URL_QUERY_SET_ALWAYS);
    return net_open3(net, copy.p, nullptr, err.p);
}

int net_close(net_ctx *net)
{
    net_clear(net);
    switch (net->type) {
    case NET_TCP_TYPE:
    case NET_TCP2_TYPE:
        // The TLS session runs over the socket, so it is closed while the socket still exists.
        // Clearing the fields afterwards makes a second net_close do nothing, and dropping the two
        // procedures returns a reused channel to the process-wide ones.
        if (net->ssl)
            ssl_close(net->ssl);
        if (net->handle)
            sock_close(static_cast<os_socket>(net->handle));
        net->ssl = nullptr;
        net->handle = nullptr;
        net->ssl_read = nullptr;
        net->ssl_write = nullptr;
        return 0;
    // For these kinds the handle is left open and untouched; whoever set it up still has to
    // release it.
    case NET_STD_TYPE:
    case NET_PIPE_SRV_TYPE:
    case NET_PIPE_CLI_TYPE:
        return 0;
    case NET_MEM_TYPE:
        net_mem_close(static_cast<net_mem *>(net->handle));
        net->handle = nullptr;
        return 0;
    default:
        return -1;
    }
}

// peer_closed is sticky: once set, each socket read or write fails with -452 until this function
// resets it.
void net_clear(net_ctx *net)
{
    net->peer_closed.store(0);
    net->cancel.store(0);
}

const char *net_errstr(const net_ctx *net) { return errp_str(&net->err); }

// Passing null for a procedure puts that direction back on the process-wide one.
void net_update(net_ctx *net, net_io_proc read_proc, net_io_proc write_proc)
{
    net->ssl_read = read_proc;
    net->ssl_write = write_proc;
}

void net_set_ssl_proc(net_io_proc read_proc, net_io_proc write_proc)
{
    g_ssl_read_proc = read_proc;
    g_ssl_write_proc = write_proc;
}

int64_t net_ssl_read_proc(net_ctx *net, void *buf, int64_t len)
{
    if (net->ssl_read)
        return net->ssl_read(net, buf, len);
    PL_ASSERT_IMP(NET_LOG_TAG, g_ssl_read_proc != nullptr, "expr[%s]: assert failed\n", "g_ssl_read_proc!=NULL");
    return g_ssl_read_proc(net, buf, len);
}

int64_t net_ssl_write_proc(net_ctx *net, const void *buf, int64_t len)
{
    // One procedure type serves both directions, hence the cast. A write procedure must treat the
    // buffer as read-only, because callers pass const data.
    if (net->ssl_write)
        return net->ssl_write(net, const_cast<void *>(buf), len);
    PL_ASSERT_IMP(NET_LOG_TAG, g_ssl_write_proc != nullptr, "expr[%s]: assert failed\n", "g_ssl_write_proc!=NULL");
    return g_ssl_write_proc(net, const_cast<void *>(buf), len);
}

// ---------------------------------------------------------------------------
// Reading and writing

int64_t npipe_read(net_ctx *nc, void *buf, int64_t len)
{
    if (nc->type == NET_PIPE_SRV_TYPE) {
        auto *h = static_cast<os_name_pipe_srv *>(nc->handle);
        if (os_name_pipe_srv_check(h) != 0)
            return -1;
        // On the server side a failed read is reported as 0, no data, and only logged; -1 is kept
        // for a failed pipe check. The client side below passes its result on unchanged.
        int64_t n = os_name_pipe_srv_read(h, buf, size_t(len));
        if (n < 0) {
            NET_VERB("os_name_pipe_srv_read error: %s\n", os_errno_str());
            return 0;
        }
        return n;
    }
    pipe_type_assert(nc);
    return os_name_pipe_cli_read(static_cast<os_name_pipe_cli *>(nc->handle), buf, size_t(len));
}

int64_t npipe_write(net_ctx *nc, const void *buf, int64_t len)
{
    if (nc->type == NET_PIPE_SRV_TYPE)
        return os_name_pipe_srv_write(static_cast<os_name_pipe_srv *>(nc->handle), buf, size_t(len));
    pipe_type_assert(nc);
    return os_name_pipe_cli_write(static_cast<os_name_pipe_cli *>(nc->handle), buf, size_t(len));
}


int64_t net_read(net_ctx *net, void *buf, int64_t len)
{
    switch (net->type) {
    case NET_TCP_TYPE:
    case NET_TCP2_TYPE:
        return net->ssl ? net_ssl_read_proc(net, buf, len) : net_sock_read(net, buf, len);
    case NET_STD_TYPE:
        // fread blocks until len bytes have arrived or the stream ends or fails; timeout_ms and
        // cancel have no effect here.
        return int64_t(fread(buf, 1, size_t(len), stdin));
    case NET_PIPE_SRV_TYPE:
    case NET_PIPE_CLI_TYPE:
        return npipe_read(net, buf, len);
    case NET_SERIAL_TYPE:
        return os_serial_read(serial_fd(net), buf, size_t(len), net->timeout_ms);
    case NET_MEM_TYPE:
        return net_mem_read(static_cast<net_mem *>(net->handle), buf, len);
    default:
        return -1;
    }
}

// Kinds other than a TCP socket report 0, even a memory channel that holds unread bytes, so 0 does
// not prove that net_read would find nothing.
int net_pending(net_ctx *net)
{
    if ((net->type != NET_TCP_TYPE && net->type != NET_TCP2_TYPE) || !net->handle)
        return 0;
    // Bytes the TLS layer has already taken off the socket no longer show there, so the question
    // has to go to that layer.
    if (net->ssl)
        return ssl_data_waiting(net);
    return os_socket_pending(static_cast<os_socket>(net->handle));
}

int64_t net_write(net_ctx *net, const void *buf, int64_t len)
{
    switch (net->type) {
    case NET_TCP_TYPE:
    case NET_TCP2_TYPE:
        return net->ssl ? net_ssl_write_proc(net, buf, len) : net_sock_write(net, buf, len);
    case NET_STD_TYPE:
        fwrite(buf, 1, size_t(len), stdout);
        // stdout may be buffered, and a peer waiting for this message would not see it until the
        // buffer filled.
        fflush(stdout);
        return len;
    case NET_PIPE_SRV_TYPE:
    case NET_PIPE_CLI_TYPE:
        return npipe_write(net, buf, len);
    case NET_SERIAL_TYPE:
        return os_serial_write(serial_fd(net), buf, size_t(len));
    case NET_MEM_TYPE:
        return net_mem_write(static_cast<net_mem *>(net->handle), buf, len);
    default:
        return len == 0 ? 0 : -1;
    }
}

namespace {

// What differs between the read and the write loop.
struct sock_dir {
    int wait_bit;        // OS_SOCKET_READ or OS_SOCKET_WRITE
    int slice_ms;        // longest single wait
    bool check_abort;    // the read loop also honours the abort record
    bool partial_on_wait_error;  // a failed wait gives the count done (read) or -1 (write)
    const char *op_error;        // log text of a failed receive or send
};

// A failed wait during a read still hands over the bytes already received. A write returns -1
// instead, even though some bytes may have gone out. Writes also look at the cancel flag alone,
// not at the abort record.
constexpr sock_dir k_read_dir = {OS_SOCKET_READ, k_read_slice_ms, true, true, "socket_recv error [%d] [%s]\n"};
constexpr sock_dir k_write_dir = {OS_SOCKET_WRITE, k_write_slice_ms, false, false, "socket_send error [%d] [%s]\n"};

// The socket loop: moves len bytes with op(offset, count) (0 for
// would-block, interruption or a closed peer; -1 on failure), waiting in
// slices for readiness until the channel's time-out.
template <typename Op> int64_t sock_loop(net_ctx *net, int64_t len, const sock_dir &d, uint64_t start, Op op)
{
    // Tested before the length, so even an empty transfer fails once the peer has closed.
    if (net->peer_closed.load()) {
        ERRP_SET(&net->err, -452, nullptr);
        return -1;
    }
    if (len <= 0)
        return 0;
    os_socket s = static_cast<os_socket>(net->handle);
    int64_t done = 0;
    // True once a wait has reported the socket ready. Until then a 0 from op is not taken as the
    // end of the stream.
    bool ready = false;
    for (;;) {
        // Would-block and a closed peer both return 0, and errno tells them apart. A value left
        // over from an earlier call would hide the end of the stream.
        errno = 0;
        ssize_t n = op(s, done, size_t(len - done));
        if (n > 0) {
            done += n;
            if (done == len)
                return len;
            // While bytes keep flowing, neither the cancel flag nor the deadline is looked at;
            // both are tested once op moves nothing.
            continue;
        }
        if (n < 0) {
            // Saved at once, because the error and log calls that follow may change errno.
            int e = errno;
            set_sys_err(&net->err, e);
            NET_VERB(d.op_error, e, os_errno2str(e));
            return -1;
        }
        for (;;) {
            // ready before, nothing moved and no error: the peer has ended the stream
            if (ready && errno == 0) {
                // Example: the peer sends 4 of 10 wanted bytes and closes. The first receive gives
                // 4, the next 0; the wait then reports readable, the receive gives 0 again with
                // errno 0, and the call returns 4. The following call gets -1 with -452.
                net->peer_closed.store(1);
                return done;
            }
            if (d.check_abort ? aborted(net) : net->cancel.load() != 0) {
                fail_cancelled(net);
                // The bytes moved so far are not reported, so after a cancel the position in the
                // stream is unknown to the caller.
                return -1;
            }
            int w = os_socket_wait(s, d.wait_bit, slice_of(net->timeout_ms, d.slice_ms));
            if (w < 0) {
                int e = errno;
                set_sys_err(&net->err, e);
                NET_VERB("socket_wait error [%d] [%s]\n", e, os_errno2str(e));
                return d.partial_on_wait_error ? done : -1;
            }
            // Time counts from the start of the call, not from the last byte, and the last slice
            // is not shortened: a silent read with timeout_ms 1000 wakes at about 300, 600, 900
            // and 1200 ms and returns then. The result is the count done, possibly 0, with -40 in
            // err, so a short count needs a look at err. A time-out of 0 gives up after the first
            // wait.
            if (os_mono_ms() - start >= uint64_t(net->timeout_ms > 0 ? net->timeout_ms : 0)) {
                ERRP_SET(&net->err, -40, nullptr);
                return done;
            }
            ready = (w & d.wait_bit) != 0;
            if (ready)
                break;
        }
    }
}

} // namespace

int64_t net_sock_read(net_ctx *net, void *buf, int64_t len)
{
    uint64_t start = os_mono_ms();
    if (net->type == NET_STD_TYPE)
        return int64_t(fread(buf, 1, size_t(len), stdin));
    char *p = static_cast<char *>(buf);
    return sock_loop(net, len, k_read_dir, start,
                     [p](os_socket s, int64_t off, size_t n) { return os_socket_recv(s, p + off, n); });
}

int64_t net_sock_write(net_ctx *net, const void *buf, int64_t len)
{
    uint64_t start = os_mono_ms();
    if (net->type == NET_STD_TYPE) {
        fwrite(buf, 1, size_t(len), stdout);
        fflush(stdout);
        return len;
    }
    const char *p = static_cast<const char *>(buf);
    return sock_loop(net, len, k_write_dir, start,
                     [p](os_socket s, int64_t off, size_t n) { return os_socket_send(s, p + off, n); });
}

// ---------------------------------------------------------------------------
// Latency probe

int net_rtt_to_bs(double mean_ms)
{
    // Shorter round trips get larger blocks: under 2 ms 2 MiB, over 100 ms 16 KiB, and 64 KiB
    // between them, with exactly 2.0 and 100.0 in the middle band.
    if (mean_ms < 2.0)
        return 0x200000;
    if (mean_ms > 100.0)
        return 0x4000;
    return 0x10000;
}

// Averages three pings with 100 ms pauses between them, so a call takes at least about 200 ms.
// Pings of 1, 2 and 6 ms give a mean of 3.0 and the block size 0x10000. One failed ping ends the
// probe with -1 and leaves *mean_ms untouched; mean_ms may be null.
int net_measure_rtt_bs(net_ping_fn ping, void *arg, double *mean_ms)
{
    double sum = 0;
    for (int i = 0; i < 3; i++) {
        uint64_t t0 = os_mono_ms();
        if (ping(arg) < 0)
            return -1;
        sum += double(os_mono_ms() - t0);
        if (i < 2)
            os_usleep(100000);
    }
    double mean = sum / 3.0;
    if (mean_ms)
        *mean_ms = mean;
    return net_rtt_to_bs(mean);
}

// ---------------------------------------------------------------------------
// Start and end

int net_env_init()
{
    libssl_init();
    return 0;
}

// Goes from the upper layer down: TLS first, then the sockets it runs on.
int net_env_exit()
{
    libssl_exit();
    sock_env_exit();
    return 0;
}
