// The socket event loop: removal by first-receive and idle time-outs, by
// request and by a negative data callback; listeners that hand connections
// to a callback or to a named worker thread; the end of the loop.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "libnet/libnet.h"
#include "net_test_util.h"
#include "roreri/network/ipaddr.h"
#include "roreri/os/poller.h"

namespace {

// Polls until the context is gone; the ms it took, or -1 after limit_ms.
int64_t wait_removed(const sock_ectx *e, std::chrono::steady_clock::time_point t0, int limit_ms)
{
    while (ms_since(t0) < uint64_t(limit_ms)) {
        if (!sock_event_has(e)) return int64_t(ms_since(t0));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// Reads what arrived; the result the test asked for.
int drain_cb(os_socket sock, int events, void *arg)
{
    (void)events;
    char buf[64];
    while (os_socket_recv(sock, buf, sizeof(buf)) > 0) {
    }
    return *static_cast<int *>(arg);
}

struct pair_sock {
    os_socket s[2]{};
    pair_sock() { EXPECT_EQ(os_socket_pair(OS_SOCKET_TCP, s), 1); }
    ~pair_sock()
    {
        sock_close(s[0]);
        sock_close(s[1]);
    }
    void poke() { EXPECT_EQ(os_socket_send(s[1], "x", 1), 1); }
};

std::set<std::string> thread_names()
{
    std::set<std::string> out;
    DIR *d = opendir("/proc/self/task");
    while (dirent *e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(f, name);
        out.insert(name);
    }
    if (d) closedir(d);
    return out;
}

}  // namespace

TEST(SockEvent, ExitWithoutInitDoesNothing)
{
    EXPECT_EQ(sock_event_poller(), nullptr);
    EXPECT_EQ(sock_env_exit(), 0);
    EXPECT_EQ(sock_add_event(nullptr, OS_POLLER_READ, drain_cb, nullptr), nullptr);
}

TEST(SockEvent, RemovalByTimeOutsRequestAndCallback)
{
    ASSERT_EQ(sock_env_init(), 0);
    int keep = 0, drop = -1;
    sock_event_conf conf{500, 1500, nullptr, nullptr};
    ASSERT_EQ(sock_event_set_conf(&conf), 0);
    pair_sock silent, talker, quitter;
    auto t0 = std::chrono::steady_clock::now();
    sock_ectx *a = sock_add_event(silent.s[0], OS_POLLER_READ, drain_cb, &keep);
    sock_ectx *b = sock_add_event(talker.s[0], OS_POLLER_READ, drain_cb, &keep);
    sock_ectx *c = sock_add_event(quitter.s[0], OS_POLLER_READ, drain_cb, &drop);
    ASSERT_TRUE(a && b && c);
    talker.poke();
    quitter.poke();
    // the silent one goes by the first-receive time-out ...
    int64_t gone = wait_removed(a, t0, 4000);
    EXPECT_GE(gone, 500);
    EXPECT_LE(gone, 2500);
    // ... the one that received data stays: the idle time-out judges it now
    EXPECT_EQ(sock_event_has(b), 1);
    EXPECT_GE(wait_removed(b, t0, 5000), 1500);
    // a negative data callback removes its context
    EXPECT_GE(wait_removed(c, t0, 3000), 0);

    // with both time-outs off only a request or the callback removes
    sock_event_conf off{0, 0, nullptr, nullptr};
    ASSERT_EQ(sock_event_set_conf(&off), 0);
    pair_sock quiet, busy;
    auto t1 = std::chrono::steady_clock::now();
    sock_ectx *d = sock_add_event(quiet.s[0], OS_POLLER_READ, drain_cb, &keep);
    sock_ectx *e = sock_add_event(busy.s[0], OS_POLLER_READ, drain_cb, &keep);
    ASSERT_TRUE(d && e);
    busy.poke();
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    EXPECT_EQ(sock_event_has(d), 1);
    EXPECT_EQ(sock_event_has(e), 1);
    EXPECT_EQ(sock_del_event_proc(d), 0);
    EXPECT_GE(wait_removed(d, t1, 6000), 0);
    EXPECT_EQ(sock_event_has(e), 1);
    // removal never closes the socket: the owner still can use it
    EXPECT_EQ(os_socket_send(quiet.s[0], "y", 1), 1);
    sock_del_event_proc(e);
    EXPECT_GE(wait_removed(e, t1, 6000), 0);
    EXPECT_EQ(sock_env_exit(), 0);
}

namespace {

std::atomic<int> g_workers{0};
std::string g_worker_name;
std::atomic<int> g_accepted{0};

int worker(void *sock)
{
    std::ifstream f("/proc/thread-self/comm");
    std::string name;
    std::getline(f, name);
    g_worker_name = name;
    sock_close(static_cast<os_socket>(sock));
    g_workers++;
    return 0;
}

int on_accept(os_socket sock, os_ipaddr *peer, void *arg)
{
    (void)arg;
    if (os_ipaddr_port(peer) != 0) g_accepted++;
    sock_close(sock);
    return 0;
}

// A loopback listener; its port in *port.
os_socket listener(uint16_t *port)
{
    os_socket s = os_socket_init(OS_SOCKET_TCP, 1);
    os_ipaddr a{};
    os_ipaddr_set(&a, "127.0.0.1", 0, 1);
    EXPECT_EQ(os_socket_bind(s, &a), 1);
    EXPECT_EQ(os_socket_listen(s, 8), 1);
    os_ipaddr local{};
    os_socket_local(s, &local);
    *port = os_ipaddr_port(&local);
    return s;
}

void connect_to(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    close(fd);
}

bool wait_for(const std::atomic<int> &n, int want)
{
    auto t0 = std::chrono::steady_clock::now();
    while (n.load() < want && ms_since(t0) < 5000) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return n.load() >= want;
}

}  // namespace

TEST(SockEvent, ListenersAndTheEndOfTheLoop)
{
    ASSERT_EQ(sock_env_init(), 0);
    ASSERT_NE(sock_event_poller(), nullptr);
    EXPECT_TRUE(thread_names().count("listen"));
    uint16_t p1 = 0, p2 = 0;
    os_socket l1 = listener(&p1), l2 = listener(&p2);
    sock_listen_ctx workers{SOCKET_TYPE_LISTEN, "srv", nullptr, worker, nullptr};
    sock_listen_ctx accepts{SOCKET_TYPE_LISTEN, "acc", on_accept, nullptr, nullptr};
    os_poller_object o1{OS_POLLER_OBJECT_SOCKET, l1}, o2{OS_POLLER_OBJECT_SOCKET, l2};
    ASSERT_EQ(os_poller_insert(sock_event_poller(), &o1, OS_POLLER_READ, &workers), 1);
    ASSERT_EQ(os_poller_insert(sock_event_poller(), &o2, OS_POLLER_READ, &accepts), 1);
    os_poller_spak(sock_event_poller());
    connect_to(p1);
    connect_to(p1);
    connect_to(p2);
    EXPECT_TRUE(wait_for(g_workers, 2));
    EXPECT_EQ(g_worker_name, "srv_work");
    EXPECT_TRUE(wait_for(g_accepted, 1));
    os_poller_remove(sock_event_poller(), &o1);
    os_poller_remove(sock_event_poller(), &o2);
    sock_close(l1);
    sock_close(l2);
    // the end of the network layer stops the loop's thread
    EXPECT_EQ(net_env_exit(), 0);
    EXPECT_EQ(sock_event_poller(), nullptr);
    EXPECT_FALSE(thread_names().count("listen"));
}
