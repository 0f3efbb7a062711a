// The socket event loop: a process-wide poller served by the thread "listen".
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "libnet/libnet.h"
#include "libnet/net_log.h"
#include "roreri/env/os_malloc.h"
#include "roreri/env/pl_proc.h"
#include "roreri/memory/lbuf.h"
#include "roreri/os/os_thread.h"
#include "roreri/os/pl_assert.h"
#include "roreri/os/poller.h"

namespace {

// Runs one process-wide event loop on the "listen" thread, which waits on a poller and hands each
// ready socket to the callback or workers named in its context. sock_env_init must come first;
// until then sock_add_event returns null and sock_event_set_conf returns -1. Other threads ask for
// a removal by setting a flag, and the loop thread carries it out in sock_event_check, where it
// also drops sockets that were quiet too long. sock_env_exit unpublishes the environment, stops
// the thread and then frees what it used.
constexpr int k_poll_wait_ms = 1000;
constexpr int k_stop_wait_ms = 1000;
constexpr int k_flag_extra = 0x10;  // added to the interest when the poller supports it

struct sock_event_env {
    os_poller *poller;
    lbuf *events;
    os_thread *thread;
    // Goes from 0 to 1 once and is never reset; the loop thread tests it after each wait.
    std::atomic<int> stop;
    int wait_ms;
    // For this and the idle timeout, 0 turns the check off, which is the state until
    // sock_event_set_conf is called.
    std::atomic<int> first_recv_timeout_ms;
    std::atomic<int> idle_timeout_ms;
    std::atomic<void (*)(void *)> loop_cb;
    std::atomic<void *> loop_arg;
};

std::atomic<sock_event_env *> g_env{nullptr};
// Kept beside g_env for callers that need nothing but the poller.
std::atomic<os_poller *> g_poller{nullptr};

os_poller_object object_of(os_socket sock)
{
    os_poller_object o{};
    o.type = OS_POLLER_OBJECT_SOCKET;
    o.handle = sock;
    return o;
}

// The poller holds ectx as its callback context, so the entry leaves the poller before its memory
// is released.
void sock_del_event(sock_event_env *env, sock_ectx *ectx)
{
    PL_ASSERT_EXPR_TAG(NET_LOG_TAG, ectx->type == SOCKET_TYPE_EVENT);
    os_poller_object o = object_of(ectx->sock);
    os_poller_remove(env->poller, &o);
    lbuf_free_item(env->events, ectx);
}

// Runs on the loop thread after a wait, so a timeout is noticed in the first round after it
// expires, not at the exact moment. With idle = 5000 and the last event at 10000, the entry goes
// in the first round at 15000 or later.
void sock_event_check(sock_event_env *env)
{
    uint64_t now = os_mono_ms();
    int first = env->first_recv_timeout_ms.load();
    int idle = env->idle_timeout_ms.load();
    lbuf_lock(env->events);
    lbuf_iter it;
    lbuf_iter_init(env->events, &it);
    while (void *item = lbuf_iter_next(&it)) {
        auto *e = static_cast<sock_ectx *>(item);
        // Another thread may add an entry after now was read, which gives it a later last_ms. The
        // unsigned difference would then wrap to a huge value and kill a fresh entry, so it counts
        // as 0.
        uint64_t quiet = now >= e->last_ms ? now - e->last_ms : 0;
        if (e->del_req.load()) {
            NET_VERB("ectx=%p req_del\n", (void *)e);
            sock_del_event(env, e);
        } else if (e->first_recv) {
            // Until its first event an entry is measured against this limit alone, counted from
            // sock_add_event; the idle limit does not apply yet.
            if (first != 0 && quiet >= (uint64_t)first) {
                NET_VERB("ectx=%p first_recv_timeout=%d kill\n", (void *)e, first);
                sock_del_event(env, e);
            }
        } else if (idle != 0 && quiet >= (uint64_t)idle) {
            NET_VERB("ectx=%p, idle_timeout=%d kill\n", (void *)e, idle);
            sock_del_event(env, e);
        }
    }
    lbuf_unlock(env->events);
}

// The system's name of the calling thread (at most 15 characters show).
void name_this_thread(const char *name)
{
    char comm[16] = "";
    // pthread_setname_np refuses a name that is too long instead of shortening it.
    const size_t n = strnlen(name, sizeof(comm) - 1);  // the rest is cut on purpose
    memcpy(comm, name, n);
    comm[n] = '\0';
    pthread_setname_np(pthread_self(), comm);
}

// Start data for one worker, passed on the heap because start_workers may have moved on before the
// thread reads it. The thread deletes it, or start_workers does when no thread could be started.
struct worker_start {
    sock_work_proc proc;
    os_socket sock;
    char name[160];
};

int worker_main(void *arg)
{
    auto *w = static_cast<worker_start *>(arg);
    name_this_thread(w->name);
    sock_work_proc proc = w->proc;
    os_socket sock = w->sock;
    // The fields in use are already copied, so the block need not live as long as proc runs.
    delete w;
    // The socket travels as the pointer value itself, not as an address to read from.
    return proc((void *)sock);
}

// Starts one thread for each accepted connection.
void start_workers(sock_listen_ctx *l, os_socket lsock)
{
    PL_ASSERT_EXPR_TAG(NET_LOG_TAG, l->work_proc != NULL);
    char name[160];
    // At most 127 characters of the listener's name plus "_work" make 132, which fits in 160.
    snprintf(name, sizeof(name), "%.127s_work", l->name);
    // Takes connections until accept returns none. This runs on the loop thread, so an accept that
    // blocks would hold up every other socket.
    while (os_socket s = os_socket_accept(lsock, nullptr)) {
        auto *w = new worker_start{l->work_proc, s, {}};
        memcpy(w->name, name, sizeof(name));
        os_thread *t = os_thread_init(name, worker_main, w, 0);
        if (!t) {
            NET_LOG(LOG2_DBG | LOG_F_ERRNO, "os_thread_init error: ");
            delete w;
            // No worker took over the connection, so it is closed here.
            sock_close(s);
            return;
        }
        os_thread_exit(t);  // detached
    }
}

int sock_events_callback(os_poller *poller, os_poller_object *obj, int events, void *ctx)
{
    (void)poller;
    PL_ASSERT_EXPR_TAG(NET_LOG_TAG, ctx != NULL);
    os_socket sock = obj->handle;
    // Reads the type before knowing which struct ctx is, so the type must stay the first field, an
    // int, in all three context structs.
    switch (*static_cast<int *>(ctx)) {
    case SOCKET_TYPE_EVENT: {
        auto *e = static_cast<sock_ectx *>(ctx);
        e->first_recv = 0;
        // Stamped before the callback, so time spent inside it counts as quiet time.
        e->last_ms = os_mono_ms();
        // A negative answer only marks the entry; sock_event_check frees it after the wait has
        // returned, so e is not released while it is being dispatched.
        if (e->cb(sock, events, e->arg) < 0) sock_del_event_proc(e);
        break;
    }
    case SOCKET_TYPE_CALLBACK: {
        auto *c = static_cast<sock_cb_ctx *>(ctx);
        c->cb(sock, nullptr, c->arg);
        break;
    }
    case SOCKET_TYPE_LISTEN: {
        auto *l = static_cast<sock_listen_ctx *>(ctx);
        if (!l->accept_cb) {
            start_workers(l, sock);
            break;
        }
        // Reused for each connection, so accept_cb must copy the address if it needs it after
        // returning.
        os_ipaddr peer;
        while (os_socket s = os_socket_accept(sock, &peer)) l->accept_cb(s, &peer, l->arg);
        break;
    }
    default:
        NET_LOG(LOG2_CRIT, "invalid ctx=%p\n", ctx);
        break;
    }
    return 0;
}

int sock_events_thread(void *arg)
{
    auto *env = static_cast<sock_event_env *>(arg);
    name_this_thread("listen");
    NET_VERB("==>\n");
    for (;;) {
        int r = os_poller_wait(env->poller, sock_events_callback, env->wait_ms, 0);
        // Tested before the check and the loop callback, so neither runs again once stop is seen
        // after a wait.
        if (env->stop.load()) {
            NET_VERB("<==\n");
            return 0;
        }
        if (r < 0) NET_LOG(LOG2_DBG | LOG_F_ERRNO, "os_poller_wait error: ");
        sock_event_check(env);
        // Loaded once, so the pointer tested is the pointer called even if the setting changes in
        // between.
        auto cb = env->loop_cb.load();
        if (cb) cb(env->loop_arg.load());
    }
}

sock_event_env *poller_event_open()
{
    auto *env = new sock_event_env{};
    env->wait_ms = k_poll_wait_ms;
    env->poller = os_poller_init(env);
    if (!env->poller) NET_LOG(LOG2_CRIT, "os_poller_init failed\n");
    lbuf_opt opt{};
    opt.name = "events";
    opt.item_size = sizeof(sock_ectx);
    env->events = lbuf_new(&opt);
    if (!env->events) NET_LOG(LOG2_CRIT, "lbuf_init failed");
    // Comes last because the new thread uses the poller, the events buffer and wait_ms at once.
    env->thread = os_thread_init("listen", sock_events_thread, env, 0);
    if (!env->thread) NET_LOG(LOG2_CRIT, "os_thread_init failed");
    return env;
}

int poller_event_stop(sock_event_env *env)
{
    if (!env->thread) return 0;
    int expected = 0;
    // Set before the poller is killed, so the thread finds the flag when its wait returns.
    env->stop.compare_exchange_strong(expected, 1);
    os_poller_kill(env->poller);
    int r = os_thread_wait_kill_exit(env->thread, k_stop_wait_ms, nullptr);
    if (r < 0) NET_ERR("os_thread_wait_kill_exit ret=%d error=%d\n", r, errno);
    env->thread = nullptr;
    return 0;
}

// Call after poller_event_stop, since the loop thread works with both the poller and the buffer.
int poller_event_free(sock_event_env *env)
{
    os_poller_exit(env->poller);
    lbuf_free(env->events);
    delete env;
    return 0;
}

}  // namespace

int sock_env_init()
{
    static std::mutex mu;
    // Two threads making the first call together must not each build an environment; later calls
    // find g_env set and return.
    std::lock_guard<std::mutex> g(mu);
    if (g_env.load()) return 0;
    sock_event_env *env = poller_event_open();
    g_poller.store(env->poller);
    g_env.store(env);
    os_sleep(1);  // the thread is running by then
    return 0;
}

int sock_env_exit()
{
    NET_VERB("==>\n");
    // The exchange gives the environment to a single caller, so a repeated exit does nothing.
    sock_event_env *env = g_env.exchange(nullptr);
    if (env) {
        g_poller.store(nullptr);
        poller_event_stop(env);
        poller_event_free(env);
        NET_VERB("<==\n");
    }
    return 0;
}

int sock_event_set_conf(const sock_event_conf *conf)
{
    sock_event_env *env = g_env.load();
    if (!env || !conf) return -1;
    env->first_recv_timeout_ms.store(conf->first_recv_timeout_ms);
    env->idle_timeout_ms.store(conf->idle_timeout_ms);
    // Stored before loop_cb because the loop thread reads the callback first; a callback set for
    // the first time then finds its argument in place.
    env->loop_arg.store(conf->loop_arg);
    env->loop_cb.store(conf->loop_cb);
    return 0;
}

sock_ectx *sock_add_event(os_socket sock, int events, sock_event_proc cb, void *arg)
{
    sock_event_env *env = g_env.load();
    if (!env) return nullptr;
    auto *e = static_cast<sock_ectx *>(lbuf_slab_malloc0(env->events));
    if (!e) return nullptr;
    // The entry is filled in before the insert, because the loop thread may deliver an event for
    // it right away.
    e->type = SOCKET_TYPE_EVENT;
    e->cb = cb;
    e->arg = arg;
    e->sock = sock;
    e->last_ms = os_mono_ms();
    e->first_recv = 1;
    e->del_req.store(0);
    if (os_poller_support(env->poller, k_flag_extra)) events |= k_flag_extra;
    os_poller_object o = object_of(sock);
    if (os_poller_insert(env->poller, &o, events, e) != 1) {
        sock_close(sock);
        lbuf_free_item(env->events, e);
        return nullptr;
    }
    os_poller_spak(env->poller);
    return e;
}

// Only requests the removal; the loop thread frees the entry in a later sock_event_check. A
// callback may therefore call this on its own entry, but nobody should use ectx once the request
// is made.
int sock_del_event_proc(sock_ectx *ectx)
{
    PL_ASSERT_EXPR_TAG(NET_LOG_TAG, ectx->type == SOCKET_TYPE_EVENT);
    ectx->del_req.store(1);
    if (os_poller *p = g_poller.load()) os_poller_spak(p);
    return 0;
}

int sock_event_has(const sock_ectx *ectx)
{
    sock_event_env *env = g_env.load();
    if (!env) return 0;
    return lbuf_has_item(env->events, ectx);
}

// Null before sock_env_init and after sock_env_exit.
os_poller *sock_event_poller() { return g_poller.load(); }
