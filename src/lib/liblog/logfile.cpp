// Log file target.
#include "liblog/logfile.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "liblog/log2.h"
#include "liblog/logcap.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/os_dir.h"
#include "roreri/os/os_dir3.h"
#include "roreri/os/os_file3.h"
#include "roreri/os/os_path_log.h"
#include "roreri/os/pl_assert.h"
#include "roreri/os/os_sysinfo.h"
#include "roreri/os/os_time.h"
#include "roreri/string/str_path.h"
#include "roreri/string/str_url.h"
#include "roreri/string/str_vars.h"
#include "roreri/vfile/zvcrypt.h"
#include "roreri/vfile/zvfile.h"

namespace {

// Streams are opened for reading too: the size cap reads the newer half back.
constexpr int k_share = 32;

// Keeps fd in step with stream. The crash path looks only at fd, so each change of stream has to
// go through here. The release store pairs with the acquire load in crash_write.
void set_stream(log_file *t, zvfile_ctx *s)
{
    t->stream = s;
    std::atomic_ref<int>(t->fd).store(s != nullptr ? zvfileno(s) : -1, std::memory_order_release);
}

void close_stream(log_file *t)
{
    zvfile_ctx *s = t->stream;
    // The descriptor is withdrawn before the close, so a crash write that begins meanwhile finds
    // -1 and not a number that may soon belong to another file.
    set_stream(t, nullptr);
    if (s != nullptr)
        zvclose(s);
}

int64_t stream_size(void *h)
{
    zvfile_ctx *s = static_cast<zvfile_ctx *>(h);
    if (zvseek(s, 0, SEEK_END) != 0)
        return -1;
    return zvtell(s);
}

int64_t stream_read_at(void *h, int64_t off, void *buf, size_t n)
{
    zvfile_ctx *s = static_cast<zvfile_ctx *>(h);
    if (zvseek(s, off, SEEK_SET) != 0)
        return -1;
    return zvread(buf, 1, static_cast<uint32_t>(n), s);
}

int build_prefix(char *buf, size_t size, int level, const char *tag)
{
    char now[64];
    now[0] = '\0';
    os_get_time_now_type(OS_TIME_DATE_TIME_US, now, sizeof(now));
    char tname[256];
    tname[0] = '\0';
    os_thread_name_get(tname, sizeof(tname));
    int n = snprintf(buf, size, "%s %-5s %d --- [%s] %s ", now, log2_level_to_upper(level), pl_getpid(), tname,
                     tag != nullptr ? tag : "");
    // snprintf returns the length it wanted, not the length it stored. With a size of 8192 and a
    // wanted length of 9000, the result is 8191, so write_record never reads past the buffer.
    return n < 0 ? 0 : (static_cast<size_t>(n) >= size ? static_cast<int>(size) - 1 : n);
}

int write_record(zvfile_ctx *s, const char *prefix, int plen, const char *text, int len)
{
    zvwrite(prefix, 1, static_cast<uint32_t>(plen), s);
    if (len > 0)
        zvwrite(text, 1, static_cast<uint32_t>(len), s);
    // The results of the two writes are not looked at. The stream's error state after the flush
    // decides for prefix and body together.
    zvflush(s);
    return zverror(s);
}

// The crash handler's form: prefix and body in one write(2), nothing else.
int crash_write(log_file *t, int level, const char *tag, const char *text, int len)
{
    const int fd = std::atomic_ref<int>(t->fd).load(std::memory_order_acquire);
    if (fd < 0)
        return -1;
    char buf[LOG2_LINE_SIZE * 2];
    char tname[64];
    tname[0] = '\0';
    os_thread_name_get(tname, sizeof(tname));
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    int n = snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d.%06d %-5s %d --- [%s] %s ", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ts.tv_nsec / 1000),
                     log2_level_to_upper(level), pl_getpid(), tname, tag != nullptr ? tag : "");
    if (n < 0)
        return -1;
    size_t used = static_cast<size_t>(n) < sizeof(buf) ? static_cast<size_t>(n) : sizeof(buf) - 1;
    size_t body = len > 0 ? static_cast<size_t>(len) : 0;
    // Prefix and body share one stack buffer, so a long body is cut to the room left behind the
    // prefix. No closing NUL is needed, because the length goes along with the write.
    if (body > sizeof(buf) - used)
        body = sizeof(buf) - used;
    memcpy(buf + used, text, body);
    log_write_all(fd, buf, used + body);
    return 0;
}

} // namespace

void log_file_init(log_file *t)
{
    memset(t, 0, sizeof(*t));
    t->mode[0] = 'w';
    t->max_size = LOG_FILE_DEFAULT_MAX_SIZE;
    t->kind = LOG_FILE_KIND_TEXT;
    // The memset left 0 here, which is a valid descriptor number, so "none" has to be set
    // explicitly.
    t->fd = -1;
}

// Only opens; the caller stores the result with set_stream. A new stream knows nothing of the key
// used on the old one, so a stored key is handed over again each time.
zvfile_ctx *log_file_reopen(log_file *t, const char *mode)
{
    zvfile_ctx *s = zvsopen(t->path, mode, k_share);
    if (s != nullptr && t->key[0] != '\0')
        zvfile_crypt_open(s, "", t->key);
    return s;
}

int log_file_write(log_file *t, int level, const char *tag, const char *text, int len)
{
    // An empty path means no successful open. A pcap target gets its records through the record
    // hook, so the text form is dropped and counts as success.
    if (t->path[0] == '\0' || t->kind == LOG_FILE_KIND_PCAP)
        return 0;
    if (len < 0)
        len = static_cast<int>(strlen(text));
    // This test must come before the stream is touched: the steps below reopen files and allocate
    // memory, while the crash path needs only the descriptor.
    if (log2_crash_active())
        return crash_write(t, level, tag, text, len);

    // A file removed or moved away is made again; a stream closed by an
    // earlier failed reopen is opened again too, so the target never stops
    // for good.
    if (t->stream == nullptr || os_is_file(t->path) != 1) {
        close_stream(t);
        // Mode "a+" holds even for a target set to "w", so records already in the file survive a
        // reopen.
        set_stream(t, log_file_reopen(t, "a+"));
        if (t->stream == nullptr)
            return -1;
    }
    char prefix[8192];
    const int plen = build_prefix(prefix, sizeof(prefix), level, tag);
    if (write_record(t->stream, prefix, plen, text, len) != 0) {
        log2_dbg_printf("log_file_write: fwrite error\n");
        // One retry on a fresh stream. When that fails too, the stream stays closed, and the next
        // record starts with the reopen above.
        close_stream(t);
        set_stream(t, log_file_reopen(t, "a+"));
        if (t->stream == nullptr)
            return -1;
        if (write_record(t->stream, prefix, plen, text, len) != 0) {
            close_stream(t);
            return -1;
        }
    }

    log_cap cap{t->stream, stream_size, stream_read_at};
    char *kept = nullptr;
    size_t kept_len = 0;
    // The tail is in memory before "w+" empties the file, so this order must stay. With the
    // default cap, a file that reaches 2097152 bytes shrinks to at most its last 1048576, less the
    // cut first line.
    if (log_cap_take_tail(&cap, t->max_size, &kept, &kept_len) == 1) {
        close_stream(t);
        set_stream(t, log_file_reopen(t, "w+"));
        if (t->stream != nullptr) {
            zvwrite(kept, 1, static_cast<uint32_t>(kept_len), t->stream);
            zvflush(t->stream);
        }
        os_free(kept);
    }
    // The cap check moves the stream position, and the next record belongs at the end.
    if (t->stream != nullptr)
        zvseek(t->stream, 0, SEEK_END);
    return 0;
}

// Does nothing for a part that is not open, so it may be called repeatedly. It leaves path set, so
// a later text record opens the file again in append mode.
int log_file_close(log_file *t)
{
    log_file_pcap_close(t);
    close_stream(t);
    return 0;
}

int log_file_exit(log_file *t)
{
    return log_file_close(t);
}

int log_file_open(log_file *t, const char *name)
{
    PL_ASSERT_TAG("tag", name != nullptr);
    log_file_close(t);
    // The path is stored again only at the very end. After a failed open it stays empty, and
    // log_file_write then ignores records instead of trying to reopen.
    t->path[0] = '\0';
    char expanded[4096];
    str_expand_vars_buf(name, expanded, sizeof(expanded));
    // The glob form is made from the name as configured, not from the expanded one, because
    // log_file_set_max_num needs it to match files of earlier expansions too.
    str_expand_vars_glob_buf(name, t->pattern, sizeof(t->pattern));

    char joined[8192];
    if (!path_is_absolute(expanded) && t->dir[0] != '\0')
        snprintf(joined, sizeof(joined), "%s%c%s", t->dir, '/', expanded);
    else
        snprintf(joined, sizeof(joined), "%s", expanded);
    char path[4096];
    path[0] = '\0';
    path_get_abs(joined, nullptr, path, sizeof(path));
    char shown_path[URL_BUF_SIZE];
    char shown_buf[URL_BUF_SIZE];
    log2_dbg_printf("log_file_path=[%s] buf=[%s]\n", os_path_log(path, shown_path), os_path_log(expanded, shown_buf));

    const size_t plen = strlen(path);
    // The ending is compared with case: "a.pcap" is a pcap file, "a.PCAP" a text file. The length
    // test keeps the pointer inside short paths.
    t->kind = plen >= 5 && strcmp(path + plen - 5, ".pcap") == 0 ? LOG_FILE_KIND_PCAP : LOG_FILE_KIND_TEXT;
    if (t->kind == LOG_FILE_KIND_PCAP) {
        if (log_file_pcap_open(t, path) != 0) {
            log2_dbg_printf("bsvf_pcap_file %s err\n", os_path_log(path, shown_path));
            return -1;
        }
    } else {
        // The configured mode counts only here: "w" becomes "w+" and empties an existing file, "a"
        // becomes "a+" and keeps it.
        const char mode[3] = {t->mode[0], '+', '\0'};
        zvfile_ctx *s = zvsopen(path, mode, k_share);
        if (s == nullptr) {
            log2_dbg_printf("fopen [%s] failed\n", os_path_log(path, shown_path));
            return -1;
        }
        set_stream(t, s);
    }
    snprintf(t->path, sizeof(t->path), "%s", path);
    return 0;
}

int log_file_set_dir(log_file *t, const char *dir)
{
    if (dir == nullptr)
        return 0;
    char buf[4096];
    if (path_is_absolute(dir)) {
        snprintf(buf, sizeof(buf), "%s", dir);
    } else {
        char exe[4096];
        exe[0] = '\0';
        os_exe_get_dir(exe, sizeof(exe));
        path_join(buf, sizeof(buf), exe, dir);
    }
    // A failure is only reported. The directory is stored all the same, and a later open shows
    // whether it can be used.
    if (os_mkdirs(buf) != 0) {
        char shown[URL_BUF_SIZE];
        log2_dbg_printf("os_mkdirs %s failed\n", os_path_log(buf, shown));
    }
    snprintf(t->dir, sizeof(t->dir), "%s", buf);
    return 0;
}

int log_file_set_mode(log_file *t, const char *mode)
{
    if (mode == nullptr || (strcmp(mode, "a") != 0 && strcmp(mode, "w") != 0)) {
        log2_dbg_printf("mode %s err\n", mode != nullptr ? mode : "(null)");
        return -1;
    }
    // Takes effect at the next log_file_open; a file already open is left as it is.
    t->mode[0] = mode[0];
    t->mode[1] = '\0';
    return 0;
}

int log_file_set_size(log_file *t, int n)
{
    // The lower limit also keeps the value above zero, where log_cap_take_tail would switch the
    // cap off.
    t->max_size = n < 1024 ? 1024 : n;
    return 0;
}

int log_file_set_max_num(log_file *t, int n)
{
    // The pattern is set by log_file_open, so pruning does nothing before the first open. A
    // pattern "sub/app*.log" is passed on as "app*.log".
    if (n > 1 && t->dir[0] != '\0' && t->pattern[0] != '\0') {
        // The pattern may carry directories of the configured name: only its
        // last part names files of dir.
        const char *base = strrchr(t->pattern, '/');
        os_dir_prune(t->dir, base != nullptr ? base + 1 : t->pattern, n);
    }
    return 0;
}

int log_file_set_key(log_file *t, const char *key)
{
    // Stored before the stream is checked, so the key is kept for later reopens even when the
    // result is -1. NULL keeps the earlier key and applies it again.
    if (key != nullptr)
        snprintf(t->key, sizeof(t->key), "%s", key);
    if (t->stream == nullptr)
        return -1;
    return zvfile_crypt_open(t->stream, "", t->key);
}

const char *log_file_get_path(log_file *t)
{
    return t->path;
}

int log_file_get_max_size(log_file *t)
{
    return t->max_size;
}

int log_file_get_fd(log_file *t)
{
    // Asks the stream itself, so a pcap target gives -1.
    if (t->stream == nullptr)
        return -1;
    return zvfileno(t->stream);
}
