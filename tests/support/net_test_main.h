#pragma once
// main of the network test executables: sockets ignore SIGPIPE (a send on
// a closed peer fails instead of ending the process), and no inherited
// proxy setting reaches the channels.

#include <gtest/gtest.h>

#include <cstdlib>

#include "roreri/os/os_socket.h"

int main(int argc, char **argv)
{
    os_socket_init_env();
    unsetenv("http_proxy");
    unsetenv("ZV_PROXY_FILE");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
