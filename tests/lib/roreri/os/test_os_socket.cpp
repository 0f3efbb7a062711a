/*
 * Exercises the socket layer with real traffic inside the machine: TCP, UDP, Unix sockets and
 * pairs, address conversion, options and name lookup. Sockets start out non-blocking, so the usual
 * path is connect, os_socket_wait for readiness, then send or receive. Where a net_peer is used,
 * the far end is a separate program that does not share the code under test. Soft failures are
 * read from a log capture, while hard assertions and the network namespace are kept in child
 * processes. Family numbers are 1 for IPv4, 2 for IPv6 and 3 for Unix.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "roreri/env/os_malloc.h"
#include "roreri/os/os_panic.h"
#include "roreri/os/os_socket.h"
#include "roreri/os/os_socket_fd.h"
#include "support/log_text.h"
#include "support/net_peer.h"

namespace {

// Port 0 is allowed and makes a later bind pick a free port. A bad address is reported by the
// EXPECT but does not stop the caller.
os_ipaddr addr_of(const char *ip, int port)
{
    os_ipaddr a = {};
    EXPECT_EQ(os_ipaddr_set(&a, ip, (uint16_t)port, 0), 1) << ip;
    return a;
}

bool have_ipv6_loopback()
{
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct sockaddr_in6 sa = {};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    // Creating the socket may succeed on a machine where ::1 is not configured; only the bind
    // proves that the address exists. The port is 0 from the zeroed record, so no other listener
    // can clash with it.
    bool ok = bind(fd, (struct sockaddr *)&sa, sizeof(sa)) == 0;
    close(fd);
    return ok;
}

std::vector<const char *> loopback_hosts()
{
    std::vector<const char *> hosts = {"127.0.0.1"};
    if (have_ipv6_loopback())
        hosts.push_back("::1");
    else
        printf("::1 not available, IPv6 loopback cases skipped\n");
    return hosts;
}

// Receives exactly len bytes within a bounded number of waits.
std::string recv_n(os_socket s, size_t len)
{
    std::string got;
    // A time-out, the end of the stream or an error ends the loop early and returns what has come,
    // so callers compare the string. Each receive asks for no more than is still missing, which
    // leaves later bytes in the socket for the next check.
    for (int i = 0; i < 50 && got.size() < len; i++) {
        if (os_socket_wait(s, OS_SOCKET_READ, 2000) != OS_SOCKET_READ)
            break;
        char buf[4096];
        ssize_t r = os_socket_recv(s, buf, std::min(sizeof(buf), len - got.size()));
        if (r <= 0)
            break;
        got.append(buf, (size_t)r);
    }
    return got;
}

// Gives the port the system chose after a bind to port 0; asked before the bind, there is nothing
// useful to return.
uint16_t local_port(os_socket s)
{
    os_ipaddr a = {};
    EXPECT_EQ(os_socket_local(s, &a), 1);
    return os_ipaddr_port(&a);
}

int64_t ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

TEST(OsSocket, TcpAgainstPythonEcho)
{
    for (const char *host : loopback_hosts()) {
        SCOPED_TRACE(host);
        net_peer peer("tcp-echo", host);
        ASSERT_GT(peer.port(), 0);
        os_ipaddr addr = addr_of(host, peer.port());
        os_socket s = os_socket_init(OS_SOCKET_TCP, os_ipaddr_family(&addr));
        ASSERT_NE(s, nullptr);
        int r = os_socket_connect(s, &addr);
        // 1 means connected and 0 means still under way; a non-blocking connect over loopback may
        // give either, so both are accepted and the wait below settles it.
        EXPECT_TRUE(r == 0 || r == 1) << r;
        EXPECT_EQ(os_socket_wait(s, OS_SOCKET_WRITE, 2000), OS_SOCKET_WRITE);
        // Calling connect again on an established connection counts as success, so a caller may
        // repeat it until it gets 1.
        EXPECT_EQ(os_socket_connect(s, &addr), 1); // already connected

        os_ipaddr peer_addr = {}, local = {};
        ASSERT_EQ(os_socket_peer(s, &peer_addr), 1);
        EXPECT_EQ(os_ipaddr_is_equal(&peer_addr, &addr), 1);
        ASSERT_EQ(os_socket_local(s, &local), 1);
        EXPECT_EQ(os_ipaddr_family(&local), os_ipaddr_family(&addr));
        EXPECT_EQ(os_ipaddr_ip_is_loopback(&local), 1);

        const std::string msg = "hello through the loopback";
        EXPECT_EQ(os_socket_send(s, msg.data(), msg.size()), (ssize_t)msg.size());
        EXPECT_EQ(recv_n(s, msg.size()), msg);

        // our sending side shut: the peer sees the end, closes, and we see readiness and then 0
        EXPECT_EQ(os_socket_kill(s, 1), 1);
        EXPECT_EQ(os_socket_wait(s, OS_SOCKET_READ, 2000), OS_SOCKET_READ);
        char c;
        EXPECT_EQ(os_socket_recv(s, &c, 1), 0);
        EXPECT_EQ(os_socket_exit(s), 1);
        // The peer must also end well, which shows that it saw the shutdown and did not have to be
        // killed.
        EXPECT_EQ(peer.finish(), 0);
    }
}

TEST(OsSocket, PeerCloseIsReadinessThenZero)
{
    net_peer peer("tcp-close", "127.0.0.1");
    ASSERT_GT(peer.port(), 0);
    os_ipaddr addr = addr_of("127.0.0.1", peer.port());
    os_socket s = os_socket_init(OS_SOCKET_TCP, 1);
    ASSERT_NE(s, nullptr);
    ASSERT_GE(os_socket_connect(s, &addr), 0);
    EXPECT_EQ(recv_n(s, 3), "bye");
    // Data already received comes before the end of the stream, so "bye" is read in full first and
    // only then does readiness stand for the close.
    EXPECT_EQ(os_socket_wait(s, OS_SOCKET_READ, 2000), OS_SOCKET_READ);
    char buf[8];
    EXPECT_EQ(os_socket_recv(s, buf, sizeof(buf)), 0);
    EXPECT_EQ(os_socket_recv_all(s, buf, 1), 0); // the peer is gone: 0 after readiness ends the loop
    os_socket_exit(s);
    EXPECT_EQ(peer.finish(), 0);
}

TEST(OsSocket, RefusedConnect)
{
    // a loopback port that nobody listens on
    os_socket l = os_socket_init(OS_SOCKET_TCP, 1);
    // Binding port 0 reserves a free port, and closing the socket without ever listening leaves a
    // number on which a connection is refused.
    os_ipaddr any = addr_of("127.0.0.1", 0);
    ASSERT_EQ(os_socket_bind(l, &any), 1);
    os_ipaddr closed = addr_of("127.0.0.1", local_port(l));
    os_socket_exit(l);

    // The second row asks for no readiness at all, so the wait can only run out after 50 ms. It
    // must still return -1 with ECONNREFUSED, which means a failed connect is not hidden behind a
    // time-out.
    struct {
        const char *name;
        int wanted;
        int timeout_ms;
    } cases[] = {
        {"the wait sees readiness", OS_SOCKET_WRITE, 2000},
        {"the wait times out", 0, 50},
    };
    for (auto &c : cases) {
        os_socket s = os_socket_init(OS_SOCKET_TCP, 1);
        ASSERT_NE(s, nullptr);
        int r = os_socket_connect(s, &closed);
        // The refusal may come at once from connect or later through the wait; both paths must end
        // in the same errno.
        if (r == -1) {
            EXPECT_EQ(errno, ECONNREFUSED) << c.name;
        } else {
            ASSERT_EQ(r, 0) << c.name;
            // Cleared so that ECONNREFUSED can come only from the wait.
            errno = 0;
            EXPECT_EQ(os_socket_wait(s, c.wanted, c.timeout_ms), -1) << c.name;
            EXPECT_EQ(errno, ECONNREFUSED) << c.name;
        }
        os_socket_exit(s);
    }
}

TEST(OsSocket, AcceptAndPeerAddresses)
{
    for (const char *host : loopback_hosts()) {
        SCOPED_TRACE(host);
        os_ipaddr addr = addr_of(host, 0);
        os_socket l = os_socket_init(OS_SOCKET_TCP, os_ipaddr_family(&addr));
        os_socket_reuse_addr_port(l);
        ASSERT_EQ(os_socket_bind(l, &addr), 1);
        ASSERT_EQ(os_socket_listen(l, 4), 1);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(os_socket_accept(l, nullptr), nullptr); // nothing pending: at once
        EXPECT_LT(ms_since(t0), 200);

        // The listener was bound to port 0, so the client needs the port actually given; family
        // and address stay as they were.
        os_ipaddr_port_set(&addr, local_port(l));
        os_socket c = os_socket_init(OS_SOCKET_TCP, os_ipaddr_family(&addr));
        ASSERT_GE(os_socket_connect(c, &addr), 0);
        // A listener becomes readable when a connection is pending. Without this wait the
        // non-blocking accept could run too early and return null.
        ASSERT_EQ(os_socket_wait(l, OS_SOCKET_READ, 2000), OS_SOCKET_READ);
        os_ipaddr from;
        // Filled with junk first: a field that accept failed to write would make the comparison
        // with the client's own address fail.
        memset(&from, 0xee, sizeof(from));
        os_socket a = os_socket_accept(l, &from);
        ASSERT_NE(a, nullptr);
        os_ipaddr client = {};
        os_socket_local(c, &client);
        EXPECT_EQ(os_ipaddr_is_equal(&from, &client), 1); // stored whole (family, address, port)

        // 9 is neither of the two legal answers, so a getter that wrote nothing would be noticed.
        uint8_t block = 9, nodelay = 9;
        EXPECT_EQ(os_socket_ctrl(a, OS_SOCKET_CTRL_GET_BLOCK, &block), 1);
        EXPECT_EQ(block, 0); // non-blocking
        EXPECT_EQ(os_socket_ctrl(a, OS_SOCKET_CTRL_GET_TCP_NODELAY, &nodelay), 1);
        // The test never sets this option; accepted TCP sockets come with it already on.
        EXPECT_EQ(nodelay, 1);
        EXPECT_NE(fcntl(os_socket_fd(a), F_GETFD) & FD_CLOEXEC, 0);
        os_socket_exit(a);
        os_socket_exit(c);
        os_socket_exit(l);
    }
}

TEST(OsSocket, BindIpv6IsIpv6Only)
{
    if (!have_ipv6_loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    os_socket s = os_socket_init(OS_SOCKET_TCP, 2);
    os_ipaddr any = {};
    os_ipaddr_ip_cstr_set(&any, nullptr, 2); // family 2, no address: the any-address
    ASSERT_EQ(os_socket_bind(s, &any), 1);
    int v = 0;
    socklen_t len = sizeof(v);
    ASSERT_EQ(getsockopt(os_socket_fd(s), IPPROTO_IPV6, IPV6_V6ONLY, &v, &len), 0);
    // The test does not set the option itself. With it on, the IPv6 any-address does not take IPv4
    // traffic, and an IPv4 socket may bind the same port.
    EXPECT_EQ(v, 1);
    os_socket_exit(s);
}

TEST(OsSocket, PairTransfers)
{
    os_socket p[2];
    ASSERT_EQ(os_socket_pair(OS_SOCKET_TCP, p), 1);
    for (os_socket s : p) {
        int fl = fcntl(os_socket_fd(s), F_GETFL);
        EXPECT_NE(fl & O_NONBLOCK, 0);
        EXPECT_NE(fcntl(os_socket_fd(s), F_GETFD) & FD_CLOEXEC, 0);
    }
    char buf[64];
    // Nothing to read gives 0, the same value as the end of the stream. Only a preceding
    // os_socket_wait tells them apart: 0 after reported readiness means that the peer has closed.
    EXPECT_EQ(os_socket_recv(p[1], buf, sizeof(buf)), 0); // would block
    EXPECT_EQ(os_socket_recv(p[1], buf, 0), 0);
    EXPECT_EQ(os_socket_send(p[0], "abc", 0), 0);

    // gathered write, scattered read
    char a[] = "scatter", b[] = "-", c[] = "gather";
    struct iovec out[3] = {{a, 7}, {b, 1}, {c, 6}};
    EXPECT_EQ(os_socket_sendv(p[0], out, 3), 14);
    // The 14 bytes are split 5 + 9: x receives "scatt" and y receives "er-gather".
    char x[5] = {}, y[20] = {};
    struct iovec in[2] = {{x, 5}, {y, sizeof(y)}};
    EXPECT_EQ(os_socket_recvv(p[1], in, 2), 14);
    EXPECT_EQ(std::string(x, 5) + std::string(y, 9), "scatter-gather");

    // datagram forms on a stream socket: no sender address, the out record is left empty
    EXPECT_EQ(os_socket_send(p[0], "u", 1), 1);
    // Starts as a real address, so that an empty result shows the call cleared it and did not
    // merely leave it alone.
    os_ipaddr from = addr_of("10.9.8.7", 99);
    EXPECT_EQ(os_socket_urecv(p[1], &from, buf, sizeof(buf)), 1);
    EXPECT_EQ(os_ipaddr_is_empty(&from), 1);
    EXPECT_EQ(os_ipaddr_family(&from), 0);
    EXPECT_EQ(os_socket_send(p[0], "vv", 2), 2);
    from = addr_of("10.9.8.7", 99);
    struct iovec one = {buf, sizeof(buf)};
    EXPECT_EQ(os_socket_urecvv(p[1], &from, &one, 1), 2);
    EXPECT_EQ(os_ipaddr_is_empty(&from), 1);

    // whole-buffer forms, larger than the socket buffers
    std::string big(300000, '\0');
    // The second term shifts the pattern by one every 512 bytes: byte 0 is 0 and byte 512 is 3584
    // + 1, which is 1 in eight bits. A lost or swapped block therefore shows up in the comparison.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)(i * 7 + (i >> 9));
    std::string got(big.size(), '\0');
    int recv_ok = -1;
    // The reader needs its own thread: the data does not fit in the socket buffers, so send_all
    // cannot finish until someone drains them. recv_ok may be read only after the join.
    std::thread reader([&] { recv_ok = os_socket_recv_all(p[1], got.data(), got.size()); });
    EXPECT_EQ(os_socket_send_all(p[0], big.data(), big.size()), 1);
    reader.join();
    EXPECT_EQ(recv_ok, 1);
    EXPECT_TRUE(got == big);

    // a closed peer: send fails with -1 (SIGPIPE is ignored in the test process by the set-up)
    os_socket_init_env();
    os_socket_exit(p[1]);
    EXPECT_EQ(os_socket_send(p[0], "z", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    os_socket_exit(p[0]);

    log_capture capture;
    log_text cap{capture, {}};
    // An unknown type word is refused with a logged check and 0, and the process goes on.
    EXPECT_EQ(os_socket_pair(0x401, p), 0);
    EXPECT_TRUE(cap.has("expr[t >= 0]: chk_assert failed")) << cap.text();
    EXPECT_EQ(os_socket_pair(OS_SOCKET_UDP, p), 1); // datagram pair
    EXPECT_EQ(os_socket_send(p[0], "dg", 2), 2);
    EXPECT_EQ(os_socket_recv(p[1], buf, sizeof(buf)), 2);
    os_socket_exit(p[0]);
    os_socket_exit(p[1]);
}

TEST(OsSocket, UdpDatagramsCarryTheSender)
{
    os_ipaddr lo = addr_of("127.0.0.1", 0);
    os_socket a = os_socket_init(OS_SOCKET_UDP, 1), b = os_socket_init(OS_SOCKET_UDP, 1);
    // Both sockets use port 0, so their real addresses are fetched after the bind; the sender
    // checks compare against those.
    ASSERT_EQ(os_socket_bind(a, &lo), 1);
    ASSERT_EQ(os_socket_bind(b, &lo), 1);
    os_ipaddr a_addr = {}, b_addr = {};
    os_socket_local(a, &a_addr);
    os_socket_local(b, &b_addr);

    char buf[32];
    EXPECT_EQ(os_socket_usend(a, &b_addr, "datagram", 8), 8);
    ASSERT_EQ(os_socket_wait(b, OS_SOCKET_READ, 2000), OS_SOCKET_READ);
    os_ipaddr from = {};
    EXPECT_EQ(os_socket_urecv(b, &from, buf, sizeof(buf)), 8);
    EXPECT_EQ(std::string(buf, 8), "datagram");
    EXPECT_EQ(os_ipaddr_is_equal(&from, &a_addr), 1);

    char p1[] = "two", p2[] = "parts";
    struct iovec out[2] = {{p1, 3}, {p2, 5}};
    // The two parts leave as one datagram of 3 + 5 = 8 bytes, and one receive returns them joined.
    EXPECT_EQ(os_socket_usendv(b, &a_addr, out, 2), 8);
    ASSERT_EQ(os_socket_wait(a, OS_SOCKET_READ, 2000), OS_SOCKET_READ);
    struct iovec in = {buf, sizeof(buf)};
    // Cleared so that the address left from the first exchange cannot satisfy the check.
    from = {};
    EXPECT_EQ(os_socket_urecvv(a, &from, &in, 1), 8);
    EXPECT_EQ(std::string(buf, 8), "twoparts");
    EXPECT_EQ(os_ipaddr_is_equal(&from, &b_addr), 1);

    os_ipaddr empty = {};
    log_capture capture;
    log_text cap{capture, {}};
    // Sending needs a destination: an empty address fails with -1 and a logged check before
    // anything can go out.
    EXPECT_EQ(os_socket_usend(a, &empty, "x", 1), -1);
    EXPECT_TRUE(cap.has("expr[!os_ipaddr_is_empty(addr)]: chk_assert failed")) << cap.text();
    os_socket_exit(a);
    os_socket_exit(b);
}

TEST(OsSocket, UdpClientReachesPythonReceiver)
{
    net_peer peer("udp-recv", "127.0.0.1");
    ASSERT_GT(peer.port(), 0);
    os_socket u = os_udp_open("127.0.0.1", peer.port());
    ASSERT_NE(u, nullptr);
    EXPECT_NE(fcntl(os_socket_fd(u), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(os_udp_send(u, "log line", 8), 8);
    // The peer prints the datagram in hexadecimal: 6c6f67 is "log", 20 the space and 6c696e65
    // "line".
    EXPECT_EQ(peer.read_line(), "6c6f67206c696e65");
    // Success is 0 here, unlike os_socket_exit, which returns 1.
    EXPECT_EQ(os_udp_close(u), 0);
    EXPECT_EQ(peer.finish(), 0);
}

TEST(OsSocket, UnixAbstractAddress)
{
    // Abstract names are shared by all processes in the network namespace, so the process id keeps
    // parallel runs apart. There is no file to remove afterwards.
    std::string name = "zv_sock_test_" + std::to_string(getpid());
    os_ipaddr addr = {};
    ASSERT_EQ(os_ipaddr_unix_set_cstr(&addr, name.c_str(), 1), 1);
    alignas(struct sockaddr_un) uint8_t sa[OS_SOCKADDR_SIZE];
    // 110 is the whole sockaddr_un: 2 bytes of family and 108 of path. For an abstract name the
    // zero bytes up to that length are part of the name, so bind and connect must pass the same
    // length or they would mean different addresses.
    ASSERT_EQ(os_sockaddr_load(sa, &addr), 110);
    const struct sockaddr_un *su = (const struct sockaddr_un *)sa;
    EXPECT_EQ(su->sun_family, AF_UNIX);
    EXPECT_EQ(su->sun_path[0], 0);
    EXPECT_EQ(std::string(su->sun_path + 1), name);
    for (size_t i = 1 + name.size(); i < sizeof(su->sun_path); i++)
        ASSERT_EQ(su->sun_path[i], 0) << i; // padded with zero bytes to the end
    os_ipaddr back;
    // Junk in the record shows that the save writes the family, the abstract flag and the end of
    // the path itself.
    memset(&back, 0x77, sizeof(back));
    ASSERT_EQ(os_sockaddr_save(&back, (const struct sockaddr *)sa), 110);
    EXPECT_EQ(os_ipaddr_family(&back), 3);
    EXPECT_EQ(os_unixaddr_is_abstract(os_ipaddr_unix(&back)), 1);
    EXPECT_EQ(std::string(os_ipaddr_unix(&back)->path), name);

    // both ends use the same convention: a connection over the abstract name works
    os_socket l = os_socket_init(OS_SOCKET_TCP, 3);
    ASSERT_EQ(os_socket_bind(l, &addr), 1);
    ASSERT_EQ(os_socket_listen(l, 1), 1);
    os_socket c = os_socket_init(OS_SOCKET_TCP, 3);
    ASSERT_GE(os_socket_connect(c, &addr), 0);
    ASSERT_EQ(os_socket_wait(l, OS_SOCKET_READ, 2000), OS_SOCKET_READ);
    os_socket a = os_socket_accept(l, nullptr);
    ASSERT_NE(a, nullptr);
    os_ipaddr peer = {};
    ASSERT_EQ(os_socket_peer(c, &peer), 1);
    EXPECT_EQ(os_ipaddr_ip_is_equal(&peer, &addr), 1);
    os_socket_exit(a);
    os_socket_exit(c);
    os_socket_exit(l);

    // name limits: 106 abstract, 107 path
    struct {
        size_t n;
        int abstract;
        int len;
        const char *check;
    } limits[] = {
        {106, 1, 110, nullptr},
        {107, 1, 0, "expr[n < sizeof(addru->sun_path) - 1]: chk_assert failed"},
        {107, 0, 110, nullptr},
    };
    for (auto &c : limits) {
        os_ipaddr r = {};
        // Storing the name succeeds in all three rows; the limit is applied only when the record
        // is turned into a system address.
        ASSERT_EQ(os_ipaddr_unix_set_cstr(&r, std::string(c.n, 'n').c_str(), c.abstract), 1);
        log_capture capture;
    log_text cap{capture, {}};
        EXPECT_EQ(os_sockaddr_load(sa, &r), c.len) << c.n;
        if (c.check) {
            EXPECT_TRUE(cap.has(c.check)) << cap.text();
        }
    }
}

TEST(OsSocket, WaitOnDescriptorAbove1024)
{
    // select's descriptor set ends at 1023, so a wait built on it could not handle the socket used
    // here. The soft limit is raised to 1100 if it is lower, and the old value is put back at the
    // end.
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    if (old.rlim_max != RLIM_INFINITY && old.rlim_max < 1100)
        GTEST_SKIP() << "the open-file limit cannot reach 1100";
    struct rlimit raised = old;
    if (raised.rlim_cur < 1100) {
        raised.rlim_cur = 1100;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    }
    os_socket p[2];
    ASSERT_EQ(os_socket_pair(OS_SOCKET_TCP, p), 1);
    // Takes the lowest free number from 1024 upwards. It is a second descriptor for the same end
    // as p[1], so both have to be closed.
    int high = fcntl(os_socket_fd(p[1]), F_DUPFD_CLOEXEC, 1024);
    ASSERT_GE(high, 1024);
    os_socket h = os_socket_from_fd(high);
    EXPECT_EQ(os_socket_wait(h, OS_SOCKET_READ, 0), 0);
    // Only the bits that are ready come back: both are asked for, but with nothing to read the
    // answer is write alone.
    EXPECT_EQ(os_socket_wait(h, OS_SOCKET_READ | OS_SOCKET_WRITE, 0), OS_SOCKET_WRITE);
    EXPECT_EQ(os_socket_send(p[0], "hi", 2), 2);
    EXPECT_EQ(os_socket_wait(h, OS_SOCKET_READ, 2000), OS_SOCKET_READ);
    EXPECT_EQ(recv_n(h, 2), "hi");
    os_socket_exit(h);
    os_socket_exit(p[0]);
    os_socket_exit(p[1]);
    setrlimit(RLIMIT_NOFILE, &old);
}

TEST(OsSocket, WaitEdges)
{
    os_socket p[2];
    ASSERT_EQ(os_socket_pair(OS_SOCKET_TCP, p), 1);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(os_socket_wait(p[0], 0, 60), 0); // no wanted bit: only sleeps
    // Slightly below the 60 ms asked for, to allow for timer rounding.
    EXPECT_GE(ms_since(t0), 50);
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(os_socket_wait(p[0], OS_SOCKET_READ, 0), 0); // time-out 0: at once
    EXPECT_LT(ms_since(t0), 200);

    log_capture capture;
    log_text cap{capture, {}};
    EXPECT_EQ(os_socket_wait(nullptr, OS_SOCKET_READ, 0), -1);
    EXPECT_TRUE(cap.has("expr[sock]: chk_assert failed")) << cap.text();
    // a descriptor that is not open takes the failure path with EBADF
    os_socket closed = os_socket_from_fd(os_socket_fd(p[1]));
    os_socket_exit(p[1]);
    errno = 0;
    EXPECT_EQ(os_socket_wait(closed, OS_SOCKET_READ, 0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(cap.has("expr[r >= 0]: chk_assert failed")) << cap.text();
    os_socket_exit(p[0]);
}

TEST(OsSocket, CtrlTable)
{
    os_socket t = os_socket_init(OS_SOCKET_TCP, 1);
    os_socket u = os_socket_init(OS_SOCKET_UDP, 1);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(u, nullptr);
    // A result of 1 means the option was set, 0 that it was refused. The last row sends a TCP
    // option to a UDP socket, which must fail without ending the process.
    struct {
        os_socket s;
        unsigned long code;
        int value;
        int result;
    } sets[] = {
        {t, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, 65536, 1}, {t, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, 65536, 1},
        {t, OS_SOCKET_CTRL_SET_TCP_NODELAY, 1, 1},        {t, OS_SOCKET_CTRL_SET_TCP_KEEPINTVL, 5, 1},
        {t, OS_SOCKET_CTRL_SET_KEEPALIVE, 1, 1},          {t, OS_SOCKET_CTRL_SET_TCP_KEEPIDLE, 30, 1},
        {t, OS_SOCKET_CTRL_SET_TCP_KEEPCNT, 3, 1},        {t, OS_SOCKET_CTRL_SET_NOSIGNAL, 1, 0}, // no such option
        {u, OS_SOCKET_CTRL_SET_TCP_NODELAY, 1, 0},        // not a TCP socket
    };
    for (auto &c : sets)
        EXPECT_EQ(os_socket_ctrl(c.s, c.code, c.value), c.result) << c.code;

    int size = 0;
    EXPECT_EQ(os_socket_ctrl(t, OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE, &size), 1);
    // Linux doubles the requested buffer size for its own bookkeeping, so the value read back is
    // compared as a minimum.
    EXPECT_GE(size, 65536);
    EXPECT_EQ(os_socket_ctrl(t, OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE, &size), 1);
    EXPECT_GE(size, 65536);
    uint8_t flag = 0;
    EXPECT_EQ(os_socket_ctrl(t, OS_SOCKET_CTRL_GET_TCP_NODELAY, &flag), 1);
    EXPECT_EQ(flag, 1);
    // A getter that fails still writes its output: 7 must turn into 0, so a caller who ignores the
    // result does not read an old value.
    flag = 7;
    EXPECT_EQ(os_socket_ctrl(u, OS_SOCKET_CTRL_GET_TCP_NODELAY, &flag), 0);
    EXPECT_EQ(flag, 0);

    // Switched on and off again, since the socket started out non-blocking and a single change
    // would not show that both directions work.
    EXPECT_EQ(os_socket_ctrl(t, OS_SOCKET_CTRL_SET_BLOCK, 1), 1);
    EXPECT_EQ(os_socket_ctrl(t, OS_SOCKET_CTRL_GET_BLOCK, &flag), 1);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(os_socket_ctrl(t, OS_SOCKET_CTRL_SET_BLOCK, 0), 1);
    EXPECT_EQ(os_socket_ctrl(t, OS_SOCKET_CTRL_GET_BLOCK, &flag), 1);
    EXPECT_EQ(flag, 0);

    log_capture capture;
    log_text cap{capture, {}};
    // What follows the code depends on the code: an int for setters, a pointer for getters, a
    // string for the group and nothing for 14. Each misuse returns 0, and the shared capture is
    // searched once they have all run.
    EXPECT_EQ(os_socket_ctrl(u, OS_SOCKET_CTRL_ADD_MEMBERSHIP, "not a group"), 0);
    EXPECT_EQ(os_socket_ctrl(t, 14), 0);
    EXPECT_EQ(os_socket_ctrl(t, OS_SOCKET_CTRL_GET_BLOCK, (uint8_t *)nullptr), 0);
    EXPECT_EQ(os_socket_ctrl(nullptr, OS_SOCKET_CTRL_SET_BLOCK, 1), 0);
    EXPECT_TRUE(cap.has("unknown socket ctrl: 14\n")) << cap.text();
    EXPECT_TRUE(cap.has("expr[pis_block]: chk_assert failed")) << cap.text();
    EXPECT_TRUE(cap.has("expr[sock]: chk_assert failed")) << cap.text();
    os_socket_exit(t);
    os_socket_exit(u);
}

TEST(OsSocket, InitTypeWords)
{
    // The word is made of two halves that must both be known. 0x102 has two known halves that do
    // not belong together, so only the system refuses it. 0x10101 has an extra bit above valid
    // halves and must be rejected, not cut down to 0x101. Zero is caught by a check of its own.
    struct {
        int type, family;
        bool made;
        const char *check; // logged check, if any
    } cases[] = {
        {0x101, 1, true, nullptr},  {0x202, 1, true, nullptr},  {0x101, 3, true, nullptr},
        {0x202, 3, true, nullptr},  {0x101, 0, true, nullptr},  // any other family is IPv4
        {0x102, 1, false, "expr[fd >= 0]: chk_assert failed"},  // mismatched halves: refused by the system
        {0x401, 1, false, "expr[t >= 0 && p >= 0]: chk_assert failed"},
        {0x104, 1, false, "expr[t >= 0 && p >= 0]: chk_assert failed"},
        {0x10101, 1, false, "expr[t >= 0 && p >= 0]: chk_assert failed"},
        {0, 1, false, "expr[type]: chk_assert failed"},
    };
    for (auto &c : cases) {
        log_capture capture;
    log_text cap{capture, {}};
        os_socket s = os_socket_init(c.type, c.family);
        EXPECT_EQ(s != nullptr, c.made) << std::hex << c.type;
        if (c.check) {
            EXPECT_TRUE(cap.has(c.check)) << std::hex << c.type << "\n" << cap.text();
        }
        // Refused rows have no descriptor to inspect.
        if (!s)
            continue;
        int fd = os_socket_fd(s);
        EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        os_socket_exit(s);
    }
}

TEST(OsSocketDeathTest, HardAssertions)
{
    struct {
        const char *name;
        // Plain function pointers, so the lambdas may not capture anything and each builds its own
        // data.
        void (*run)();
    } cases[] = {
        {"ICMP without an IP family", [] { os_socket_init(OS_SOCKET_ICMP, 0); }},
        {"load of family 0",
         [] {
             os_ipaddr a = {};
             uint8_t sa[OS_SOCKADDR_SIZE];
             os_sockaddr_load(sa, &a);
         }},
        {"save of an unknown system family",
         [] {
             struct sockaddr sa = {};
             sa.sa_family = AF_APPLETALK;
             os_ipaddr a = {};
             os_sockaddr_save(&a, &sa);
         }},
    };
    for (auto &c : cases) {
        // With the panic handler installed and no core set-up, a hard assertion leaves with 254.
        // The _exit(0) after the call makes the case fail if the assertion ever returned. The
        // brackets are escaped because the text is a regular expression matched against the
        // child's error output.
        EXPECT_EXIT(
            {
                os_panic_install();
                c.run();
                _exit(0);
            },
            testing::ExitedWithCode(254), "expr\\[0\\]: assert failed")
            << c.name;
    }
}

TEST(OsSocket, AddrinfoNumericAndLocalhost)
{
    struct {
        const char *name;
        int family;
        uint16_t port;
        const char *want; // os_ipaddr_cstr of the answer
    } cases[] = {
        {"127.0.0.1", 1, 8080, "127.0.0.1:8080"},
        {"127.0.0.1", 0, 0, "127.0.0.1:0"},   // no service asked: the port stays 0
        {"127.0.0.9", 1, 65535, "127.0.0.9:65535"},
        {"localhost", 1, 22, "127.0.0.1:22"},
    };
    for (auto &c : cases) {
        // One record carries both question and answer: family and port go in, the address comes
        // out, and the port is kept. Family 0 leaves the choice open.
        os_ipaddr a = {};
        a.family = c.family & 0x7f;
        a.port = c.port;
        ASSERT_EQ(os_addrinfo_addr(c.name, &a), 1) << c.name;
        char buf[OS_IPADDR_CSTR_MAXN];
        EXPECT_STREQ(os_ipaddr_cstr(&a, buf, sizeof(buf)), c.want) << c.name;
    }
    if (have_ipv6_loopback()) {
        os_ipaddr a = {};
        a.family = 2;
        a.port = 443;
        ASSERT_EQ(os_addrinfo_addr("::1", &a), 1);
        EXPECT_EQ(os_ipaddr_family(&a), 2);
        EXPECT_EQ(os_ipaddr_ip_is_loopback(&a), 1);
        EXPECT_EQ(os_ipaddr_port(&a), 443);
    }

    // reverse lookup of 127.0.0.1 only when /etc/hosts answers it (no query leaves the machine)
    bool in_hosts = false;
    std::ifstream hosts("/etc/hosts");
    for (std::string line; std::getline(hosts, line);)
        in_hosts |= line.rfind("127.0.0.1", 0) == 0 && line.find_first_not_of(" \t", 9) != std::string::npos;
    if (in_hosts) {
        os_ipaddr a = addr_of("127.0.0.1", 0);
        char name[256];
        EXPECT_NE(os_addrinfo_name(&a, name, sizeof(name)), nullptr);
        EXPECT_GT(strlen(name), 0u);
    }
}

TEST(OsSocket, MulticastJoinInOwnNetworkNamespace)
{
    // Only inside a network namespace of our own: lo up and a multicast route over it, nothing else.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Needs privileges that the test may not have; 77 tells the parent to skip. It runs in a
        // child so that the test process keeps its own network.
        if (unshare(CLONE_NEWNET) != 0)
            _exit(77);
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct ifreq ifr = {};
        strcpy(ifr.ifr_name, "lo");
        // The flags are read first so that IFF_UP is added to them and the others stay as they
        // are.
        if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0)
            _exit(2);
        ifr.ifr_flags |= IFF_UP;
        if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0)
            _exit(3);
        struct rtentry rt = {};
        ((struct sockaddr_in *)&rt.rt_dst)->sin_family = AF_INET;
        ((struct sockaddr_in *)&rt.rt_dst)->sin_addr.s_addr = htonl(0xe0000000);
        ((struct sockaddr_in *)&rt.rt_genmask)->sin_family = AF_INET;
        ((struct sockaddr_in *)&rt.rt_genmask)->sin_addr.s_addr = htonl(0xf0000000);
        ((struct sockaddr_in *)&rt.rt_gateway)->sin_family = AF_INET;
        rt.rt_flags = RTF_UP;
        // rt_dev is a non-const pointer, so the name needs a writable array that lives until the
        // ioctl.
        char dev[] = "lo";
        rt.rt_dev = dev;
        if (ioctl(fd, SIOCADDRT, &rt) != 0)
            _exit(4);
        close(fd);
        os_socket u = os_socket_init(OS_SOCKET_UDP, 1);
        if (os_socket_ctrl(u, OS_SOCKET_CTRL_ADD_MEMBERSHIP, "239.1.2.3") != 1)
            _exit(5);
        // the C library's reader also takes the shortened forms: 239.4.1286 is 239.4.5.6
        if (os_socket_ctrl(u, OS_SOCKET_CTRL_ADD_MEMBERSHIP, "239.4.1286") != 1)
            _exit(6);
        // Read while u is still open, because its memberships end when the socket is closed.
        std::ifstream igmp("/proc/net/igmp");
        std::string all((std::istreambuf_iterator<char>(igmp)), std::istreambuf_iterator<char>());
        if (all.find("030201EF") == std::string::npos || all.find("060504EF") == std::string::npos)
            _exit(7);
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 77)
        GTEST_SKIP() << "no network namespace of our own";
    // Any other status names the step that failed, from 2 for reading the flags of lo to 7 for a
    // group missing from the list.
    EXPECT_EQ(WEXITSTATUS(st), 0);
}
