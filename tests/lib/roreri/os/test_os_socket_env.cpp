#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <unistd.h>

#include "roreri/os/os_socket.h"

namespace {

// Sends on a connection whose peer is gone; exits 0 when the send failed with EPIPE.
[[noreturn]] void send_on_broken(bool init_env)
{
    if (init_env && os_socket_init_env() != 1)
        _exit(2);
    os_socket sv[2];
    if (!os_socket_pair(OS_SOCKET_TCP, sv))
        _exit(3);
    os_socket_exit(sv[1]);
    ssize_t r = os_socket_send(sv[0], "x", 1);
    _exit(r == -1 && errno == EPIPE ? 0 : 4);
}

} // namespace

TEST(OsSocketEnvDeathTest, SigpipeIgnored)
{
    EXPECT_EXIT(send_on_broken(true), testing::ExitedWithCode(0), "");
    // Without the set-up the same send ends the process.
    EXPECT_EXIT(send_on_broken(false), testing::KilledBySignal(SIGPIPE), "");
}
