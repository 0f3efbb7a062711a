// flog: an append-only log file.
#include "liblog/flog.h"

#include <errno.h>
#include <time.h>

#include <cstdarg>
#include <cstring>

#include "liblog/log2.h"
#include "liblog/logcap.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/os_path_log.h"
#include "roreri/string/str_url.h"

namespace {

// Appends records to a log file and keeps the file within an optional size cap. Both flog_write
// and flog_printf end in flog_write_imp, which writes and flushes, reopens the stream after an
// error, and then lets log_cap_take_tail look at the file through the two callbacks here. When
// that returns a tail, the file is rewritten with it alone. The stream is shared by all writers of
// a context, so flog_write holds the mutex across the whole record.
int64_t file_size(void *h)
{
    FILE *f = static_cast<FILE *>(h);
    if (fseek(f, 0, SEEK_END) != 0)
        return -1;
    return ftell(f);
}

int64_t file_read_at(void *h, int64_t off, void *buf, size_t n)
{
    FILE *f = static_cast<FILE *>(h);
    if (fseek(f, off, SEEK_SET) != 0)
        return -1;
    return static_cast<int64_t>(fread(buf, 1, n, f));
}

// Returns nonzero on error. The stream's error flag stays set once raised, so the caller has to
// reopen the file before it tries again.
int write_flush(FILE *f, const void *data, size_t len)
{
    if (len > 0)
        fwrite(data, 1, len, f);
    fflush(f);
    return ferror(f);
}

int flog_write_imp(flog_ctx *f, const void *data, size_t len)
{
    // A stream lost by an earlier failed reopen is opened again, so the log
    // never stops for good.
    if (f->file == nullptr) {
        f->file = fopen(f->path, "a+");
        if (f->file == nullptr)
            return -1;
    }
    if (write_flush(f->file, data, len) != 0) {
        fclose(f->file);
        f->file = fopen(f->path, "a+");
        if (f->file == nullptr)
            return -1;
        if (write_flush(f->file, data, len) != 0)
            return -1;
    }
    if (f->max_size == 0)
        return 0;
    log_cap cap{f->file, file_size, file_read_at};
    char *kept = nullptr;
    size_t kept_len = 0;
    if (log_cap_take_tail(&cap, f->max_size, &kept, &kept_len) == 1) {
        // The tail is already in memory here, because "w+" empties the file.
        fclose(f->file);
        f->file = fopen(f->path, "w+");
        if (f->file != nullptr)
            write_flush(f->file, kept, kept_len);
        os_free(kept);
    }
    // The callbacks moved the position, and a stream opened with "w+" writes wherever it stands,
    // so it goes back to the end for the next record.
    if (f->file != nullptr)
        fseek(f->file, 0, SEEK_END);
    return 0;
}

} // namespace

flog_ctx *flog_open(const char *path, const flog_opt *opt)
{
    if (path == nullptr)
        return nullptr;
    FILE *file = fopen(path, "a+");
    if (file == nullptr) {
        // Saved first, since the calls below may change errno.
        const int eno = errno;
        char shown[URL_BUF_SIZE];
        log2_printf(nullptr, LOG2_DBG, "tag", __FILE__, __LINE__, __func__, "fopen %s error: %s\n",
                    os_path_log(path, shown), strerror(eno));
        return nullptr;
    }
    flog_ctx *f = static_cast<flog_ctx *>(os_malloc0(sizeof(flog_ctx)));
    char *copy = os_strdup(path);
    pl_mutex m = mutex_malloc();
    if (f == nullptr || copy == nullptr || m == nullptr) {
        fclose(file);
        os_free(f);
        os_free(copy);
        mutex_free(m);
        return nullptr;
    }
    f->file = file;
    f->path = copy;
    f->mutex = m;
    // Without options the zeroed context stays as it is: no cap and no time prefix.
    if (opt != nullptr) {
        f->max_size = opt->max_size;
        f->flags = opt->flags;
    }
    return f;
}

int flog_write(flog_ctx *f, const void *data, size_t len)
{
    if (f == nullptr)
        return -1;
    mutex_lock(f->mutex);
    int r = 0;
    if (f->flags & FLOG_F_TIME) {
        const time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        char prefix[64];
        const int n = snprintf(prefix, sizeof(prefix), "%04d-%02d-%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                               tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        // The prefix is 20 bytes for a four-digit year. It goes through the cap check on its own,
        // before the data.
        r = flog_write_imp(f, prefix, static_cast<size_t>(n));
    }
    if (r == 0)
        r = flog_write_imp(f, data, len);
    f->last_result = r;
    mutex_unlock(f->mutex);
    return r;
}

int flog_printf(flog_ctx *f, const char *fmt, ...)
{
    char buf[4096];
    memset(buf, 0, sizeof(buf));
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return flog_write(f, buf, strlen(buf));
}

int flog_get_flags(flog_ctx *f)
{
    return f != nullptr ? f->flags : 0;
}

// Does not take the lock, so no other thread may still be using f.
int flog_close(flog_ctx *f)
{
    if (f == nullptr)
        return -1;
    if (f->file != nullptr)
        fclose(f->file);
    os_free(f->path);
    mutex_free(f->mutex);
    os_free(f);
    return 0;
}
