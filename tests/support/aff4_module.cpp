// Stand-in for an external AFF4 library: the six exports the "aff4" driver
// calls, over a stand-in image of an 8-byte magic "ZVAFF4S1" followed by the
// raw bytes.  Built with AFF4_STANDIN_NO_READ it lacks AFF4_read, for the
// driver's start checks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

constexpr char k_magic[8] = {'Z', 'V', 'A', 'F', 'F', '4', 'S', '1'};
constexpr int k_max = 16;
int g_fds[k_max];
uint64_t g_sizes[k_max];
bool g_started;

bool valid(int h) { return h >= 0 && h < k_max && g_fds[h] > 0; }

}  // namespace

extern "C" const char *AFF4_version() { return "zvdd stand-in 1"; }

extern "C" void AFF4_init()
{
    for (int &fd : g_fds) fd = -1;
    g_started = true;
}

extern "C" int AFF4_open(const char *path)
{
    if (!g_started) {
        errno = EINVAL;
        return -1;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char magic[8];
    struct stat st;
    if (pread(fd, magic, sizeof(magic), 0) != (ssize_t)sizeof(magic) || memcmp(magic, k_magic, 8) != 0 ||
        fstat(fd, &st) != 0) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    for (int h = 0; h < k_max; h++) {
        if (g_fds[h] < 0) {
            g_fds[h] = fd;
            g_sizes[h] = (uint64_t)st.st_size - sizeof(k_magic);
            return h;
        }
    }
    close(fd);
    errno = EMFILE;
    return -1;
}

extern "C" uint64_t AFF4_object_size(int h) { return valid(h) ? g_sizes[h] : 0; }

#ifndef AFF4_STANDIN_NO_READ
extern "C" int AFF4_read(int h, uint64_t offset, void *buf, int len)
{
    if (!valid(h) || len < 0) {
        errno = EBADF;
        return -1;
    }
    ssize_t n = pread(g_fds[h], buf, (size_t)len, (off_t)(offset + sizeof(k_magic)));
    return n < 0 ? -1 : (int)n;
}
#endif

extern "C" void AFF4_close(int h)
{
    if (!valid(h)) return;
    close(g_fds[h]);
    g_fds[h] = -1;
}
