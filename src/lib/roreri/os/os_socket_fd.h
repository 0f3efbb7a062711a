#pragma once
// Handle <-> descriptor of the socket layer (inside the platform library).

#include <cstdint>

#include "roreri/os/os_socket.h"

static inline int os_socket_fd(os_socket sock)
{
    return (int)((intptr_t)sock - 1);
}

static inline os_socket os_socket_from_fd(int fd)
{
    return (os_socket)(intptr_t)(fd + 1);
}

// os_sockaddr_save with the length the system reported: a length of 0 (no sender address) clears the record
// and gives 0.
int os_sockaddr_save_len(os_ipaddr *ipaddr, const struct sockaddr *saddr, socklen_t len);
