// Waiting for socket readiness (poll: descriptors of 1024 and above work as well).
#include <poll.h>

#include <cerrno>

#include "roreri/os/os_socket.h"
#include "roreri/os/os_socket_fd.h"
#include "roreri/os/pl_assert.h"

// The pending error of the socket (SO_ERROR, cleared by the reading); -1 when it cannot be read.
static int socket_pending_error(int fd)
{
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return -1;
    return err;
}

int os_socket_wait(os_socket sock, int wanted, int timeout_ms)
{
    PAL_CHK_ASSERT(sock, -1);
    int fd = os_socket_fd(sock);
    PAL_CHK_ASSERT(fd >= 0, -1);

    struct pollfd pfd = {};
    pfd.fd = fd;
    if (wanted & OS_SOCKET_READ)
        pfd.events |= POLLIN;
    if (wanted & OS_SOCKET_WRITE)
        pfd.events |= POLLOUT;
    // Without a wanted bit nothing is watched: the call only sleeps.
    nfds_t n = pfd.events ? 1 : 0;
    int r = poll(n ? &pfd : nullptr, n, timeout_ms < 0 ? -1 : timeout_ms);
    if (r == 0) {
        if (socket_pending_error(fd) == ECONNREFUSED) {
            errno = ECONNREFUSED;
            return -1;
        }
        return 0;
    }
    if (r < 0 && errno == EINTR)
        return 0;
    if (r > 0 && (pfd.revents & POLLNVAL)) {
        r = -1;
        errno = EBADF;
    }
    if (r < 0) {
        int e = errno;
        PAL_ERR("expr[%s]: chk_assert failed\n", "r >= 0");
        pl_dump_stack();
        errno = e;
        return -1;
    }
    int err = socket_pending_error(fd);
    if (err < 0)
        return -1;
    if (err != 0) {
        // ECONNREFUSED and every other pending error: -1 with errno set to it
        errno = err;
        return -1;
    }
    int ready = 0;
    if ((wanted & OS_SOCKET_READ) && (pfd.revents & (POLLIN | POLLHUP | POLLERR)))
        ready |= OS_SOCKET_READ;
    if ((wanted & OS_SOCKET_WRITE) && (pfd.revents & (POLLOUT | POLLHUP | POLLERR)))
        ready |= OS_SOCKET_WRITE;
    return ready;
}

int os_socket_recv_all(os_socket sock, void *data, size_t len)
{
    size_t done = 0;
    bool waited = false;
    while (done < len) {
        ssize_t r = os_socket_recv(sock, (char *)data + done, len - done);
        if (r > 0) {
            done += (size_t)r;
            waited = false;
            continue;
        }
        if (r < 0 || waited)
            break; // a failure, or 0 after readiness: the peer closed
        if (os_socket_wait(sock, OS_SOCKET_READ, -1) <= 0)
            break;
        waited = true;
    }
    return done == len;
}

int os_socket_send_all(os_socket sock, const void *data, size_t len)
{
    size_t done = 0;
    bool waited = false;
    while (done < len) {
        ssize_t r = os_socket_send(sock, (const char *)data + done, len - done);
        if (r > 0) {
            done += (size_t)r;
            waited = false;
            continue;
        }
        if (r < 0 || waited)
            break;
        if (os_socket_wait(sock, OS_SOCKET_WRITE, -1) <= 0)
            break;
        waited = true;
    }
    return done == len;
}
