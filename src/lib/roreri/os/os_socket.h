#pragma once
// Sockets: non-blocking socket handles with fixed result values.
//
// os_socket is the system descriptor plus one, so that 0 (NULL) means "no socket".
// Transfers return the byte count, 0 for a zero length (no system call), for would-block and for an interrupted
// call, 0 also when the peer closed (only a wait that reported readiness followed by a 0 tells a closed peer), and
// -1 for any other failure.

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "roreri/network/ipaddr.h"

typedef struct os_socket_s *os_socket;

// Type word of os_socket_init and os_socket_pair: (kind << 8) | protocol.
#define OS_SOCKET_TCP 0x101  // stream, TCP
#define OS_SOCKET_UDP 0x202  // datagram, UDP
#define OS_SOCKET_ICMP 0x303 // raw, ICMP (ICMPv6 on the IPv6 family)

// Wanted and ready bits of os_socket_wait.
#define OS_SOCKET_READ 1
#define OS_SOCKET_WRITE 2

// Size of a system socket-address buffer of os_sockaddr_load.
#define OS_SOCKADDR_SIZE 128

// Control codes of os_socket_ctrl; the argument that follows the code is given in brackets.
enum os_socket_ctrl_code {
    OS_SOCKET_CTRL_SET_BLOCK = 0,          // (int) nonzero: blocking; 0: non-blocking. Always 1
    OS_SOCKET_CTRL_GET_BLOCK = 1,          // (uint8_t *) 1 when blocking
    OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE = 2, // (int)
    OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE = 3, // (int *)
    OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE = 4, // (int)
    OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE = 5, // (int *)
    OS_SOCKET_CTRL_SET_TCP_NODELAY = 6,    // (int)
    OS_SOCKET_CTRL_GET_TCP_NODELAY = 7,    // (uint8_t *)
    OS_SOCKET_CTRL_SET_TCP_KEEPINTVL = 8,  // (int) seconds
    OS_SOCKET_CTRL_SET_KEEPALIVE = 9,      // (int)
    OS_SOCKET_CTRL_SET_NOSIGNAL = 10,      // (int) socket-level option 0x4000
    OS_SOCKET_CTRL_SET_TCP_KEEPIDLE = 11,  // (int) seconds
    OS_SOCKET_CTRL_SET_TCP_KEEPCNT = 12,   // (int)
    OS_SOCKET_CTRL_ADD_MEMBERSHIP = 13,    // (const char *) IPv4 multicast group, default interface
};

// A non-blocking, close-on-exec socket; family 2 IPv6, 3 unix, anything else IPv4.  NULL on failure.
os_socket os_socket_init(int type, int family);
// A local socket pair of the word's kind (protocol ignored), both ends non-blocking.  1/0.
int os_socket_pair(int type, os_socket pair[2]);
// See os_socket_ctrl_code.  1/0.
int os_socket_ctrl(os_socket sock, unsigned long code, ...);
// 1 connected (also when already connected), 0 in progress (EINPROGRESS, EINTR, EAGAIN), -1 failure.
int os_socket_connect(os_socket sock, const os_ipaddr *addr);
void os_socket_reuse_addr_port(os_socket sock);
// An IPv6 socket is made IPv6-only first.  1/0.
int os_socket_bind(os_socket sock, const os_ipaddr *addr);
int os_socket_listen(os_socket sock, int backlog);
// A pending connection as a non-blocking socket with TCP no-delay, its peer stored in addr when given; NULL when
// none is pending.
os_socket os_socket_accept(os_socket sock, os_ipaddr *addr);
int os_socket_local(os_socket sock, os_ipaddr *addr);
int os_socket_peer(os_socket sock, os_ipaddr *addr);
// Shutdown: how 0 the receiving side, 1 the sending side, anything else both.  1/0.
int os_socket_kill(os_socket sock, int how);
// Closes the socket.  1/0.
int os_socket_exit(os_socket sock);

ssize_t os_socket_recv(os_socket sock, void *data, size_t len);
ssize_t os_socket_send(os_socket sock, const void *data, size_t len);
// 1 when received bytes wait to be read (they stay there), 0 when none wait or the peer has closed, -1 on
// failure.  Never waits.
int os_socket_pending(os_socket sock);
// Datagram receive; the sender is stored in from when given and the receive succeeded (a receive without a
// sender address, as on a stream socket, leaves from empty).
ssize_t os_socket_urecv(os_socket sock, os_ipaddr *from, void *data, size_t len);
ssize_t os_socket_usend(os_socket sock, const os_ipaddr *addr, const void *data, size_t len);
ssize_t os_socket_recvv(os_socket sock, const struct iovec *list, int size);
ssize_t os_socket_sendv(os_socket sock, const struct iovec *list, int size);
ssize_t os_socket_urecvv(os_socket sock, os_ipaddr *from, const struct iovec *list, int size);
ssize_t os_socket_usendv(os_socket sock, const os_ipaddr *addr, const struct iovec *list, int size);

// Waits for the wanted bits (OS_SOCKET_READ, OS_SOCKET_WRITE) for at most timeout_ms (negative: no limit).
// Result: the ready bits, 0 on time-out or interruption, -1 on failure or when the socket holds a pending error
// (errno is that error; a refused connection gives ECONNREFUSED also when the wait timed out).  Without wanted
// bits the call only sleeps.
int os_socket_wait(os_socket sock, int wanted, int timeout_ms);
// 1 when all len bytes were received (sent), else 0; waits without a time limit.
int os_socket_recv_all(os_socket sock, void *data, size_t len);
int os_socket_send_all(os_socket sock, const void *data, size_t len);

// Process set-up for sockets: SIGPIPE is ignored for the whole process, so that a send on a broken connection
// fails with EPIPE instead of ending the process.  Returns 1.
int os_socket_init_env(void);

// System address -> record; its length (16, 28 or 110), 0 on failure.
int os_sockaddr_save(os_ipaddr *ipaddr, const struct sockaddr *saddr);
// Record -> system address in a buffer of OS_SOCKADDR_SIZE bytes (zero-filled first); its length, 0 on failure.
// Unix addresses always have length 110: an abstract name is padded with zero bytes to the end of the path.
int os_sockaddr_load(void *saddr, const os_ipaddr *ipaddr);

// Resolves name with the record's family (1, 2, else any) and port (when not 0) as hints; the first answer
// replaces family, address and port of addr.  1/0.
int os_addrinfo_addr(const char *name, os_ipaddr *addr);
// Reverse lookup of addr (a name is required) into name; name, or NULL.
char *os_addrinfo_name(const os_ipaddr *addr, char *name, size_t maxn);

// A blocking UDP socket connected to host and port; NULL on failure.
os_socket os_udp_open(const char *host, int port);
ssize_t os_udp_send(os_socket sock, const void *data, size_t len);
int os_udp_close(os_socket sock);
