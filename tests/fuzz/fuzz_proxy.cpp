// The replies of HTTP CONNECT, SOCKS4 and SOCKS5 proxies, read by a real
// connect through a proxy on 127.0.0.1 that answers with the input (the
// replies are read from a socket, so the parsing is reached through one).
// The first input byte picks the proxy kind (bits 0-1) and whether a user
// and password are sent (bit 2); the rest is what the proxy answers, after
// which it closes its side.  A connect succeeds only on a granting reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "fuzz_common.h"
#include "libnet/libnet.h"
#include "roreri/comm/verr.h"

namespace {

// One connection: the reply goes out at once (the requests are small
// enough to wait in the socket buffers), then the write side is shut and
// the rest of the request is drained until the client closes.
void serve(int lfd, const uint8_t *reply, size_t len)
{
    const int c = accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    for (size_t done = 0; done < len;) {
        const ssize_t n = send(c, reply + done, len - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += size_t(n);
    }
    shutdown(c, SHUT_WR);
    char sink[512];
    while (recv(c, sink, sizeof(sink), 0) > 0) {
    }
    close(c);
}

// The stand-in proxy: a listening socket on 127.0.0.1 and one thread that
// serves a connection for each input (a thread per input would cost more
// than the whole exchange).  Made once and never destroyed: its thread
// runs until the process ends.
struct proxy_server {
    int fd = -1;
    int port = 0;
    std::mutex m;
    std::condition_variable cv;
    const uint8_t *reply = nullptr;
    size_t len = 0;
    bool job = false;
    proxy_server()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof(a);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd, 4) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) != 0) {
            perror("listener");
            abort();
        }
        port = ntohs(a.sin_port);
        net_env_init();
        std::thread([this] { loop(); }).detach();
    }
    void loop()
    {
        std::unique_lock<std::mutex> lk(m);
        for (;;) {
            cv.wait(lk, [this] { return job; });
            lk.unlock();
            serve(fd, reply, len);
            lk.lock();
            job = false;
            cv.notify_all();
        }
    }
    // The next connection gets this reply.
    void start(const uint8_t *r, size_t n)
    {
        std::lock_guard<std::mutex> lk(m);
        reply = r;
        len = n;
        job = true;
        cv.notify_all();
    }
    // Until that connection is closed.
    void wait()
    {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [this] { return !job; });
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::setup();
    if (size == 0 || size > 4096) return 0;
    static proxy_server &l = *new proxy_server;
    const int kind = data[0] & 3;
    if (kind == 0) return 0;
    const uint8_t *reply = data + 1;
    const size_t len = size - 1;
    net_conn_args args{};
    args.connect_timeout_ms = 5000;
    args.proxy.proto = kind == 1 ? NET_PROXY_HTTP : kind == 2 ? NET_PROXY_SOCKS4 : NET_PROXY_SOCKS5;
    snprintf(args.proxy.host, sizeof(args.proxy.host), "127.0.0.1");
    args.proxy.port = l.port;
    if (data[0] & 4) {
        snprintf(args.proxy.user, sizeof(args.proxy.user), "user");
        snprintf(args.proxy.pwd, sizeof(args.proxy.pwd), "secret");
    }
    l.start(reply, len);
    pl_err err{};
    os_socket s = sock_tcp_connect("127.0.0.1", 9, &args, &err);
    const bool ok = s != nullptr;
    if (s != nullptr) sock_close(s);
    l.wait();
    if (args.proxy.proto != (kind == 1 ? NET_PROXY_HTTP : kind == 2 ? NET_PROXY_SOCKS4 : NET_PROXY_SOCKS5)) abort();
    if (!ok) return 0;
    // What a granting reply needs at least.
    switch (kind) {
    case 1:
        if (len < 12 || reply[9] != '2') abort();
        break;
    case 2:
        if (len < 8 || reply[0] != 0 || reply[1] != 90) abort();
        break;
    default:
        if (len < 2 || reply[0] != 5) abort();
        break;
    }
    return 0;
}
