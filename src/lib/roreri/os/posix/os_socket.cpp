#include "roreri/os/os_socket.h"

#include <csignal>

int os_socket_init_env(void)
{
    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
    return 1;
}
