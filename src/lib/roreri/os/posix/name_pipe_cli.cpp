// Named-pipe pair, client side.
#include <fcntl.h>
#include <unistd.h>

#include "roreri/env/os_malloc.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/posix/name_pipe.h"
#include "roreri/os/posix/name_pipe_imp.h"

// Connects to a server's FIFO pair and moves bytes over it with plain blocking reads and writes.
// Opening gives a record only when both ends are open; read and write use its descriptors
// unchecked, so they need a record from a successful open that is not yet closed.
os_name_pipe_cli *os_name_pipe_cli_open(const char *name)
{
    char *p0 = name_pipe_path(name, 0);
    char *p1 = name_pipe_path(name, 1);
    os_name_pipe_cli *cli = nullptr;
    if (p0 != nullptr && p1 != nullptr) {
        // Same order as the server: each open blocks until the other side opens that FIFO, so
        // swapping them here would leave both sides waiting.
        const int w = name_pipe_open(p0, O_WRONLY);
        if (w < 0) {
            PAL_LOG(LOG2_DBG | LOG_F_ERRNO, "open [%s] error: ", p0);
        } else {
            const int r = name_pipe_open(p1, O_RDONLY);
            if (r < 0) {
                // Logged before the close, which could change errno.
                PAL_LOG(LOG2_DBG | LOG_F_ERRNO, "open [%s] error: ", p1);
                close(w);
            } else {
                cli = static_cast<os_name_pipe_cli *>(os_malloc0(sizeof(os_name_pipe_cli)));
                if (cli == nullptr) {
                    close(w);
                    close(r);
                } else {
                    cli->wfd = w + 1;
                    cli->rfd = r + 1;
                }
            }
        }
    }
    os_free(p0);
    os_free(p1);
    return cli;
}

int64_t os_name_pipe_cli_write(os_name_pipe_cli *cli, const void *data, size_t len)
{
    return write(cli->wfd - 1, data, len);
}

int64_t os_name_pipe_cli_read(os_name_pipe_cli *cli, void *buf, size_t len)
{
    return read(cli->rfd - 1, buf, len);
}

int os_name_pipe_cli_close(os_name_pipe_cli *cli)
{
    if (cli == nullptr)
        return 0;
    close(cli->wfd - 1);
    close(cli->rfd - 1);
    os_free(cli);
    return 0;
}
