// Network channels: a byte stream with a per-call time-out, a cancel flag
// and an abort record, opened from a URL over TCP (directly or through an
// HTTP, SOCKS4/4a or SOCKS5 proxy), optionally under TLS, or as an
// in-memory loopback ("net://mem").  Standard-stream, named-pipe and serial
// channels are typed by their owner and used through the same calls.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "roreri/comm/verr.h"
#include "roreri/os/os_socket.h"

struct net_abort;
struct str_vector;

// Channel types.
#define NET_TCP_TYPE 0
#define NET_TCP2_TYPE 1
#define NET_STD_TYPE 2
#define NET_PIPE_SRV_TYPE 3
#define NET_PIPE_CLI_TYPE 4
#define NET_SERIAL_TYPE 5
#define NET_MEM_TYPE 6

// Proxy protocol ids.
#define NET_PROXY_NONE 0
#define NET_PROXY_HTTP 1
#define NET_PROXY_SOCKS4 2
#define NET_PROXY_SOCKS5 3

// Longest "proxy" / "proxy_url" query value.
#define NET_PROXY_VALUE_MAX 255

struct net_ctx;
typedef int64_t (*net_io_proc)(net_ctx *net, void *buf, int64_t len);

struct net_ctx {
    int type;
    void *handle;  // os_socket, memory buffer, pipe handle or serial fd (as intptr_t)
    void *ssl;     // TLS context or NULL
    int timeout_ms;
    pl_err err;
    std::atomic<uint8_t> peer_closed;
    std::atomic<int32_t> cancel;  // set by another thread
    net_abort *abort;
    net_io_proc ssl_read;
    net_io_proc ssl_write;
};

struct net_proxy {
    int proto;  // NET_PROXY_*
    char proto_name[32];
    char host[1024];
    int port;
    char user[4096];
    char pwd[4096];
};

struct net_conn_args {
    int connect_timeout_ms;
    int sock_buf_size;
    int blocking;
    net_proxy proxy;
    net_abort *abort;
};

// Channels.
int net_open3(net_ctx *net, const char *url, net_conn_args *args, pl_err *errp);
int net_open_timeout(net_ctx *net, const char *url, int connect_timeout_ms);
int64_t net_read(net_ctx *net, void *buf, int64_t len);
int64_t net_write(net_ctx *net, const void *buf, int64_t len);
int net_close(net_ctx *net);
// 1 when bytes from the peer already wait to be read on the channel, 0 when
// none do, -1 when the look failed; never waits.  Under TLS the bytes are
// application data: records that carry none (a session ticket, an empty
// record) are opened and do not count.  A memory loopback holds its whole
// script from the start and never reports bytes; pipe, serial and
// standard-stream channels neither.
int net_pending(net_ctx *net);
void net_clear(net_ctx *net);
const char *net_errstr(const net_ctx *net);
void net_update(net_ctx *net, net_io_proc read_proc, net_io_proc write_proc);
void net_set_ssl_proc(net_io_proc read_proc, net_io_proc write_proc);
int64_t net_ssl_read_proc(net_ctx *net, void *buf, int64_t len);
int64_t net_ssl_write_proc(net_ctx *net, const void *buf, int64_t len);
// Named-pipe channels (types 3 and 4; any other type is a hard assertion).
int64_t npipe_read(net_ctx *nc, void *buf, int64_t len);
int64_t npipe_write(net_ctx *nc, const void *buf, int64_t len);
// The socket loops (also the TLS transport and the proxy handshakes).
int64_t net_sock_read(net_ctx *net, void *buf, int64_t len);
int64_t net_sock_write(net_ctx *net, const void *buf, int64_t len);

// Latency probe: three pings; the chunk size (2 MiB, 64 KiB or 16 KiB) or
// -1 when a ping fails (mean_ms then untouched).
typedef int (*net_ping_fn)(void *arg);
int net_measure_rtt_bs(net_ping_fn ping, void *arg, double *mean_ms);
// The chunk size for a mean round trip in milliseconds.
int net_rtt_to_bs(double mean_ms);

// Start and end of the network layer; both may run more than once.
int net_env_init();
int net_env_exit();

// The socket event loop: one process-wide poller served by the thread
// "listen".  Sockets registered with a data callback are removed when their
// owner asks (sock_del_event_proc), when their callback returns a negative
// value, when no first data arrives within the first-receive time-out or
// when they stay idle past the idle time-out (both in ms, 0 = off).  Removal
// takes a socket off the poller and never closes it.  Listener contexts
// (kind 2) and plain callback contexts (kind 1) are built by their owner and
// inserted into sock_event_poller() with the context as the argument.
#define SOCKET_TYPE_CALLBACK 1
#define SOCKET_TYPE_LISTEN 2
#define SOCKET_TYPE_EVENT 3

// Data callback: the socket, the ready poller events, the argument; a
// negative result removes the context.
typedef int (*sock_event_proc)(os_socket sock, int events, void *arg);
typedef int (*sock_cb_proc)(os_socket sock, void *unused, void *arg);
typedef int (*sock_accept_proc)(os_socket sock, os_ipaddr *peer, void *arg);
// Runs on a detached thread "<name>_work" with the accepted socket.
typedef int (*sock_work_proc)(void *sock);

struct sock_cb_ctx {
    int type;  // SOCKET_TYPE_CALLBACK
    sock_cb_proc cb;
    void *arg;
};

struct sock_listen_ctx {
    int type;  // SOCKET_TYPE_LISTEN
    char name[128];
    sock_accept_proc accept_cb;  // or NULL: a worker thread per connection
    sock_work_proc work_proc;
    void *arg;
};

struct sock_ectx {
    int type;  // SOCKET_TYPE_EVENT
    sock_event_proc cb;
    void *arg;
    os_socket sock;
    uint64_t last_ms;               // last activity, monotonic
    uint8_t first_recv;             // no data yet
    std::atomic<uint8_t> del_req;   // removal asked for (any thread)
};

struct sock_event_conf {
    int first_recv_timeout_ms;
    int idle_timeout_ms;
    void (*loop_cb)(void *arg);  // called after every pass of the loop
    void *loop_arg;
};

// Starts the loop once (and waits 1 s for its thread); 0.  Start-up
// failures end the program.
int sock_env_init();
// Stops the loop and frees it; 0, also when it never started.
int sock_env_exit();
int sock_event_set_conf(const sock_event_conf *conf);
// Registers sock for the poller events; the context, or NULL (the socket is
// then closed).  Needs sock_env_init.
sock_ectx *sock_add_event(os_socket sock, int events, sock_event_proc cb, void *arg);
// Asks for removal from any thread; 0.
int sock_del_event_proc(sock_ectx *ectx);
// 1 while the context is registered.
int sock_event_has(const sock_ectx *ectx);
// The loop's poller, NULL before sock_env_init.
struct os_poller *sock_event_poller();

// TCP connect and proxies.
os_socket sock_tcp_connect(const char *host, int port, net_conn_args *args, pl_err *errp);
os_socket proxy_tcp_connect(const char *host, int port, net_conn_args *args, pl_err *errp);
os_socket sock_udp_open(const char *host, int port, pl_err *errp);
int sock_kill(os_socket sock, int how);
int sock_close(os_socket sock);
ssize_t sock_send(os_socket sock, const void *data, size_t len);
ssize_t sock_recv(os_socket sock, void *data, size_t len);
ssize_t sock_urecv(os_socket sock, os_ipaddr *from, void *data, size_t len);
ssize_t sock_usend(os_socket sock, const os_ipaddr *addr, const void *data, size_t len);

// Proxy choice and the proxy file.
// A "proxy_url" query value (a plain proxy URL, or the base64 of one in
// either alphabet) as a proxy URL in out: 0, or -1 with errp (-2 "proxy url
// [%s] invalid", shown masked).
int net_proxy_url_get(const char *value, char *out, size_t size, pl_err *errp);
int conf_proxy_get(const char *proxy_url, const char *proxy_name, net_proxy *out, pl_err *errp);
int conf_proxy_2_id(const char *text, pl_err *errp);
int conf_proxy_load(const char *file, const char *section, net_proxy *rec, char *url, pl_err *errp);
int conf_proxy_save(const char *file, const char *section, const net_proxy *rec);
str_vector *conf_proxy_list();
char *conf_proxy_name_at(int n, char *out);
int conf_proxy_load_url(const char *section, char *url);
int conf_proxy_load_at(int n, char *name, net_proxy *rec);
int conf_proxy_update(const char *old_name, const char *new_name, const net_proxy *rec);
