// The poller backend (type 5): the interest is a sorted list of watched descriptors, handed to poll() in every
// pass; a local socket pair wakes ("p") or kills ("k") a running wait.
//
// One mutex guards the list and the counters.  A wait copies the interest under it, never holds it while blocked
// in poll() or while calling the callback, and takes it again for the scan, so that other threads and callbacks
// may insert, remove and modify at any time.  An entry removed (or replaced by a new object on the same
// descriptor) after the poll is not delivered.
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "roreri/env/os_malloc.h"
#include "roreri/env/pl_proc.h"
#include "roreri/os/os_socket_fd.h"
#include "roreri/os/pl_assert.h"
#include "roreri/os/poller.h"

#define POLLER_TYPE_SELECT 5
#define POLLER_SUPPORT (OS_POLLER_READ | OS_POLLER_WRITE | OS_POLLER_ONESHOT)
#define POLLER_MAX_EVENTS 512

namespace {

struct poller_entry {
    int fd;
    int events;  // interest bits
    void *arg;
    uint64_t id; // changes when a new object takes the descriptor
};

struct poller_event {
    int fd;
    int events;
    uint64_t id;
};

struct poller_select {
    os_poller pub; // first: the record handed out is this one
    pthread_mutex_t mtx;
    poller_entry *list;   // OS_POLLER_MAX_OBJECTS entries, sorted by descriptor
    struct pollfd *pfds;  // the working copy of one pass
    uint64_t next_id;
};

poller_select *ps_of(os_poller *poller)
{
    return (poller_select *)poller;
}

class ps_lock {
public:
    explicit ps_lock(poller_select *ps) : m(&ps->mtx) { mutex_lock(m); }
    ~ps_lock() { mutex_unlock(m); }
    ps_lock(const ps_lock &) = delete;
    ps_lock &operator=(const ps_lock &) = delete;

private:
    pl_mutex m;
};

// Index of the first entry whose descriptor is not below fd.
int ps_lower_bound(poller_select *ps, int fd)
{
    int lo = 0, hi = ps->pub.listn;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (ps->list[mid].fd < fd)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

poller_entry *ps_find(poller_select *ps, int fd)
{
    if (!ps->list)
        return nullptr;
    int i = ps_lower_bound(ps, fd);
    if (i < ps->pub.listn && ps->list[i].fd == fd)
        return &ps->list[i];
    return nullptr;
}

// Records (or replaces) the entry of fd; the list stays sorted.  Lock held.
void ps_record(poller_select *ps, int fd, int events, void *arg)
{
    os_poller *poller = &ps->pub;
    if (!ps->list) {
        ps->list = (poller_entry *)os_malloc0(sizeof(poller_entry) * OS_POLLER_MAX_OBJECTS);
        if (!ps->list) {
            PAL_ERR("expr[%s]: chk_assert failed\n", "poller->list");
            pl_dump_stack();
            return;
        }
    }
    int i = ps_lower_bound(ps, fd);
    if (i < poller->listn && ps->list[i].fd == fd) {
        ps->list[i].events = events;
        ps->list[i].arg = arg;
        return;
    }
    // modify may record descriptors that were never inserted: never write past the list
    if (poller->listn >= OS_POLLER_MAX_OBJECTS) {
        PAL_ERR("expr[%s]: chk_assert failed\n", "poller->listn < OS_POLLER_MAX_OBJECTS");
        pl_dump_stack();
        return;
    }
    memmove(&ps->list[i + 1], &ps->list[i], sizeof(poller_entry) * (size_t)(poller->listn - i));
    ps->list[i] = poller_entry{fd, events, arg, ++ps->next_id};
    poller->listn++;
}

int ps_insert_locked(poller_select *ps, int fd, int events, void *arg)
{
    os_poller *poller = &ps->pub;
    if (poller->objn >= OS_POLLER_MAX_OBJECTS)
        return 0;
    if (fd > poller->max_fd)
        poller->max_fd = fd;
    ps_record(ps, fd, events, arg);
    poller->objn++;
    return 1;
}

void ps_remove_locked(poller_select *ps, int fd)
{
    os_poller *poller = &ps->pub;
    poller_entry *e = ps_find(ps, fd);
    if (e) {
        int i = (int)(e - ps->list);
        memmove(&ps->list[i], &ps->list[i + 1], sizeof(poller_entry) * (size_t)(poller->listn - i - 1));
        poller->listn--;
        memset(&ps->list[poller->listn], 0, sizeof(poller_entry));
    }
    if (poller->objn > 0)
        poller->objn--;
}

int ps_insert(os_poller *poller, const os_poller_object *object, int events, void *arg)
{
    poller_select *ps = ps_of(poller);
    ps_lock lk(ps);
    return ps_insert_locked(ps, os_socket_fd(object->handle), events, arg);
}

int ps_remove(os_poller *poller, const os_poller_object *object)
{
    poller_select *ps = ps_of(poller);
    ps_lock lk(ps);
    ps_remove_locked(ps, os_socket_fd(object->handle));
    return 1;
}

int ps_modify(os_poller *poller, const os_poller_object *object, int events, void *arg)
{
    poller_select *ps = ps_of(poller);
    ps_lock lk(ps);
    ps_record(ps, os_socket_fd(object->handle), events, arg);
    return 1;
}

void ps_send_wake(os_poller *poller, const char *byte)
{
    poller_select *ps = ps_of(poller);
    ps_lock lk(ps);
    if (poller->pair[0])
        os_socket_send(poller->pair[0], byte, 1);
}

void ps_spak(os_poller *poller)
{
    ps_send_wake(poller, "p");
}

void ps_kill(os_poller *poller)
{
    ps_send_wake(poller, "k");
}

void ps_close_pair(os_poller *poller)
{
    for (auto &s : poller->pair) {
        if (s)
            os_socket_exit(s);
        s = nullptr;
    }
}

// Makes the wake-up pair and watches its second end.  Lock held (or no other user yet).  1/0.
int ps_open_pair(poller_select *ps, const char *func)
{
    os_poller *poller = &ps->pub;
    if (!os_socket_pair(OS_SOCKET_TCP, poller->pair)) {
        log2_printf(NULL, LOG2_ERR | LOG_F_ERRNO, PAL_LOG_TAG, __FILE__, __LINE__, func, "os_socket_pair error: ");
        poller->pair[0] = poller->pair[1] = nullptr;
        return 0;
    }
    if (!ps_insert_locked(ps, os_socket_fd(poller->pair[1]), OS_POLLER_READ, nullptr)) {
        log2_printf(NULL, LOG2_ERR | LOG_F_ERRNO, PAL_LOG_TAG, __FILE__, __LINE__, func,
                    "os_poller_select_insert error: ");
        return 0;
    }
    return 1;
}

// Replaces a damaged wake-up pair.  Lock held.  1/0.
int os_poller_reset_pair(poller_select *ps)
{
    os_poller *poller = &ps->pub;
    if (poller->pair[1])
        ps_remove_locked(ps, os_socket_fd(poller->pair[1]));
    ps_close_pair(poller);
    return ps_open_pair(ps, __func__);
}

void ps_exit(os_poller *poller)
{
    poller_select *ps = ps_of(poller);
    ps_close_pair(poller);
    os_free(ps->list);
    os_free(ps->pfds);
    mutex_destroy(&ps->mtx);
    os_free(ps);
}

short ps_revents(const struct pollfd *pfds, int n, int fd)
{
    int lo = 0, hi = n;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (pfds[mid].fd < fd)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < n && pfds[lo].fd == fd ? pfds[lo].revents : 0;
}

int ps_pending_error(int fd)
{
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return 0;
    return err;
}

int ps_wait(os_poller *poller, os_poller_proc func, int timeout_ms, int /*flags*/)
{
    poller_select *ps = ps_of(poller);
    const bool limited = timeout_ms >= 0;
    const uint64_t deadline = limited ? os_mono_ms() + (uint64_t)timeout_ms : 0;
    poller_event events[POLLER_MAX_EVENTS];

    for (;;) {
        int poll_ms = -1;
        if (limited) {
            uint64_t now = os_mono_ms();
            if (now >= deadline)
                return 0;
            poll_ms = (int)(deadline - now);
        }

        // working copy of the interest
        int n = 0;
        {
            ps_lock lk(ps);
            if (!ps->pfds) {
                ps->pfds = (struct pollfd *)os_malloc0(sizeof(struct pollfd) * OS_POLLER_MAX_OBJECTS);
                if (!ps->pfds)
                    return -1;
            }
            for (int i = 0; i < poller->listn; i++) {
                const poller_entry &e = ps->list[i];
                short want = (short)(((e.events & OS_POLLER_READ) ? POLLIN : 0) |
                                     ((e.events & OS_POLLER_WRITE) ? POLLOUT : 0));
                if (e.fd < 0 || !want)
                    continue;
                ps->pfds[n].fd = e.fd;
                ps->pfds[n].events = want;
                ps->pfds[n].revents = 0;
                n++;
            }
        }
        // Only this thread uses pfds; the list may change meanwhile.
        int r = poll(ps->pfds, (nfds_t)n, poll_ms);
        if (r == 0)
            return 0;
        if (r < 0)
            return errno == EINTR ? 0 : -1;
        for (int i = 0; i < n; i++) {
            if (ps->pfds[i].revents & POLLNVAL) {
                errno = EBADF; // a watched descriptor was closed
                return -1;
            }
        }

        // scan
        int eventn = 0;
        bool woken = false, killed = false, full_logged = false;
        {
            ps_lock lk(ps);
            int wake_fd = poller->pair[1] ? os_socket_fd(poller->pair[1]) : -1;
            int count = poller->listn;
            for (int i = 0; i < count && i < poller->listn; i++) {
                const poller_entry e = ps->list[i];
                if (e.fd < 0) {
                    PAL_ERR("expr[%s]: chk_assert failed\n", "ptr");
                    pl_dump_stack();
                    return -1;
                }
                short rev = ps_revents(ps->pfds, n, e.fd);
                int ev = 0;
                if ((e.events & OS_POLLER_READ) && (rev & (POLLIN | POLLHUP | POLLERR)))
                    ev |= OS_POLLER_READ;
                if ((e.events & OS_POLLER_WRITE) && (rev & (POLLOUT | POLLHUP | POLLERR)))
                    ev |= OS_POLLER_WRITE;
                if (e.fd == wake_fd) {
                    if (!(ev & OS_POLLER_READ))
                        continue;
                    char c = 0;
                    ssize_t got = os_socket_recv(poller->pair[1], &c, 1);
                    if (got != 1) {
                        PAL_LOG(LOG2_ERR | LOG_F_ERRNO, "recv ret=%d error: ", (int)got);
                        if (os_poller_reset_pair(ps))
                            return 0; // the collected events come again in the next wait
                        // deliver what was collected, then fail
                        killed = true;
                        break;
                    }
                    if (c == 'k') {
                        killed = true;
                        break;
                    }
                    woken = true;
                    continue;
                }
                if (eventn >= POLLER_MAX_EVENTS) {
                    // level-triggered: the rest is reported again in the next pass
                    if (!full_logged) {
                        PAL_ERR("expr[%s]: chk_assert failed\n", "eventn < pl_arrayn(poller_events)");
                        pl_dump_stack();
                        full_logged = true;
                    }
                    continue;
                }
                if (ps_pending_error(e.fd))
                    ev |= OS_POLLER_ERROR;
                if (!ev)
                    continue;
                events[eventn++] = poller_event{e.fd, ev | (e.events & OS_POLLER_ONESHOT), e.id};
            }
        }

        // delivery, without the lock
        int delivered = 0;
        for (int i = 0; i < eventn; i++) {
            const poller_event &pe = events[i];
            void *arg = nullptr;
            int ev = pe.events;
            {
                ps_lock lk(ps);
                poller_entry *e = ps_find(ps, pe.fd);
                if (!e || e->id != pe.id)
                    continue; // removed (or replaced) since the scan
                arg = e->arg;
                if (ev & OS_POLLER_ONESHOT) {
                    ps_remove_locked(ps, pe.fd);
                    ev &= ~OS_POLLER_ONESHOT;
                }
            }
            os_poller_object obj = {OS_POLLER_OBJECT_SOCKET, os_socket_from_fd(pe.fd)};
            func(poller, &obj, ev, arg);
            delivered++;
        }
        if (killed)
            return -1;
        if (delivered > 0)
            return delivered;
        if (woken)
            return 0;
    }
}

} // namespace

os_poller *os_poller_select_init(void *priv)
{
    poller_select *ps = (poller_select *)os_malloc0(sizeof(poller_select));
    os_poller *poller = ps ? &ps->pub : nullptr;
    PAL_CHK_ASSERT(poller, nullptr);
    mutex_init(&ps->mtx);
    poller->type = POLLER_TYPE_SELECT;
    poller->exit = ps_exit;
    poller->kill = ps_kill;
    poller->spak = ps_spak;
    poller->wait = ps_wait;
    poller->insert = ps_insert;
    poller->remove = ps_remove;
    poller->modify = ps_modify;
    poller->attach = nullptr;
    poller->support = POLLER_SUPPORT;
    if (!ps_open_pair(ps, "os_poller_select_init")) {
        ps_exit(poller);
        return nullptr;
    }
    poller->priv = priv;
    return poller;
}
