// Channels: the timed connect, the memory loopback, the scheme table, the
// read loop's time-out, end of stream, cancel and abort, the latency probe
// and the hard assertions.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "libnet/net_abort.h"
#include "libnet/libnet.h"
#include "roreri/os/os_socket_fd.h"
#include "net_test_util.h"
#include "support/hard_stop.h"
#include "support/net_peer.h"

namespace {

// A loopback listener; port 0 picks one.
struct listener {
    // Binds, listens and reads the real port back, so port 0 ends up as the number the kernel
    // chose. On failure fd is -1 and the port member stays 0; callers test fd before they use the
    // object.
    explicit listener(int backlog, int port = 0)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd, backlog) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        socklen_t l = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
        // The parameter hides the member of the same name, so this-> is needed to store the
        // result.
        this->port = ntohs(a.sin_port);
    }
    ~listener()
    {
        for (int c : fillers)
            close(c);
        if (fd >= 0)
            close(fd);
    }
    // Fills the backlog until a non-blocking connect stays in progress.
    bool fill_backlog()
    {
        // Nothing accepts these connections, so they pile up until the kernel stops completing new
        // ones. The loop gives up after 64 tries, and the caller then skips its test.
        for (int i = 0; i < 64; i++) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(uint16_t(port));
            int r = connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a));
            // Kept whatever connect returned: the socket has to stay open to hold its place, and
            // the destructor closes it.
            fillers.push_back(c);
            if (r != 0 && errno == EINPROGRESS) {
                // a SYN answered late still completes: give it a moment
                usleep(50000);
                pollfd p{c, POLLOUT, 0};
                // Not writable after the wait means the connect is still hanging and the queue is
                // full. If it did complete, it took one more place and the loop tries again.
                if (poll(&p, 1, 0) == 0)
                    return true;
            }
        }
        return false;
    }
    int fd = -1;
    int port = 0;
    std::vector<int> fillers;
};

// The port is copied into the return value before the destructor of l closes the socket.
int free_port()
{
    listener l(1);
    return l.port;  // closed again: nothing listens there
}

} // namespace

TEST(net_connect, refused_port_fails_at_once)
{
    int port = free_port();
    net_conn_args args{};
    args.connect_timeout_ms = 1000;
    pl_err err{};
    auto t0 = std::chrono::steady_clock::now();
    os_socket s = sock_tcp_connect("127.0.0.1", port, &args, &err);
    EXPECT_EQ(nullptr, s);
    EXPECT_EQ(-461, err.code);
    EXPECT_STREQ("connection refused", errp_str(&err));
    // The limit lies below the 1000 ms connect time-out, so a pass shows that the refusal itself
    // ended the call.
    EXPECT_LT(ms_since(t0), 900u);
}

TEST(net_connect, hanging_connect_times_out_or_stops)
{
    // This listener serves both halves of the test; its filler sockets keep the second connect
    // hanging too.
    listener l(0);
    ASSERT_GE(l.fd, 0);
    if (!l.fill_backlog())
        GTEST_SKIP() << "the loopback backlog never held a connect in progress";
    net_conn_args args{};
    args.connect_timeout_ms = 1000;
    pl_err err{};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, sock_tcp_connect("127.0.0.1", l.port, &args, &err));
    EXPECT_EQ(-40, err.code);
    EXPECT_STREQ("connection timeout", errp_str(&err));
    // The bound is a little under the configured 1000 ms, which leaves room for timer rounding
    // while still showing that the call waited.
    EXPECT_GE(ms_since(t0), 900u);

    net_abort ab{};
    args.abort = &ab;
    // Far longer than the 600 ms allowed below, so only the stop flag, set after 300 ms, can end
    // the connect in time.
    args.connect_timeout_ms = 5000;
    std::thread stopper([&] {
        usleep(300000);
        // Atomic because the connecting thread reads the flag while this thread writes it.
        __atomic_store_n(&ab.stop, 1, __ATOMIC_SEQ_CST);
    });
    err = pl_err{};
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, sock_tcp_connect("127.0.0.1", l.port, &args, &err));
    // Measured before the join, so waiting for the helper thread does not count.
    uint64_t took = ms_since(t0);
    stopper.join();
    EXPECT_EQ(-14, err.code);
    EXPECT_STREQ("connection aborted", errp_str(&err));
    EXPECT_LT(took, 600u);
}

TEST(net_channel, memory_loopback_drops_unread_rest)
{
    net_ctx n{};
    pl_err err{};
    ASSERT_EQ(0, net_open3(&n, "net://mem", nullptr, &err));
    EXPECT_EQ(NET_MEM_TYPE, n.type);
    EXPECT_EQ(6, net_write(&n, "first!", 6));
    char buf[16] = {};
    EXPECT_EQ(3, net_read(&n, buf, 3));
    EXPECT_EQ(0, memcmp(buf, "fir", 3));
    // "st!" is still unread here. The new write discards it, so the next read gives "second" and
    // not "st!sec".
    EXPECT_EQ(6, net_write(&n, "second", 6));
    // Clearing the buffer also supplies the terminating NUL that the string comparison needs after
    // six bytes.
    memset(buf, 0, sizeof(buf));
    EXPECT_EQ(6, net_read(&n, buf, sizeof(buf)));
    EXPECT_STREQ("second", buf);
    // An empty loopback reads as 0 bytes, not as an error.
    EXPECT_EQ(0, net_read(&n, buf, sizeof(buf)));
    EXPECT_EQ(0, net_close(&n));
}

TEST(net_channel, pending_bytes)
{
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    net_ctx n{};
    n.type = NET_TCP_TYPE;
    // The channel is built by hand around one end of a socket pair, so no listener is needed.
    // sv[0] now belongs to n, and the test itself closes only sv[1].
    n.handle = os_socket_from_fd(sv[0]);
    n.timeout_ms = 1000;
    EXPECT_EQ(0, net_pending(&n));
    ASSERT_EQ(2, write(sv[1], "xy", 2));
    // Two bytes are waiting but the answer is 1: the result says whether there is data, not how
    // much.
    EXPECT_EQ(1, net_pending(&n));
    EXPECT_EQ(1, net_pending(&n));  // a look takes nothing
    char buf[4];
    EXPECT_EQ(2, net_read(&n, buf, 2));
    EXPECT_EQ(0, net_pending(&n));
    close(sv[1]);  // a closed peer is no waiting byte
    EXPECT_EQ(0, net_pending(&n));
    net_close(&n);
    // Asking a closed channel is allowed and gives 0.
    EXPECT_EQ(0, net_pending(&n));
    // the memory loopback holds its script from the start
    pl_err err{};
    ASSERT_EQ(0, net_open3(&n, "net://mem", nullptr, &err));
    EXPECT_EQ(4, net_write(&n, "data", 4));
    EXPECT_EQ(0, net_pending(&n));
    net_close(&n);
}

TEST(net_channel, scheme_table)
{
    // Code -37 is for a scheme that is not accepted, and the match is case-sensitive, so "TCP"
    // fails. Code -2 is for an accepted scheme whose URL has no port.
    struct row {
        const char *url;
        verr code;
        const char *text;
    } rows[] = {
        {"TCP://127.0.0.1:1", -37, "unkouwn protocol"},
        {"ftp://127.0.0.1:1", -37, "unkouwn protocol"},
        {"net://other", -37, "unkouwn protocol"},
        {"/local/path", -37, "unkouwn protocol"},
        {"tcp://127.0.0.1", -2, "needs to specify the port"},
        {"zvp://127.0.0.1", -2, "needs to specify the port"},
    };
    for (const row &r : rows) {
        net_ctx n{};
        pl_err err{};
        EXPECT_EQ(-1, open_url(&n, r.url, &err)) << r.url;
        EXPECT_EQ(r.code, err.code) << r.url;
        EXPECT_STREQ(r.text, errp_str(&err)) << r.url;
    }
}

TEST(net_channel, read_timeout_from_url)
{
    int port = free_port();
    struct row {
        const char *query;
        int want;
    } rows[] = {{"read_timeout=0", 15000}, {"read_timeout=601", 15000}, {"read_timeout=3", 3000}, {"", 15000}};
    // 3 s is taken as 3000 ms; 0, 601 and a missing value all give the default of 15000 ms. The
    // open fails because nothing listens on the port, yet timeout_ms is already set by then.
    for (const row &r : rows) {
        // A fresh record per row, since a time-out left from the row before would be kept.
        net_ctx n{};
        pl_err err{};
        std::string u = "tcp://127.0.0.1:" + std::to_string(port) + "?connect_timeout=1&" + r.query;
        EXPECT_EQ(-1, net_open3(&n, u.c_str(), nullptr, &err));
        EXPECT_EQ(r.want, n.timeout_ms) << r.query;
    }
    net_ctx n{};
    // A time-out the caller set beforehand wins over the URL: 1234 stays although the query asks
    // for 3 s.
    n.timeout_ms = 1234;
    pl_err err{};
    std::string u = "tcp://127.0.0.1:" + std::to_string(port) + "?read_timeout=3";
    net_open3(&n, u.c_str(), nullptr, &err);
    EXPECT_EQ(1234, n.timeout_ms);
}

TEST(net_channel, http_without_port_uses_80)
{
    listener l(4, 80);
    if (l.fd < 0)
        GTEST_SKIP() << "no loopback listener on port 80 (needs privileges)";
    net_ctx n{};
    pl_err err{};
    // The URL names no port, so the open can succeed only by reaching the listener on 80.
    ASSERT_EQ(0, open_url(&n, "http://127.0.0.1/x", &err)) << errp_str(&err);
    net_close(&n);
}

TEST(net_channel, read_loop_timeout_and_fresh_budget)
{
    net_peer peer("tcp-echo", "127.0.0.1");
    ASSERT_GT(peer.port(), 0);
    net_ctx n{};
    pl_err err{};
    ASSERT_EQ(0, open_url(&n, "tcp://127.0.0.1:" + std::to_string(peer.port()), &err)) << errp_str(&err);
    EXPECT_EQ(1000, n.timeout_ms);
    ASSERT_EQ(4, net_write(&n, "half", 4));
    char buf[8];
    // Eight bytes are asked for and four exist. The read waits out its 1000 ms, then returns the
    // four with -40 in n.err, so a short count has to be checked together with the error.
    EXPECT_EQ(4, net_read(&n, buf, 8));
    EXPECT_EQ(-40, n.err.code);
    // The time-out leaves the connection usable, and the next read starts with a full time
    // allowance.
    ASSERT_EQ(4, net_write(&n, "more", 4));
    EXPECT_EQ(4, net_read(&n, buf, 4));
    EXPECT_EQ(0, memcmp(buf, "more", 4));
    net_close(&n);
}

TEST(net_channel, read_after_peer_close)
{
    net_peer peer("tcp-close", "127.0.0.1");
    ASSERT_GT(peer.port(), 0);
    net_ctx n{};
    pl_err err{};
    ASSERT_EQ(0, open_url(&n, "tcp://127.0.0.1:" + std::to_string(peer.port()), &err)) << errp_str(&err);
    char buf[16];
    // The peer sends three bytes and closes. The read returns them and notes the end in
    // peer_closed; while that is set, further reads and writes fail with -1.
    EXPECT_EQ(3, net_read(&n, buf, sizeof(buf)));
    EXPECT_EQ(1, n.peer_closed.load());
    EXPECT_EQ(-1, net_read(&n, buf, sizeof(buf)));
    EXPECT_EQ(-452, n.err.code);
    EXPECT_EQ(-1, net_write(&n, "x", 1));
    // Resets the channel's flags but not the socket, so the next read meets the end of stream
    // again and returns 0.
    net_clear(&n);
    EXPECT_EQ(0, n.peer_closed.load());
    EXPECT_EQ(0, net_read(&n, buf, sizeof(buf)));  // the end again, noticed anew
    EXPECT_EQ(1, n.peer_closed.load());
    net_close(&n);
}

namespace {
// Counts calls across the whole file, so a test must set it to 0 before it installs the callback.
std::atomic<int> g_check_calls;
// Returns 0 until the number of calls reaches the limit arg points to, then 1 from there on. With
// a limit of 3 the first two calls let the read go on.
int abort_after_calls(void *arg, int32_t)
{
    return ++g_check_calls >= *static_cast<int *>(arg) ? 1 : 0;
}
} // namespace

TEST(net_channel, cancel_and_abort_end_a_blocked_read)
{
    net_peer peer("tcp-echo", "127.0.0.1");
    ASSERT_GT(peer.port(), 0);
    net_ctx n{};
    pl_err err{};
    ASSERT_EQ(0, open_url(&n, "tcp://127.0.0.1:" + std::to_string(peer.port()), &err)) << errp_str(&err);
    // Raised from 1000 ms so that an end within 800 ms cannot be the time-out. Nothing has been
    // sent yet, so the echo peer has nothing to return and the read blocks.
    n.timeout_ms = 3000;
    char buf[4];
    std::thread t([&] {
        usleep(100000);
        n.cancel.store(1);
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, net_read(&n, buf, 4));
    uint64_t took = ms_since(t0);
    t.join();
    EXPECT_EQ(-70, n.err.code);
    EXPECT_LT(took, 800u);
    // the write loop sees cancel too
    EXPECT_EQ(4, net_write(&n, "abcd", 4));
    // The cancel flag stays set until it is cleared; the reads below could not run otherwise.
    net_clear(&n);

    // an abort record's check callback (third call says stop)
    int limit = 3;
    g_check_calls = 0;
    net_abort ab{};
    ab.check = abort_after_calls;
    ab.arg = &limit;
    n.abort = &ab;
    t0 = std::chrono::steady_clock::now();
    // Takes the "abcd" written above, so the following read finds nothing and waits until the
    // callback stops it.
    EXPECT_EQ(4, net_read(&n, buf, 4));  // the echo is there at once
    EXPECT_EQ(-1, net_read(&n, buf, 4));
    EXPECT_EQ(-70, n.err.code);
    EXPECT_LT(ms_since(t0), 1500u);
    // ab is a local variable, so the channel lets go of it before it is closed.
    n.abort = nullptr;
    net_close(&n);
}

namespace {
// A scripted ping: each call of ping_fn uses up the next entry without a bounds check, so ms needs
// an entry for every call the probe makes.
struct fake_ping {
    std::vector<int> ms;  // -1: fail
    size_t i = 0;
};
int ping_fn(void *arg)
{
    auto *p = static_cast<fake_ping *>(arg);
    int v = p->ms[p->i++];
    if (v < 0)
        return -1;
    if (v > 0)
        usleep(useconds_t(v) * 1000);
    return 0;
}
} // namespace

TEST(net_channel, rtt_probe)
{
    // the pings really sleep, so a loaded machine can measure more than
    // they took: the chunk follows the measured mean, which is never less
    // than the pings' time (the buckets themselves are checked below)
    const std::vector<int> rows[] = {{0, 0, 0}, {20, 20, 20}, {150, 150, 150}};
    for (const std::vector<int> &r : rows) {
        fake_ping p{r};
        double mean = -1;
        const int bs = net_measure_rtt_bs(ping_fn, &p, &mean);
        // The pings of a row all take the same time, so the first one serves as the lower bound
        // for the mean.
        EXPECT_GE(mean, double(r[0]));
        EXPECT_EQ(bs, net_rtt_to_bs(mean)) << r[0];
    }
    fake_ping bad{{0, -1, 0}};
    // The value -7 is a marker: one failed ping fails the whole probe and leaves the caller's mean
    // untouched.
    double mean = -7;
    EXPECT_EQ(-1, net_measure_rtt_bs(ping_fn, &bad, &mean));
    EXPECT_EQ(-7, mean);
    // Three ranges: below 2 ms gives 2 MiB, from 2 up to and including 100 ms gives 64 KiB, and
    // above that 16 KiB. The pairs test both sides of each limit.
    EXPECT_EQ(0x200000, net_rtt_to_bs(1.99));
    EXPECT_EQ(0x10000, net_rtt_to_bs(2.0));
    EXPECT_EQ(0x10000, net_rtt_to_bs(100.0));
    EXPECT_EQ(0x4000, net_rtt_to_bs(100.01));
}

TEST(net_channel, other_types_and_env)
{
    net_ctx n{};
    // A type no channel has: read, write and close all fail with -1. Writing zero bytes still
    // gives 0, so an empty write succeeds whatever the type.
    n.type = 9;
    char c;
    EXPECT_EQ(-1, net_read(&n, &c, 1));
    EXPECT_EQ(0, net_write(&n, &c, 0));
    EXPECT_EQ(-1, net_write(&n, &c, 1));
    EXPECT_EQ(-1, net_close(&n));
    // both halves of the end are safe to run twice
    EXPECT_EQ(0, net_env_exit());
    EXPECT_EQ(0, net_env_exit());
    EXPECT_EQ(0, sock_env_exit());
}

TEST(net_channel_death, hard_assertions)
{
    EXPECT_HARD_STOP(
        {
            net_ctx n{};
            net_open3(&n, "net://mem", nullptr, nullptr);
        },
        "errp!=NULL");
    // Holds only while no SSL read procedure is registered in this program; the write case below
    // depends on the same.
    EXPECT_HARD_STOP(
        {
            net_ctx n{};
            char b;
            net_ssl_read_proc(&n, &b, 1);
        },
        "g_ssl_read_proc!=NULL");
    EXPECT_HARD_STOP(
        {
            net_ctx n{};
            net_ssl_write_proc(&n, "x", 1);
        },
        "g_ssl_write_proc!=NULL");
    // Calls the pipe reader directly with a TCP channel, past the dispatch by type, to reach the
    // reader's own check.
    EXPECT_HARD_STOP(
        {
            net_ctx n{};
            n.type = NET_TCP_TYPE;
            char b;
            npipe_read(&n, &b, 1);
        },
        "nc->type == NET_PIPE_CLI_TYPE");
}
