// TCP connect (timed, honouring the abort record) and the HTTP CONNECT,
// SOCKS4/4a and SOCKS5 proxy handshakes.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libnet/net_abort.h"
#include "libnet/libnet.h"
#include "libnet/net_imp.h"
#include "libnet/net_log.h"
#include "roreri/env/os_malloc.h"
#include "roreri/string/str_base64.h"

namespace {

// Longest sleep during a connect before the deadline and the abort record are looked at again.
constexpr int k_connect_slice_ms = 200;
// The HTTP request is kept as a string, so 4095 characters are usable there; the SOCKS4 request is
// binary and may fill all 4096 bytes.
constexpr size_t k_req_size = 4096;

void set_sys_err(pl_err *errp, int eno) { ERRP_SET(errp, os_verr_get(eno), "%s", os_errno2str(eno)); }

// Tells IPv6 literals from names: callers pass a host without its port, so two or more colons can
// only mean IPv6.
int count_colons(const char *s)
{
    int n = 0;
    for (; *s; s++)
        n += *s == ':';
    return n;
}

// Starts the connect, sleeps until the socket is writable, then calls os_socket_connect again to
// learn the outcome: positive is connected, 0 still under way, negative failed. The socket stays
// with the caller, who closes it on false.
bool timed_connect(os_socket s, const os_ipaddr *addr, const net_conn_args *args, pl_err *errp)
{
    // Taken once, outside both loops, so repeated connect calls share one time budget.
    uint64_t start = os_mono_ms();
    char text[128];
    os_ipaddr_cstr(addr, text, sizeof(text));
    for (;;) {
        int c = os_socket_connect(s, addr);
        if (c > 0)
            return true;
        if (c < 0) {
            int e = errno;
            NET_ERR("os_socket_connect %s error: %s\n", text, os_errno2str(e));
            set_sys_err(errp, e);
            return false;
        }
        for (;;) {
            // Checked before each wait, so the time-out is noticed up to one slice late: with 6000
            // ms, at the latest around 6200. A time-out of 0 or less fails as soon as the first
            // connect call does not finish at once.
            if (os_mono_ms() - start >= uint64_t(args->connect_timeout_ms > 0 ? args->connect_timeout_ms : 0)) {
                ERRP_SET(errp, -40, "connection timeout");
                return false;
            }
            if (net_abort_requested(args->abort, args->connect_timeout_ms)) {
                ERRP_SET(errp, -14, "connection aborted");
                return false;
            }
            int w = os_socket_wait(s, OS_SOCKET_WRITE, k_connect_slice_ms);
            // Nothing happened in this slice; go round for the deadline and abort tests.
            if (w == 0)
                continue;
            // Writable does not yet mean connected, so the outer loop asks os_socket_connect for
            // the result.
            if (w > 0)
                break;
            int e = errno;
            // A refusal gets a fixed text and no error log line, unlike other failures of the
            // wait.
            if (os_verr_get(e) == -461) {
                ERRP_SET(errp, -461, "connection refused");
            } else {
                NET_ERR("os_socket_wait %s error: %s\n", text, os_errno2str(e));
                set_sys_err(errp, e);
            }
            return false;
        }
    }
}

// Appends text to (buf, size) at *len; false when it does not fit.
bool put(char *buf, size_t size, size_t *len, const char *text)
{
    size_t n = strlen(text);
    // The comparison keeps one byte for the terminator: with size 10 and 6 bytes used, 3 more
    // characters fit and 4 do not. A refused text leaves the buffer and *len as they were.
    if (*len + n >= size)
        return false;
    memcpy(buf + *len, text, n + 1);
    *len += n;
    return true;
}

bool proxy_http_init(net_ctx *nc, const char *host, int port, const net_proxy *px, pl_err *errp)
{
    NET_VERB("==>\n");
    char req[k_req_size];
    // A second copy of the request for the log. It takes the same steps as req except for the
    // credentials, so a change to the header lines has to be made in both.
    char shown[k_req_size];
    // An IPv6 literal goes in brackets, since otherwise its colons could not be told from the one
    // before the port.
    const char *fmt = count_colons(host) >= 2 ? "CONNECT [%s]:%d HTTP/1.1\r\nHost: [%s]:%d\r\n"
                                              : "CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n";
    int n = snprintf(req, sizeof(req), fmt, host, port, host, port);
    // snprintf returns the length the full text would have had, so a result of 4096 or more means
    // it was cut off.
    bool fits = n >= 0 && size_t(n) < sizeof(req);
    size_t len = fits ? size_t(n) : 0;
    memcpy(shown, req, len + 1);
    size_t shown_len = len;
    if (fits && px->user[0]) {
        size_t ulen = strlen(px->user), plen = strlen(px->pwd);
        size_t clen = ulen + 1 + plen;
        char *cred = static_cast<char *>(os_malloc(clen + 1));
        // Base64 needs 4 characters for each 3 bytes, rounded up, plus a terminator. For 9
        // credential bytes that is 13, and this formula gives 32.
        char *b64 = static_cast<char *>(os_malloc(2 * (clen + 3) + 8));
        fits = cred && b64;
        if (fits) {
            snprintf(cred, clen + 1, "%s:%s", px->user, px->pwd);
            fits = str_base64_encode(cred, clen, b64, 2 * (clen + 3) + 8) >= 0 &&
                   put(req, sizeof(req), &len, "Proxy-Authorization: Basic ") && put(req, sizeof(req), &len, b64) &&
                   put(req, sizeof(req), &len, "\r\n");
            memset(cred, 0, clen);
            memset(b64, 0, 2 * (clen + 3) + 8);
        }
        os_free(cred);
        os_free(b64);
        // The header line appears in the log without its value, which still shows that credentials
        // were used.
        put(shown, sizeof(shown), &shown_len, "Proxy-Authorization: Basic \r\n");
    }
    if (!fits || !put(req, sizeof(req), &len, "\r\n")) {
        memset(req, 0, sizeof(req));
        ERRP_SET(errp, -2, "proxy request (host name and credentials) longer than %zu bytes", k_req_size - 1);
        return false;
    }
    put(shown, sizeof(shown), &shown_len, "\r\n");
    NET_VERB("[%s]\n", shown);
    int64_t w = net_write(nc, req, int64_t(len));
    memset(req, 0, sizeof(req));
    if (w < 0) {
        ERRP_SET(errp, -1, "proxy send error");
        return false;
    }
    char rsp[13] = {};
    // Exactly the length of "HTTP/1.1 200", which puts the first status digit at index 9. net_read
    // keeps collecting until it has all 12 bytes, so a smaller count means a time-out, a closed
    // peer or an error.
    int64_t r = net_read(nc, rsp, 12);
    NET_VERB("ret=%d\n", int(r));
    if (r != 12) {
        NET_DBG("net_read ret=%d !=12 error\n", int(r));
        ERRP_SET(errp, -1, "proxy recv len error");
        return false;
    }
    // Any 2xx status counts as success. Each 4xx is reported as a credentials problem, 407 and 404
    // alike; other classes get the general text.
    if (rsp[9] != '2') {
        rsp[11] = '\0';
        NET_DBG("net_read [%s] buf[9]=%c !=2 error\n", rsp, rsp[9]);
        ERRP_SET(errp, -1, rsp[9] == '4' ? "proxy user or pwd error" : "proxy read return error");
        return false;
    }
    NET_VERB("read last...\n");
    // The rest of the header, one byte at a time, up to the blank line.
    int state = 0;  // 0 inside a line, 1 after LF, 2 after LF CR
    // Reading single bytes keeps the loop from taking anything past the blank line, which already
    // belongs to the tunnelled stream. For CR LF CR LF the state goes 0, 1, 2 and the last LF ends
    // the loop; two bare LFs end it as well.
    for (;;) {
        char c;
        if (net_read(nc, &c, 1) <= 0) {
            ERRP_SET(errp, -1, "proxy read return error");
            return false;
        }
        if (c == '\n') {
            if (state != 0)
                break;
            state = 1;
        } else if (c == '\r') {
            state = state != 0 ? 2 : 0;
        } else {
            state = 0;
        }
    }
    NET_DBG("proxy init ok!!\n");
    return true;
}

bool proxy_sock4_init(net_ctx *nc, const char *host, int port, const net_proxy *px, pl_err *errp)
{
    NET_VERB("==>\n");
    os_ipaddr a{};
    // The target name is resolved on this side, before anything is sent, because a plain SOCKS4
    // request carries a numeric IPv4 address.
    if (!os_addrinfo_addr(host, &a)) {
        ERRP_SET(errp, -2, "addrinfo_addr %s error", host);
        return false;
    }
    if (count_colons(host) >= 2 || os_ipaddr_family(&a) == OS_IPADDR_FAMILY_IPV6) {
        ERRP_SET(errp, -1, "SOCK4 does not support IPv6");
        return false;
    }
    uint8_t req[k_req_size];
    uint32_t addr = os_ipaddr_ipv4(&a)->addr;
    // When the lookup gives an address with all bits set, the request switches to SOCKS4a and
    // leaves the resolving to the proxy.
    bool v4a = addr == 0xffffffffu;
    size_t ulen = strlen(px->user), hlen = strlen(host);
    // Eight fixed bytes, then the user name and, for 4a, the host, each with its terminator. User
    // "bob" and an 11-character host need 8 + 4 + 12 = 24 bytes.
    if (8 + ulen + 1 + (v4a ? hlen + 1 : 0) > sizeof(req)) {
        ERRP_SET(errp, -2, "socks4 user name and target host name longer than the %zu-byte request", sizeof(req));
        return false;
    }
    // Protocol version 4 and command 1, connect. The port follows with its high byte first: 443
    // becomes 0x01 0xbb.
    req[0] = 4;
    req[1] = 1;
    req[2] = uint8_t(port >> 8);
    req[3] = uint8_t(port);
    // Copied as it lies in memory, so this relies on the address being held in network byte order.
    memcpy(req + 4, &addr, 4);
    NET_VERB("hostaddr=%x\n", addr);
    memcpy(req + 8, px->user, ulen + 1);
    size_t len = 8 + ulen + 1;
    if (v4a) {
        NET_VERB("use socks4a\n");
        // Three zero bytes and a non-zero last one are the SOCKS4a sign that a host name follows
        // the user name.
        req[4] = req[5] = req[6] = 0;
        req[7] = 1;
        memcpy(req + len, host, hlen + 1);
        len += hlen + 1;
    }
    net_write(nc, req, int64_t(len));
    uint8_t r[8] = {};
    int64_t n = net_read(nc, r, 8);
    // A granted request is answered with 0 and 90. The other six bytes are not used, but they have
    // to be read so that the tunnel starts at the target's first byte.
    if (n != 8 || r[0] != 0 || r[1] != 90) {
        NET_DBG("ret=%d error\n", int(n));
        ERRP_SET(errp, -1, "proxy read return error");
        return false;
    }
    return true;
}

const char *socks5_reply_text(int rep)
{
    static const char *const texts[] = {"General SOCKS server failure!",
                                        "Connection not allowed by ruleset!",
                                        "Network unreachable!",
                                        "Host unreachable!",
                                        "Connection refused!",
                                        "TTL (packet time to live) expired!",
                                        "SOCKS Command not supported!",
                                        "Address type not supported!"};
    // Reply code 1 maps to the first text and 8 to the last; for other codes the caller prints the
    // number.
    return rep >= 1 && rep <= 8 ? texts[rep - 1] : nullptr;
}

bool proxy_sock5_init(net_ctx *nc, const char *host, int port, const net_proxy *px, pl_err *errp)
{
    NET_VERB("=>\n");
    size_t ulen = strlen(px->user), plen = strlen(px->pwd), hlen = strlen(host);
    os_ipv4 v4{};
    os_ipv6 v6{};
    // 3 sends the host as a name for the proxy to resolve, 1 an IPv4 address and 4 an IPv6
    // address. Unlike the SOCKS4 path, nothing is looked up on this side.
    int atyp = 3;
    if (os_ipv4_cstr_set(&v4, host) == 1)
        atyp = 1;
    else if (count_colons(host) >= 2 && os_ipv6_cstr_set(&v6, host) == 1)
        atyp = 4;
    // Every length on the wire is one byte: refuse what would wrap.
    if (ulen > 255 || plen > 255) {
        ERRP_SET(errp, -2, ulen > 255 ? "socks5 proxy user name longer than 255 bytes"
                                      : "socks5 proxy password longer than 255 bytes");
        return false;
    }
    if (atyp == 3 && hlen > 255) {
        ERRP_SET(errp, -2, "socks5 target host name longer than 255 bytes");
        return false;
    }
    bool auth = ulen > 0;
    // Large enough for each message built or read here: the login takes at most 3 + 255 + 255 =
    // 513 bytes, the connect request 4 + 1 + 255 + 2 = 262.
    uint8_t buf[600];
    if (auth) {
        // Version, number of methods, methods: 0 is no login, 2 is user name and password. The
        // login method is offered only when there is a user name, and the proxy may still pick 0.
        const uint8_t g[] = {5, 2, 0, 2};
        net_write(nc, g, sizeof(g));
    } else {
        const uint8_t g[] = {5, 1, 0};
        net_write(nc, g, sizeof(g));
    }
    uint8_t m[2] = {};
    int64_t n = net_read(nc, m, 2);
    // No login was offered here, so any other choice is turned into 0xff, the protocol's "no
    // acceptable method", which the next test rejects.
    if (!auth && m[1] != 0)
        m[1] = 0xff;
    if (n != 2 || m[0] != 5 || m[1] == 0xff) {
        NET_DBG("nrbytes=%d buf[0]=0x%x buf[1]=0x%x error\n", int(n), m[0], m[1]);
        ERRP_SET(errp, -2, "Proxy read return error");
        return false;
    }
    if (m[1] == 2) {
        size_t len = 0;
        // The login message has its own version number, 1. User "bob" with a two-character
        // password makes 1 + 1 + 3 + 1 + 2 = 8 bytes. In the answer, a second byte of 0 means
        // accepted.
        buf[len++] = 1;
        buf[len++] = uint8_t(ulen);
        memcpy(buf + len, px->user, ulen);
        len += ulen;
        buf[len++] = uint8_t(plen);
        memcpy(buf + len, px->pwd, plen);
        len += plen;
        net_write(nc, buf, int64_t(len));
        memset(buf, 0, len);
        uint8_t r[2] = {};
        if (net_read(nc, r, 2) != 2 || r[1] != 0) {
            ERRP_SET(errp, -2, "Proxy password or user name error");
            return false;
        }
    }
    size_t len = 0;
    // Version 5, command 1 for connect, a reserved zero, then the address type, address and port.
    // A host name of 11 characters gives 4 + 1 + 11 + 2 = 18 bytes.
    buf[len++] = 5;
    buf[len++] = 1;
    buf[len++] = 0;
    buf[len++] = uint8_t(atyp);
    if (atyp == 1) {
        memcpy(buf + len, &v4.addr, 4);
        len += 4;
    } else if (atyp == 4) {
        memcpy(buf + len, v6.addr, 16);
        len += 16;
    } else {
        buf[len++] = uint8_t(hlen);
        memcpy(buf + len, host, hlen);
        len += hlen;
    }
    buf[len++] = uint8_t(port >> 8);
    buf[len++] = uint8_t(port);
    net_write(nc, buf, int64_t(len));
    uint8_t r[4] = {};
    n = net_read(nc, r, 4);
    if (n == 4 && r[0] == 5 && r[1] == 0) {
        // the bound address, consumed by its type
        int more = r[3] == 1 ? 6 : r[3] == 4 ? 18 : 0;
        if (r[3] == 3) {
            uint8_t l = 0;
            if (net_read(nc, &l, 1) != 1)
                return false;
            // A name comes with a length byte, and two port bytes follow it, so at most 257 bytes
            // go into buf. The fixed sizes above are 4 + 2 and 16 + 2. What stays unread here
            // would look like the target's first data.
            more = l + 2;
        }
        return more == 0 || net_read(nc, buf, more) == more;
    }
    const char *text = socks5_reply_text(r[1]);
    if (text)
        ERRP_SET(errp, -1, "%s", text);
    else
        ERRP_SET(errp, -1, "proxy unkown error: %d", int(int8_t(r[1])));
    return false;
}

} // namespace

// stop is read atomically because another thread may set it while this one waits. check runs only
// when stop is zero, so it has to be cheap enough for each slice. It receives the caller's full
// time-out, not the time left. A null record means no abort.
bool net_abort_requested(const net_abort *a, int timeout_ms)
{
    if (!a)
        return false;
    if (__atomic_load_n(&a->stop, __ATOMIC_SEQ_CST) != 0)
        return true;
    return a->check && a->check(a->arg, timeout_ms) != 0;
}

os_socket sock_tcp_connect(const char *host, int port, net_conn_args *args, pl_err *errp)
{
    net_conn_args local{};
    if (!args)
        args = &local;
    // proxy_tcp_connect calls back into this function for the hop to the proxy, having set proto
    // to NET_PROXY_NONE first; that is what ends the recursion.
    if (args->proxy.proto != NET_PROXY_NONE)
        return proxy_tcp_connect(host, port, args, errp);
    os_ipaddr addr{};
    if (!host || !os_addrinfo_addr(host, &addr)) {
        ERRP_SET(errp, -2, "addrinfo_addr %s failed", host ? host : "");
        return nullptr;
    }
    os_ipaddr_port_set(&addr, uint16_t(port));
    os_socket s = os_socket_init(OS_SOCKET_TCP, os_ipaddr_family(&addr));
    if (!s) {
        int e = errno;
        NET_ERR("os_socket_init failed: %s\n", os_errno2str(e));
        set_sys_err(errp, e);
        return nullptr;
    }
    // Set before connecting because TCP settles its window scale during the handshake. A refused
    // size costs a warning, not the connection.
    if (args->sock_buf_size != 0) {
        if (!os_socket_ctrl(s, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, args->sock_buf_size))
            NET_WARN("OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE %d error\n", args->sock_buf_size);
        if (!os_socket_ctrl(s, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, args->sock_buf_size))
            NET_WARN("OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE %d error\n", args->sock_buf_size);
    }
    // Without this, small writes could be held back until earlier data is acknowledged.
    if (!os_socket_ctrl(s, OS_SOCKET_CTRL_SET_TCP_NODELAY, 1))
        NET_WARN("OS_SOCKET_CTRL_SET_TCP_NODELAY error\n");
    // In this mode neither connect_timeout_ms nor the abort record applies; the wait lasts as long
    // as the system's own connect does.
    if (args->blocking) {
        if (os_socket_connect(s, &addr) >= 0)
            return s;
        // errno is read before sock_close, which may overwrite it.
        set_sys_err(errp, errno);
        sock_close(s);
        return nullptr;
    }
    if (!timed_connect(s, &addr, args, errp)) {
        sock_close(s);
        return nullptr;
    }
    return s;
}

os_socket proxy_tcp_connect(const char *host, int port, net_conn_args *args, pl_err *errp)
{
    NET_VERB("==>\n");
    net_proxy *px = &args->proxy;
    int proto = px->proto;
    // Switched off for the hop to the proxy and put back on each way out, so the same args work
    // for another attempt, such as the second round in net_open3. Because of this temporary
    // change, two threads must not share one args block.
    px->proto = NET_PROXY_NONE;
    os_socket s = sock_tcp_connect(px->host, px->port, args, errp);
    if (!s) {
        NET_DBG("connect proxy server %s:%d failed\n", px->host, px->port);
        px->proto = proto;
        return nullptr;
    }
    NET_DBG("connect proxy ip=%s port=%d ok!\n", px->host, px->port);
    // A throwaway channel that lets the handshakes use net_read and net_write. Each of those calls
    // gets the full connect time-out, so a handshake of several steps can take longer in total. It
    // is not passed to net_close, because the socket outlives it.
    net_ctx tmp{};
    tmp.type = NET_TCP_TYPE;
    tmp.handle = s;
    tmp.timeout_ms = args->connect_timeout_ms;
    bool ok = false;
    switch (proto) {
    case NET_PROXY_HTTP:
        ok = proxy_http_init(&tmp, host, port, px, errp);
        break;
    case NET_PROXY_SOCKS4:
        ok = proxy_sock4_init(&tmp, host, port, px, errp);
        break;
    case NET_PROXY_SOCKS5:
        ok = proxy_sock5_init(&tmp, host, port, px, errp);
        break;
    default:
        ERRP_SET(errp, -1, "Unsupported proxy type=%d", proto);
        break;
    }
    px->proto = proto;
    if (!ok) {
        sock_close(s);
        return nullptr;
    }
    return s;
}

os_socket sock_udp_open(const char *host, int port, pl_err *errp)
{
    os_ipaddr addr{};
    if (!host || !os_addrinfo_addr(host, &addr)) {
        ERRP_SET(errp, -2, "addrinfo_addr %s failed", host ? host : "");
        return nullptr;
    }
    os_ipaddr_port_set(&addr, uint16_t(port));
    os_socket s = os_socket_init(OS_SOCKET_UDP, os_ipaddr_family(&addr));
    if (!s) {
        set_sys_err(errp, errno);
        return nullptr;
    }
    // Connecting a UDP socket sends nothing; it fixes the peer, so sock_send and sock_recv work
    // without an address. That is why no timed wait is needed.
    if (os_socket_connect(s, &addr) < 0) {
        set_sys_err(errp, errno);
        sock_close(s);
        return nullptr;
    }
    return s;
}

int sock_kill(os_socket sock, int how) { return os_socket_kill(sock, how) ? 0 : -1; }

// Null is accepted, so error paths need no test of their own. The socket is released here: a
// caller that keeps the handle in a structure has to clear it, as net_close does.
int sock_close(os_socket sock)
{
    if (!sock)
        return 0;
    os_socket_kill(sock, 2);
    os_socket_exit(sock);
    return 0;
}

// These wrappers make one call to the system layer: no waiting, no time-out, no cancel test and no
// record of a closed peer. Code that needs those goes through net_read and net_write.
ssize_t sock_send(os_socket sock, const void *data, size_t len) { return os_socket_send(sock, data, len); }
ssize_t sock_recv(os_socket sock, void *data, size_t len) { return os_socket_recv(sock, data, len); }
ssize_t sock_urecv(os_socket sock, os_ipaddr *from, void *data, size_t len)
{
    return os_socket_urecv(sock, from, data, len);
}
ssize_t sock_usend(os_socket sock, const os_ipaddr *addr, const void *data, size_t len)
{
    return os_socket_usend(sock, addr, data, len);
}
