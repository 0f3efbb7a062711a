/*
 * Runs an os_poller over real sockets and checks what its waits return, which objects reach the
 * callback and how its counters move. The fixture makes a new poller for each test and closes it
 * before the sockets. Most tests insert objects, make them ready, wait with record as the callback
 * and then read g_seen. The poller's own wake-up end counts as an object, so objn and listn start
 * at 1, not 0. The last test changes the watched set while another thread waits, with its own
 * callback and a counter reached through the poller's private pointer.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "roreri/os/os_socket.h"
#include "roreri/os/os_socket_fd.h"
#include "roreri/os/poller.h"
#include "support/log_text.h"

namespace {

// One callback call as record saw it. objn is stored at that moment because it shows whether a
// one-shot object was removed before or after its callback.
struct delivery {
    int fd;
    int events;
    void *arg;
    int objn; // the poller's object count during the callback
};

// Filled in delivery order and emptied by SetUp, not between waits, so within a test the entries
// of several waits add up.
std::vector<delivery> g_seen;

int record(os_poller *poller, os_poller_object *object, int events, void *arg)
{
    g_seen.push_back({os_socket_fd(object->handle), events, arg, poller->objn});
    return 0;
}

os_poller_object obj(os_socket s)
{
    return os_poller_object{OS_POLLER_OBJECT_SOCKET, s};
}

// The steady clock is used so that a change of the system time cannot spoil the limits below.
int64_t ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

class Poller : public testing::Test {
protected:
    void SetUp() override
    {
        g_seen.clear();
        // The fixture itself is the private pointer, which Identity compares.
        poller = os_poller_init(this);
        ASSERT_NE(poller, nullptr);
    }
    void TearDown() override
    {
        // The poller goes first, so that it no longer watches the sockets when they are closed.
        os_poller_exit(poller);
        for (os_socket s : socks)
            os_socket_exit(s);
    }
    // A socket pair whose ends the fixture closes.
    void pair(os_socket p[2])
    {
        // A failed assertion leaves this helper but not the calling test, and the sockets are then
        // not recorded for closing.
        ASSERT_EQ(os_socket_pair(OS_SOCKET_TCP, p), 1);
        socks.push_back(p[0]);
        socks.push_back(p[1]);
    }
    os_poller *poller = nullptr;
    std::vector<os_socket> socks;
};

} // namespace

TEST_F(Poller, Identity)
{
    EXPECT_EQ(os_poller_type(poller), 5);
    EXPECT_EQ(os_poller_priv(poller), this);
    EXPECT_EQ(os_poller_support(poller, 0x23), 1);
    EXPECT_EQ(os_poller_support(poller, 0x10), 0);
    EXPECT_EQ(os_poller_attach(poller), 0);
    EXPECT_EQ(poller->objn, 1); // the wake-up end

    os_socket p[2];
    pair(p);
    log_capture capture;
    log_text cap{capture, {}};
    // A process object is refused at insert, and a wait without a callback fails before it waits.
    // Both leave their failed condition in the log, which is checked below.
    os_poller_object proc = {OS_POLLER_OBJECT_PROC, p[0]};
    EXPECT_EQ(os_poller_insert(poller, &proc, OS_POLLER_READ, nullptr), 0);
    EXPECT_EQ(os_poller_wait(poller, nullptr, 0, 0), -1);
    EXPECT_TRUE(cap.has("expr[object->type != OS_POLLER_OBJECT_PROC]: chk_assert failed")) << cap.text();
    EXPECT_TRUE(cap.has("expr[poller && poller->wait && func]: chk_assert failed")) << cap.text();
}

// A spak ends the wait with 0, the same result as a time-out, so the elapsed time is what tells
// them apart. A kill ends it with -1.
TEST_F(Poller, WakeUps)
{
    struct {
        const char *name;
        void (*from_thread)(os_poller *);
        int result;
    } cases[] = {
        {"spak", os_poller_spak, 0},
        {"kill", os_poller_kill, -1},
    };
    for (auto &c : cases) {
        auto t0 = std::chrono::steady_clock::now();
        // The thread may signal before the wait has begun. That is fine, because the wake-up stays
        // pending until a wait takes it.
        std::thread t([&] { c.from_thread(poller); });
        EXPECT_EQ(os_poller_wait(poller, record, 5000, 0), c.result) << c.name;
        t.join();
        // Half of the 5000 ms time-out: a lost wake-up would take longer than this.
        EXPECT_LT(ms_since(t0), 2500) << c.name;
    }
    // bytes sent while no wait runs end the next waits, one each
    os_poller_spak(poller);
    os_poller_spak(poller);
    EXPECT_EQ(os_poller_wait(poller, record, 5000, 0), 0);
    EXPECT_EQ(os_poller_wait(poller, record, 5000, 0), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(os_poller_wait(poller, record, 60, 0), 0); // nothing left: the time-out
    // The limit is a little under the 60 ms asked for, to allow for timer rounding.
    EXPECT_GE(ms_since(t0), 50);
    EXPECT_TRUE(g_seen.empty());
}

// A time-out of 0 does not mean a quick look at what is ready: the socket is already writable, yet
// the wait returns 0 without calling back. The same object is delivered once a positive time-out
// is given.
TEST_F(Poller, TimeoutZeroReturnsAtOnce)
{
    os_socket p[2];
    pair(p);
    os_poller_object o = obj(p[0]);
    ASSERT_EQ(os_poller_insert(poller, &o, OS_POLLER_WRITE, nullptr), 1); // ready at once
    EXPECT_EQ(os_poller_wait(poller, record, 0, 0), 0);
    EXPECT_TRUE(g_seen.empty());
    EXPECT_EQ(os_poller_wait(poller, record, 1000, 0), 1);
}

TEST_F(Poller, OneShotIsDeliveredOnceAndGoneDuringItsCallback)
{
    os_socket p[2];
    pair(p);
    os_poller_object o = obj(p[1]);
    int tag = 0;
    ASSERT_EQ(os_poller_insert(poller, &o, OS_POLLER_READ | OS_POLLER_ONESHOT, &tag), 1);
    // The wake-up end plus this object.
    EXPECT_EQ(poller->objn, 2);
    ASSERT_EQ(os_socket_send(p[0], "x", 1), 1);
    EXPECT_EQ(os_poller_wait(poller, record, 2000, 0), 1);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].fd, os_socket_fd(p[1]));
    EXPECT_EQ(g_seen[0].events, OS_POLLER_READ); // the one-shot bit is not passed on
    EXPECT_EQ(g_seen[0].arg, &tag);
    EXPECT_EQ(g_seen[0].objn, 1); // already removed
    // still readable, but no longer watched
    EXPECT_EQ(os_poller_wait(poller, record, 50, 0), 0);
    EXPECT_EQ(g_seen.size(), 1u);
    // inserting it again re-arms it
    ASSERT_EQ(os_poller_insert(poller, &o, OS_POLLER_READ | OS_POLLER_ONESHOT, &tag), 1);
    EXPECT_EQ(os_poller_wait(poller, record, 2000, 0), 1);
    EXPECT_EQ(g_seen.size(), 2u);
}

TEST_F(Poller, ReadyObjectsInAscendingDescriptorOrder)
{
    os_socket a[2], b[2];
    pair(a);
    pair(b);
    // insert the higher descriptor first
    os_socket lo = a[1], hi = b[1];
    // Nothing promises that the later pair has the higher numbers, so the order is settled here.
    // Inserting hi first then shows that delivery follows the descriptor and not the order of
    // insertion.
    if (os_socket_fd(lo) > os_socket_fd(hi))
        std::swap(lo, hi);
    int arg_lo = 1, arg_hi = 2;
    os_poller_object ohi = obj(hi), olo = obj(lo);
    ASSERT_EQ(os_poller_insert(poller, &ohi, OS_POLLER_READ, &arg_hi), 1);
    ASSERT_EQ(os_poller_insert(poller, &olo, OS_POLLER_READ, &arg_lo), 1);
    EXPECT_EQ(poller->max_fd, os_socket_fd(hi));
    ASSERT_EQ(os_socket_send(a[0], "1", 1), 1);
    ASSERT_EQ(os_socket_send(b[0], "2", 1), 1);
    EXPECT_EQ(os_poller_wait(poller, record, 2000, 0), 2);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].fd, os_socket_fd(lo));
    EXPECT_EQ(g_seen[0].arg, &arg_lo);
    EXPECT_EQ(g_seen[1].fd, os_socket_fd(hi));
    EXPECT_EQ(g_seen[1].arg, &arg_hi);
    // level-triggered: unread data is reported again
    EXPECT_EQ(os_poller_wait(poller, record, 2000, 0), 2);
}

TEST_F(Poller, ModifyAndRemove)
{
    os_socket p[2];
    pair(p);
    os_poller_object o = obj(p[0]);
    int first = 1, second = 2;
    ASSERT_EQ(os_poller_insert(poller, &o, OS_POLLER_READ, &first), 1);
    EXPECT_EQ(os_poller_wait(poller, record, 50, 0), 0); // nothing to read
    // Modify replaces both the events and the argument. The socket has nothing to read but can be
    // written, so the new interest is ready at once.
    ASSERT_EQ(os_poller_modify(poller, &o, OS_POLLER_WRITE, &second), 1);
    EXPECT_EQ(poller->objn, 2); // modify does not count
    EXPECT_EQ(os_poller_wait(poller, record, 2000, 0), 1);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].events, OS_POLLER_WRITE);
    EXPECT_EQ(g_seen[0].arg, &second);

    // the same descriptor twice: two objects in one entry
    ASSERT_EQ(os_poller_insert(poller, &o, OS_POLLER_WRITE, &first), 1);
    EXPECT_EQ(poller->objn, 3);
    EXPECT_EQ(poller->listn, 2);
    // The whole entry leaves the list, with both objects in it, while objn goes down by just one,
    // from 3 to 2. listn therefore tells what is still watched, and the wait below finds nothing.
    ASSERT_EQ(os_poller_remove(poller, &o), 1);
    EXPECT_EQ(poller->objn, 2);
    EXPECT_EQ(poller->listn, 1);
    EXPECT_EQ(os_poller_wait(poller, record, 50, 0), 0);
    // removing a descriptor that is not listed still counts down
    ASSERT_EQ(os_poller_remove(poller, &o), 1);
    EXPECT_EQ(poller->objn, 1);
}

TEST_F(Poller, RefusedConnectComesWithErrorBit)
{
    os_socket l = os_socket_init(OS_SOCKET_TCP, 1);
    os_ipaddr addr = {};
    os_ipaddr_set(&addr, "127.0.0.1", 0, 1);
    ASSERT_EQ(os_socket_bind(l, &addr), 1);
    // Reads back the address with the port that the system chose at bind, so the connect below has
    // a real target.
    ASSERT_EQ(os_socket_local(l, &addr), 1);
    os_socket_exit(l); // nobody listens on that port now

    os_socket s = os_socket_init(OS_SOCKET_TCP, 1);
    socks.push_back(s);
    int r = os_socket_connect(s, &addr);
    // A result of 0 means the connect is still under way, which is the case the poller has to
    // report.
    if (r != 0)
        GTEST_SKIP() << "the refusal came back from connect itself";
    os_poller_object o = obj(s);
    ASSERT_EQ(os_poller_insert(poller, &o, OS_POLLER_WRITE, nullptr), 1);
    EXPECT_EQ(os_poller_wait(poller, record, 2000, 0), 1);
    ASSERT_EQ(g_seen.size(), 1u);
    // Tested as a mask, since other event bits may be set along with the error.
    EXPECT_NE(g_seen[0].events & OS_POLLER_ERROR, 0);
}

TEST_F(Poller, ObjectLimit)
{
    os_socket p[2];
    pair(p);
    os_poller_object o = obj(p[0]);
    // the wake-up end is the first object: 1023 more fit
    for (int i = 0; i < 1023; i++)
        ASSERT_EQ(os_poller_insert(poller, &o, OS_POLLER_READ, nullptr), 1) << i;
    // Together with the wake-up end the loop has filled all 1024 places. One more insert returns 0
    // and leaves the count alone. The list still has two entries, because all 1023 objects share
    // one descriptor.
    EXPECT_EQ(os_poller_insert(poller, &o, OS_POLLER_READ, nullptr), 0);
    EXPECT_EQ(poller->objn, 1024);
    EXPECT_EQ(poller->listn, 2);
}

TEST_F(Poller, MoreThan512ReadyInOnePass)
{
    // 600 writable objects: 512 in the first pass, the rest in the next
    std::vector<os_socket> ends;
    for (int i = 0; i < 300; i++) {
        os_socket p[2];
        pair(p);
        ends.push_back(p[0]);
        ends.push_back(p[1]);
    }
    for (os_socket s : ends) {
        os_poller_object o = obj(s);
        // One-shot removes the first 512 as they are delivered. Without it they would stay
        // writable and be reported again, and the second wait could not return the remaining 88.
        ASSERT_EQ(os_poller_insert(poller, &o, OS_POLLER_WRITE | OS_POLLER_ONESHOT, nullptr), 1);
    }
    log_capture capture;
    log_text cap{capture, {}};
    EXPECT_EQ(os_poller_wait(poller, record, 2000, 0), 512);
    EXPECT_TRUE(cap.has("expr[eventn < pl_arrayn(poller_events)]: chk_assert failed")) << cap.text();
    EXPECT_EQ(os_poller_wait(poller, record, 2000, 0), 88);
    ASSERT_EQ(g_seen.size(), 600u);
    for (size_t i = 1; i < g_seen.size(); i++) {
        // Order holds within a pass. Index 512 is the first delivery of the second pass, so it is
        // not compared with the last one of the first.
        if (i != 512) {
            ASSERT_LT(g_seen[i - 1].fd, g_seen[i].fd) << i;
        }
    }
}

TEST_F(Poller, NegativeDescriptorFailsTheWait)
{
    os_poller_object none = {OS_POLLER_OBJECT_SOCKET, nullptr}; // descriptor -1
    // The insert accepts a null handle; the failure shows up later, in the wait.
    ASSERT_EQ(os_poller_insert(poller, &none, OS_POLLER_READ, nullptr), 1);
    // With a wake-up pending, a wait that ignored the bad descriptor would return 0, so the -1
    // below can be told apart from it.
    os_poller_spak(poller);
    log_capture capture;
    log_text cap{capture, {}};
    EXPECT_EQ(os_poller_wait(poller, record, 2000, 0), -1);
    EXPECT_TRUE(cap.has("expr[ptr]: chk_assert failed")) << cap.text();
}

TEST_F(Poller, DamagedWakePairIsRebuilt)
{
    // the writing end goes away: the wake end reads 0 bytes
    os_socket_exit(poller->pair[0]);
    // Clearing the pointer keeps the closed socket from being used again and lets the check below
    // show that a new one was made.
    poller->pair[0] = nullptr;
    log_capture capture;
    log_text cap{capture, {}};
    EXPECT_EQ(os_poller_wait(poller, record, 2000, 0), 0);
    EXPECT_TRUE(cap.has("recv ret=0 error: ")) << cap.text();
    EXPECT_NE(poller->pair[0], nullptr);
    // The new wake-up end takes the place of the old one instead of being counted as a second
    // object. The kill that follows proves that the new pair carries signals.
    EXPECT_EQ(poller->objn, 1);
    os_poller_kill(poller);
    EXPECT_EQ(os_poller_wait(poller, record, 2000, 0), -1);
}

TEST_F(Poller, InterestChangesFromAnotherThread)
{
    std::atomic<bool> stop{false};
    std::atomic<int> delivered{0}, failed{0};
    std::thread waiter([&] {
        auto t0 = std::chrono::steady_clock::now();
        // The limits on rounds and time let the thread end by itself if the final kill should get
        // lost.
        for (int i = 0; i < 10000 && !stop.load() && ms_since(t0) < 20000; i++) {
            int r = os_poller_wait(
                poller, [](os_poller *pl, os_poller_object *, int, void *) {
                    ++*(std::atomic<int> *)os_poller_priv(pl);
                    return 0;
                },
                100, 0);
            // A socket can be closed while the waiter still has its descriptor in hand, so EBADF
            // is expected here and not counted.
            if (r < 0 && errno != EBADF)
                failed++;
        }
    });
    // This must come before the first insert: the callback casts the private pointer to the
    // counter, and with no object inserted it has not been called.
    poller->priv = &delivered;
    for (int i = 0; i < 200; i++) {
        os_socket p[2];
        ASSERT_EQ(os_socket_pair(OS_SOCKET_TCP, p), 1);
        os_socket_send(p[0], "r", 1);
        os_poller_object o = obj(p[1]);
        os_poller_insert(poller, &o, OS_POLLER_READ | (i % 2 ? OS_POLLER_ONESHOT : 0), nullptr);
        os_poller_spak(poller);
        if (i % 3 == 0)
            std::this_thread::yield();
        // On odd rounds the one-shot object may already have been delivered and removed, so the
        // results of modify and remove depend on timing and are not checked.
        os_poller_modify(poller, &o, OS_POLLER_READ | OS_POLLER_WRITE, nullptr);
        os_poller_remove(poller, &o);
        // Closing comes after the removal, because the system may give the same number to a socket
        // of the next round.
        os_socket_exit(p[0]);
        os_socket_exit(p[1]);
    }
    // The flag is set before the kill, so that the waiter sees it when the kill wakes it.
    stop = true;
    os_poller_kill(poller);
    waiter.join();
    // Restored after the join, when no callback can take the fixture for a counter any more.
    poller->priv = this;
    EXPECT_EQ(failed.load(), 0);
    // only the wake-up end is left (objn is not checked: removing a one-shot object that was already
    // delivered counts it down a second time)
    EXPECT_EQ(poller->listn, 1);
}
