// Named-pipe pair, server side, and the checked FIFO opens of both sides.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>


#include "roreri/env/os_malloc.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/posix/name_pipe.h"
#include "roreri/os/posix/name_pipe_imp.h"
#include "roreri/string/str_safe.h"

namespace {

// Builds the FIFO paths, creates and opens the FIFOs under an ownership check, and runs the
// server's end of the channel. Creating a server makes both FIFOs but opens neither; connecting
// opens them and fills in the descriptors, and until then read and write return -1. The path and
// open helpers also serve the client, so both sides derive the same paths from one process-wide
// directory.
constexpr size_t kDirSize = 4096;
// Read when a path is built: a server keeps the paths it was created with, and a later change of
// directory affects later creates and opens.
char g_dir[kDirSize] = "/tmp";

// A path refused for a FIFO: anything but a FIFO owned by us.
bool fifo_ok(const struct stat &st)
{
    return S_ISFIFO(st.st_mode) && st.st_uid == geteuid();
}

}  // namespace

int os_name_pipe_set_dir(const char *dir)
{
    if (dir == nullptr)
        dir = "/tmp";
    // The terminator needs a byte too, so 4095 characters is the longest accepted directory.
    if (strlen(dir) >= kDirSize)
        return -1;
    str_safecopy(g_dir, sizeof(g_dir), dir);
    return 0;
}

const char *os_name_pipe_get_dir()
{
    return g_dir;
}

char *name_pipe_path(const char *name, int index)
{
    char *p = nullptr;
    // With the default directory, name "chan" and index 1 give "/tmp/chan_1".
    if (os_asprintf(&p, "%s/%s_%d", g_dir, name, index) < 0)
        return nullptr;
    return p;
}

int name_pipe_make(const char *path)
{
    if (mkfifo(path, 0600) == 0)
        return 0;
    if (errno != EEXIST)
        return -1;
    struct stat st;
    // lstat does not follow a link, so a link to a proper FIFO is refused as well.
    if (lstat(path, &st) != 0)
        return -1;
    if (!fifo_ok(st)) {
        errno = EEXIST;
        return -1;
    }
    return 0;
}

int name_pipe_open(const char *path, int flags)
{
    // Checked before the open too: opening a FIFO blocks until the other
    // side comes, which must not happen for a path that is refused anyway.
    struct stat pre;
    if (lstat(path, &pre) != 0)
        return -1;
    if (!fifo_ok(pre)) {
        errno = EINVAL;
        return -1;
    }
    const int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    // The path may have been replaced between lstat and open; fstat examines what was really
    // opened.
    if (fstat(fd, &st) != 0 || !fifo_ok(st)) {
        close(fd);
        // Set after the close, which may itself change errno; callers log this value.
        errno = EINVAL;
        return -1;
    }
    return fd;
}

os_name_pipe_srv *os_name_pipe_srv_create(const char *name)
{
    auto *srv = static_cast<os_name_pipe_srv *>(os_malloc0(sizeof(os_name_pipe_srv)));
    if (srv == nullptr)
        return nullptr;
    srv->path0 = name_pipe_path(name, 0);
    srv->path1 = name_pipe_path(name, 1);
    if (srv->path0 == nullptr || srv->path1 == nullptr || name_pipe_make(srv->path0) != 0 ||
        name_pipe_make(srv->path1) != 0) {
        if (srv->path0 != nullptr)
            PAL_LOG(LOG2_ERR | LOG_F_ERRNO, "mkfifo [%s] error: ", srv->path0);
        os_free(srv->path0);
        os_free(srv->path1);
        os_free(srv);
        return nullptr;
    }
    return srv;
}

int os_name_pipe_srv_wait_connect(os_name_pipe_srv *srv)
{
    // Blocks until a client opens FIFO 0 for writing.
    const int r = name_pipe_open(srv->path0, O_RDONLY);
    if (r < 0) {
        PAL_LOG(LOG2_ERR | LOG_F_ERRNO, "open [%s] error: ", srv->path0);
        return -1;
    }
    const int w = name_pipe_open(srv->path1, O_WRONLY);
    if (w < 0) {
        PAL_LOG(LOG2_ERR | LOG_F_ERRNO, "open [%s] error: ", srv->path1);
        close(r);
        return -1;
    }
    // Stored only after both opens succeeded, so a failed attempt leaves the record as it was and
    // can be repeated. Descriptor 0 is stored as 1, which keeps 0 free for "not connected".
    srv->rfd = r + 1;
    srv->wfd = w + 1;
    return 0;
}

int os_name_pipe_srv_is_connect(os_name_pipe_srv *srv)
{
    // This query can block, because it waits for a client when none is connected yet. Its result
    // is dropped; the fields tested below show the outcome.
    if (srv->rfd == 0 || srv->wfd == 0)
        os_name_pipe_srv_wait_connect(srv);
    return srv->rfd != 0 && srv->wfd != 0 ? 1 : 0;
}

int64_t os_name_pipe_srv_read(os_name_pipe_srv *srv, void *buf, size_t len)
{
    if (srv->rfd == 0)
        return -1;
    // A result of 0 means that no writer holds the FIFO open any more.
    return read(srv->rfd - 1, buf, len);
}

int64_t os_name_pipe_srv_write(os_name_pipe_srv *srv, const void *data, size_t len)
{
    if (srv->wfd == 0)
        return -1;
    return write(srv->wfd - 1, data, len);
}

int os_name_pipe_srv_check(os_name_pipe_srv *)
{
    return 0;
}

int os_name_pipe_srv_flush(os_name_pipe_srv *)
{
    return -1;
}

int os_name_pipe_srv_close(os_name_pipe_srv *srv)
{
    if (srv == nullptr)
        return 0;
    if (srv->rfd != 0)
        close(srv->rfd - 1);
    if (srv->wfd != 0)
        close(srv->wfd - 1);
    os_free(srv->path0);
    os_free(srv->path1);
    os_free(srv);
    return 0;
}
