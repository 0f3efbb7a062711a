// Sender of bench/net_channel.sh: pushes a file through a network channel
// (tcp:// or tcps://) and prints the bytes sent and the cipher suite.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "libnet/libnet.h"
#include "libssl/libssl.h"
#include "roreri/os/os_socket.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: net_send URL FILE\n");
        return 2;
    }
    os_socket_init_env();
    FILE *f = fopen(argv[2], "rb");
    if (!f) {
        perror(argv[2]);
        return 1;
    }
    net_ctx n{};
    pl_err err{};
    if (net_open3(&n, argv[1], nullptr, &err) != 0) {
        fprintf(stderr, "open: %s\n", errp_str(&err));
        return 1;
    }
    std::vector<char> buf(1 << 20);
    long long total = 0;
    size_t got;
    while ((got = fread(buf.data(), 1, buf.size(), f)) > 0) {
        if (net_write(&n, buf.data(), int64_t(got)) != int64_t(got)) {
            fprintf(stderr, "write: %s\n", net_errstr(&n));
            return 1;
        }
        total += (long long)got;
    }
    printf("%lld %s\n", total, n.ssl ? ssl_get_version(n.ssl) : "plain");
    fclose(f);
    net_close(&n);
    net_env_exit();
    return 0;
}
