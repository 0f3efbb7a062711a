// The size cap shared by the log file target and flog.
#include "liblog/logcap.h"

#include <cstring>

#include "roreri/env/os_malloc.h"

// Cuts by bytes first and by lines second, and works on a copy, so the caller can truncate the
// stream afterwards.
int log_cap_take_tail(const log_cap *cap, int max_size, char **out, size_t *len)
{
    *out = nullptr;
    *len = 0;
    if (max_size <= 0)
        return 0;
    const int64_t size = cap->size(cap->h);
    if (size < max_size)
        return 0;
    const int64_t half = max_size / 2;
    char *buf = static_cast<char *>(os_malloc(static_cast<size_t>(half) + 1));
    if (buf == nullptr)
        return 0;
    const int64_t got = cap->read_at(cap->h, size - half, buf, static_cast<size_t>(half));
    if (got <= 0) {
        os_free(buf);
        return 0;
    }
    const char *nl = static_cast<const char *>(memchr(buf, '\n', static_cast<size_t>(got)));
    // The tail mostly starts inside a record, which is dropped. With max_size 1024, 512 bytes are
    // read, and a newline at index 40 leaves 512 - 41 = 471.
    const size_t from = nl != nullptr ? static_cast<size_t>(nl - buf) + 1 : 1;
    const size_t keep = static_cast<size_t>(got) > from ? static_cast<size_t>(got) - from : 0;
    // The ranges overlap, and the caller must get the start of the block to free it.
    memmove(buf, buf + from, keep);
    *out = buf;
    *len = keep;
    return 1;
}
