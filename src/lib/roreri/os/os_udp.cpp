// A small connected UDP client (the logger's syslog and UDP targets send through it).
#include <netdb.h>
#include <unistd.h>

#include <cstdio>

#include "roreri/os/os_socket.h"
#include "roreri/os/os_socket_fd.h"
#include "roreri/os/pl_assert.h"

// Resolves a host and port, connects a datagram socket to the first address found and wraps the
// descriptor as an os_socket, which the send and close calls turn back into a descriptor.
os_socket os_udp_open(const char *host, int port)
{
    char service[32];
    snprintf(service, sizeof(service), "%d", port);
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *answer = nullptr;
    if (getaddrinfo(host, service, &hints, &answer) != 0 || !answer) {
        PAL_LOG(LOG2_VERB | LOG_F_ERRNO, "failed to resolve name %s port %s error: ", host ? host : "", service);
        if (answer)
            freeaddrinfo(answer);
        return nullptr;
    }
    int fd = socket(answer->ai_family, answer->ai_socktype | SOCK_CLOEXEC, answer->ai_protocol);
    if (fd < 0) {
        freeaddrinfo(answer);
        return nullptr;
    }
    // For a datagram socket this only fixes the peer, so that send needs no address. No packet
    // goes out, so success does not show that anyone is listening.
    int r = connect(fd, answer->ai_addr, answer->ai_addrlen);
    freeaddrinfo(answer);
    if (r != 0) {
        close(fd);
        return nullptr;
    }
    return os_socket_from_fd(fd);
}

ssize_t os_udp_send(os_socket sock, const void *data, size_t len)
{
    return send(os_socket_fd(sock), data, len, 0);
}

int os_udp_close(os_socket sock)
{
    return close(os_socket_fd(sock));
}
