/*
 * Wraps system sockets in os_socket handles, which are turned back into descriptors for each
 * system call. Addresses are converted by os_sockaddr_load on the way in and os_sockaddr_save_len
 * on the way out. Sockets created or accepted here start nonblocking and close on exec, so the
 * transfer calls pass their results through xfer_result, which folds "not now" into 0. The sends
 * carry no no-signal flag, so os_socket_init_env should run before the first of them.
 */
#include "roreri/os/os_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>

#include "roreri/os/os_socket_fd.h"
#include "roreri/os/pl_assert.h"

// The type packs the kind above the low byte and the protocol in it: 0x101 gives kind 1,
// SOCK_STREAM, and os_socket_proto reads the 1 below as TCP.
static int os_socket_kind(int type)
{
    switch (type >> 8) {
    case 1:
        return SOCK_STREAM;
    case 2:
        return SOCK_DGRAM;
    case 3:
        return SOCK_RAW;
    default:
        return -1;
    }
}

// Unix sockets use protocol 0 whatever the low byte says. Protocol 3 is the one case that depends
// on the family, as ICMP has a separate number for IPv6.
static int os_socket_proto(int type, int family)
{
    if (family == OS_IPADDR_FAMILY_UNIX)
        return 0;
    switch (type & 0xff) {
    case 1:
        return IPPROTO_TCP;
    case 2:
        return IPPROTO_UDP;
    case 3:
        if (family == OS_IPADDR_FAMILY_IPV4)
            return IPPROTO_ICMP;
        if (family == OS_IPADDR_FAMILY_IPV6)
            return IPPROTO_ICMPV6;
        PAL_ASSERT(0);
        return -1;
    default:
        return -1;
    }
}

// A family that is neither Unix nor IPv6 is treated as IPv4.
static int os_socket_af(int family)
{
    if (family == OS_IPADDR_FAMILY_UNIX)
        return AF_UNIX;
    if (family == OS_IPADDR_FAMILY_IPV6)
        return AF_INET6;
    return AF_INET;
}

os_socket os_socket_init(int type, int family)
{
    PAL_CHK_ASSERT(type, nullptr);
    int t = os_socket_kind(type);
    int p = os_socket_proto(type, family);
    if (t < 0 || p < 0) {
        PAL_ERR("expr[%s]: chk_assert failed\n", "t >= 0 && p >= 0");
        pl_dump_stack();
    }
    // An invalid kind goes to the system as it is and fails there.
    int fd = socket(os_socket_af(family), t < 0 ? t : (t | SOCK_NONBLOCK | SOCK_CLOEXEC), p);
    PAL_CHK_ASSERT(fd >= 0, nullptr);
    return os_socket_from_fd(fd);
}

// The pair is made in the Unix domain with protocol 0, so only the kind part of type counts and
// its low byte is ignored. When socketpair fails, the array is left untouched.
int os_socket_pair(int type, os_socket pair[2])
{
    PAL_CHK_ASSERT(type && pair, 0);
    int t = os_socket_kind(type);
    PAL_CHK_ASSERT(t >= 0, 0);
    int sv[2];
    if (socketpair(AF_UNIX, t | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
        return 0;
    pair[0] = os_socket_from_fd(sv[0]);
    pair[1] = os_socket_from_fd(sv[1]);
    return 1;
}

static int sockopt_set(int fd, int level, int name, int value)
{
    return setsockopt(fd, level, name, &value, sizeof(value)) == 0;
}

// *value is 0 on failure. Clearing it beforehand also covers an option that fills fewer bytes than
// an int.
static int sockopt_get(int fd, int level, int name, int *value)
{
    socklen_t len = sizeof(*value);
    *value = 0;
    if (getsockopt(fd, level, name, value, &len) != 0) {
        *value = 0;
        return 0;
    }
    return 1;
}

// The code decides the type of the single extra argument: an int for the setters, a pointer for
// the getters, a text for the multicast group. Passing another type is undefined behaviour, and
// the compiler cannot check it.
int os_socket_ctrl(os_socket sock, unsigned long code, ...)
{
    PAL_CHK_ASSERT(sock, 0);
    int fd = os_socket_fd(sock);
    va_list ap;
    va_start(ap, code);
    int r = 0;
    switch (code) {
    case OS_SOCKET_CTRL_SET_BLOCK: {
        int block = va_arg(ap, int);
        // The flags are read first so that changing O_NONBLOCK keeps the other status flags.
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0)
            fcntl(fd, F_SETFL, block ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK));
        r = 1;
        break;
    }
    case OS_SOCKET_CTRL_GET_BLOCK: {
        uint8_t *pis_block = va_arg(ap, uint8_t *);
        if (!pis_block) {
            // The argument list is closed before the check because the check can leave the
            // function.
            va_end(ap);
            PAL_CHK_ASSERT(pis_block, 0);
        }
        int fl = fcntl(fd, F_GETFL);
        *pis_block = (fl >= 0 && !(fl & O_NONBLOCK)) ? 1 : 0;
        r = fl >= 0;
        break;
    }
    case OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE:
        r = sockopt_set(fd, SOL_SOCKET, SO_RCVBUF, va_arg(ap, int));
        break;
    case OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE:
    // Linux doubles the size it is given: after setting 65536, if the system limit allows it, the
    // getter reports 131072.
    case OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE: {
        int *pbuff_size = va_arg(ap, int *);
        if (!pbuff_size) {
            va_end(ap);
            PAL_CHK_ASSERT(pbuff_size, 0);
        }
        r = sockopt_get(fd, SOL_SOCKET, code == OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE ? SO_RCVBUF : SO_SNDBUF,
                        pbuff_size);
        break;
    }
    case OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE:
        r = sockopt_set(fd, SOL_SOCKET, SO_SNDBUF, va_arg(ap, int));
        break;
    case OS_SOCKET_CTRL_SET_TCP_NODELAY:
        r = sockopt_set(fd, IPPROTO_TCP, TCP_NODELAY, va_arg(ap, int) ? 1 : 0);
        break;
    case OS_SOCKET_CTRL_GET_TCP_NODELAY: {
        uint8_t *penable = va_arg(ap, uint8_t *);
        if (!penable) {
            va_end(ap);
            PAL_CHK_ASSERT(penable, 0);
        }
        // The option is an int while the caller supplies a single byte, so it is read into a local
        // first.
        int v = 0;
        r = sockopt_get(fd, IPPROTO_TCP, TCP_NODELAY, &v);
        *penable = v ? 1 : 0;
        break;
    }
    case OS_SOCKET_CTRL_SET_TCP_KEEPINTVL:
        r = sockopt_set(fd, IPPROTO_TCP, TCP_KEEPINTVL, va_arg(ap, int));
        break;
    // The idle time, interval and probe count set by the TCP_KEEP* cases take effect only while
    // this option is on. The first two are in seconds.
    case OS_SOCKET_CTRL_SET_KEEPALIVE:
        r = sockopt_set(fd, SOL_SOCKET, SO_KEEPALIVE, va_arg(ap, int) ? 1 : 0);
        break;
    case OS_SOCKET_CTRL_SET_NOSIGNAL:
        // socket-level option number 0x4000 (the value of the no-signal send flag); Linux has no such option
        r = sockopt_set(fd, SOL_SOCKET, 0x4000, va_arg(ap, int));
        break;
    case OS_SOCKET_CTRL_SET_TCP_KEEPIDLE:
        r = sockopt_set(fd, IPPROTO_TCP, TCP_KEEPIDLE, va_arg(ap, int));
        break;
    case OS_SOCKET_CTRL_SET_TCP_KEEPCNT:
        r = sockopt_set(fd, IPPROTO_TCP, TCP_KEEPCNT, va_arg(ap, int));
        break;
    case OS_SOCKET_CTRL_ADD_MEMBERSHIP: {
        const char *group = va_arg(ap, const char *);
        struct ip_mreq mreq = {};
        // The group must be an IPv4 address in text form; a null or unreadable one leaves the
        // result 0. INADDR_ANY lets the system choose the interface.
        if (group && inet_aton(group, &mreq.imr_multiaddr)) {
            mreq.imr_interface.s_addr = htonl(INADDR_ANY);
            r = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) == 0;
        }
        break;
    }
    default:
        PAL_ERR("unknown socket ctrl: %lu\n", code);
        r = 0;
        break;
    }
    va_end(ap);
    return r;
}

// Returns 1 when connected, 0 while the attempt is under way and -1 on failure. On the nonblocking
// sockets made here 0 is the usual first answer for TCP, and the caller waits for the socket to
// become writable. A repeated call on an established connection meets EISCONN and gives 1.
int os_socket_connect(os_socket sock, const os_ipaddr *addr)
{
    PAL_CHK_ASSERT(sock && addr, -1);
    PAL_CHK_ASSERT(!os_ipaddr_is_empty(addr), -1);
    // The byte buffer is aligned like sockaddr_storage because it is handed to the system as a
    // socket address.
    alignas(struct sockaddr_storage) uint8_t sa[OS_SOCKADDR_SIZE];
    int len = os_sockaddr_load(sa, addr);
    if (len <= 0)
        return -1;
    if (connect(os_socket_fd(sock), (struct sockaddr *)sa, (socklen_t)len) == 0)
        return 1;
    switch (errno) {
    case EISCONN:
        return 1;
    case EINPROGRESS:
    case EINTR:
    case EAGAIN:
        return 0;
    default:
        return -1;
    }
}

// Has to be called before os_socket_bind, since both options are looked at when the address is
// bound. The two are tried independently, and a failure is only logged.
void os_socket_reuse_addr_port(os_socket sock)
{
    PAL_CHK_ASSERT(sock);
    int fd = os_socket_fd(sock);
    if (!sockopt_set(fd, SOL_SOCKET, SO_REUSEADDR, 1))
        PAL_LOG(LOG2_DBG | LOG_F_ERRNO, "reuseaddr: error: ");
    if (!sockopt_set(fd, SOL_SOCKET, SO_REUSEPORT, 1))
        PAL_LOG(LOG2_DBG | LOG_F_ERRNO, "reuseport: error: ");
}

int os_socket_bind(os_socket sock, const os_ipaddr *addr)
{
    PAL_CHK_ASSERT(sock && addr, 0);
    int fd = os_socket_fd(sock);
    // Without this an IPv6 wildcard bind can also claim the port for IPv4, and a separate IPv4
    // socket on the same port would then fail to bind. It must come before bind; a failure is
    // logged and the bind still goes ahead.
    if (addr->family == OS_IPADDR_FAMILY_IPV6 && !sockopt_set(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1))
        PAL_LOG(LOG2_DBG | LOG_F_ERRNO, "set only ipv6 error: ");
    alignas(struct sockaddr_storage) uint8_t sa[OS_SOCKADDR_SIZE];
    int len = os_sockaddr_load(sa, addr);
    if (len <= 0)
        return 0;
    return bind(fd, (struct sockaddr *)sa, (socklen_t)len) == 0;
}

int os_socket_listen(os_socket sock, int backlog)
{
    PAL_CHK_ASSERT(sock, 0);
    return listen(os_socket_fd(sock), backlog) == 0;
}

// Returns null both when no connection is waiting and on a real failure; errno tells them apart.
os_socket os_socket_accept(os_socket sock, os_ipaddr *addr)
{
    PAL_CHK_ASSERT(sock, nullptr);
    struct sockaddr_storage ss = {};
    socklen_t len = sizeof(ss);
    // On Linux an accepted socket does not inherit the listener's nonblocking flag, so both flags
    // are asked for again.
    int fd = accept4(os_socket_fd(sock), (struct sockaddr *)&ss, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // Sends small writes at once instead of gathering them. The result is ignored, as a Unix
    // socket has no such option.
    sockopt_set(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    // The length reported by the system goes along because a Unix peer's address may be short or
    // have no name at all.
    if (addr)
        os_sockaddr_save_len(addr, (struct sockaddr *)&ss, len);
    return os_socket_from_fd(fd);
}

// After a bind to port 0 this is how the port picked by the system is learned.
int os_socket_local(os_socket sock, os_ipaddr *addr)
{
    PAL_CHK_ASSERT(sock, 0);
    struct sockaddr_storage ss = {};
    socklen_t len = sizeof(ss);
    if (getsockname(os_socket_fd(sock), (struct sockaddr *)&ss, &len) != 0)
        return 0;
    if (addr)
        os_sockaddr_save_len(addr, (struct sockaddr *)&ss, len);
    return 1;
}

// A socket without a peer gives 0 and leaves addr untouched.
int os_socket_peer(os_socket sock, os_ipaddr *addr)
{
    PAL_CHK_ASSERT(sock, 0);
    struct sockaddr_storage ss = {};
    socklen_t len = sizeof(ss);
    if (getpeername(os_socket_fd(sock), (struct sockaddr *)&ss, &len) != 0)
        return 0;
    if (addr)
        os_sockaddr_save_len(addr, (struct sockaddr *)&ss, len);
    return 1;
}

// 0 ends receiving, 1 ends sending and any other value ends both. The descriptor stays open, so
// os_socket_exit is still needed.
int os_socket_kill(os_socket sock, int how)
{
    PAL_CHK_ASSERT(sock, 0);
    int h = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
    if (shutdown(os_socket_fd(sock), h) != 0) {
        PAL_LOG(LOG2_VERB | LOG_F_ERRNO, "kill: %p failed, eno: %d error: ", (void *)sock, errno);
        return 0;
    }
    return 1;
}

// The handle must not be used after this call, even when it returns 0: Linux releases the
// descriptor although close reports an error, and a second close could hit a newly opened one.
int os_socket_exit(os_socket sock)
{
    PAL_CHK_ASSERT(sock, 0);
    if (close(os_socket_fd(sock)) != 0) {
        PAL_ERR("close: %p failed, errno: %d\n", (void *)sock, errno);
        return 0;
    }
    return 1;
}

// Result of a transfer call: the count, 0 for would-block and interruption, -1 otherwise.
static ssize_t xfer_result(ssize_t r)
{
    if (r >= 0)
        return r;
    // errno must still be the one left by the transfer call, so nothing that can change it may run
    // between the two.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return 0;
    return -1;
}

// The result 0 stands for no data yet, an interruption and, on a stream, the peer's end of sending
// alike.
ssize_t os_socket_recv(os_socket sock, void *data, size_t len)
{
    PAL_CHK_ASSERT(sock && data, -1);
    if (len == 0)
        return 0;
    return xfer_result(recv(os_socket_fd(sock), data, len, 0));
}

int os_socket_pending(os_socket sock)
{
    PAL_CHK_ASSERT(sock, -1);
    uint8_t c;
    // MSG_PEEK leaves the byte queued for the next receive, and MSG_DONTWAIT keeps the call from
    // waiting even on a socket switched to blocking.
    ssize_t r = xfer_result(recv(os_socket_fd(sock), &c, 1, MSG_PEEK | MSG_DONTWAIT));
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// A stream may take only part of the data: if 600 of 1000 bytes are reported, the caller has to
// send the other 400 again later.
ssize_t os_socket_send(os_socket sock, const void *data, size_t len)
{
    PAL_CHK_ASSERT(sock && data, -1);
    if (len == 0)
        return 0;
    return xfer_result(send(os_socket_fd(sock), data, len, 0));
}

// One call takes one datagram; the part that does not fit in len is lost. An empty datagram also
// returns 0, but from is filled in then.
ssize_t os_socket_urecv(os_socket sock, os_ipaddr *from, void *data, size_t len)
{
    PAL_CHK_ASSERT(sock && data, -1);
    if (len == 0)
        return 0;
    struct sockaddr_storage ss = {};
    socklen_t slen = sizeof(ss);
    ssize_t r = recvfrom(os_socket_fd(sock), data, len, 0, (struct sockaddr *)&ss, &slen);
    // The address is saved only on success, so on failure errno reaches xfer_result unchanged.
    if (r >= 0 && from)
        os_sockaddr_save_len(from, (struct sockaddr *)&ss, slen);
    return xfer_result(r);
}

ssize_t os_socket_usend(os_socket sock, const os_ipaddr *addr, const void *data, size_t len)
{
    PAL_CHK_ASSERT(sock && addr && data, -1);
    PAL_CHK_ASSERT(!os_ipaddr_is_empty(addr), -1);
    if (len == 0)
        return 0;
    alignas(struct sockaddr_storage) uint8_t sa[OS_SOCKADDR_SIZE];
    int slen = os_sockaddr_load(sa, addr);
    if (slen <= 0)
        return -1;
    return xfer_result(sendto(os_socket_fd(sock), data, len, 0, (struct sockaddr *)sa, (socklen_t)slen));
}

ssize_t os_socket_recvv(os_socket sock, const struct iovec *list, int size)
{
    PAL_CHK_ASSERT(sock && list && size, -1);
    struct msghdr msg = {};
    // The cast is needed because msghdr has no const form; recvmsg writes into the buffers, not
    // into the list itself.
    msg.msg_iov = const_cast<struct iovec *>(list);
    msg.msg_iovlen = (size_t)size;
    return xfer_result(recvmsg(os_socket_fd(sock), &msg, 0));
}

// The pieces go out in list order as if they were one block. A partial count can end inside a
// piece: with pieces of 100 and 50 bytes, a result of 120 means 20 bytes of the second were taken.
ssize_t os_socket_sendv(os_socket sock, const struct iovec *list, int size)
{
    PAL_CHK_ASSERT(sock && list && size, -1);
    struct msghdr msg = {};
    msg.msg_iov = const_cast<struct iovec *>(list);
    msg.msg_iovlen = (size_t)size;
    return xfer_result(sendmsg(os_socket_fd(sock), &msg, 0));
}

ssize_t os_socket_urecvv(os_socket sock, os_ipaddr *from, const struct iovec *list, int size)
{
    PAL_CHK_ASSERT(sock && list && size, -1);
    struct sockaddr_storage ss = {};
    struct msghdr msg = {};
    msg.msg_name = &ss;
    msg.msg_namelen = sizeof(ss);
    msg.msg_iov = const_cast<struct iovec *>(list);
    msg.msg_iovlen = (size_t)size;
    ssize_t r = recvmsg(os_socket_fd(sock), &msg, 0);
    // msg_namelen went in as the room available and now holds the length of the sender's address.
    if (r >= 0 && from)
        os_sockaddr_save_len(from, (struct sockaddr *)&ss, msg.msg_namelen);
    return xfer_result(r);
}

// All pieces together form one datagram, so their summed length has to fit the protocol's limit.
ssize_t os_socket_usendv(os_socket sock, const os_ipaddr *addr, const struct iovec *list, int size)
{
    PAL_CHK_ASSERT(sock && addr && list && size, -1);
    PAL_CHK_ASSERT(!os_ipaddr_is_empty(addr), -1);
    alignas(struct sockaddr_storage) uint8_t sa[OS_SOCKADDR_SIZE];
    int slen = os_sockaddr_load(sa, addr);
    if (slen <= 0)
        return -1;
    struct msghdr msg = {};
    msg.msg_name = sa;
    msg.msg_namelen = (socklen_t)slen;
    msg.msg_iov = const_cast<struct iovec *>(list);
    msg.msg_iovlen = (size_t)size;
    return xfer_result(sendmsg(os_socket_fd(sock), &msg, 0));
}

// Sending to a closed stream would otherwise end the process with SIGPIPE; once it is ignored, the
// send fails with EPIPE and xfer_result gives -1. The setting covers the whole process, and
// programs started through exec inherit it.
int os_socket_init_env(void)
{
    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
    return 1;
}
