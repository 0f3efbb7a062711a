// The logger core: the log call, the line fields, the targets and the
// process-wide default logger.
#include "liblog/log2.h"

#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "liblog/logcap.h"
#include "roreri/comm/verr.h"
#include "roreri/env/os_malloc.h"
#include "roreri/env/pl_proc.h"
#include "roreri/os/os_sysinfo.h"
#include "roreri/os/os_time.h"

namespace {

// Process-wide state.  Only atomics and plain pointers: a crit line may call
// exit from any thread, so nothing here has a destructor.
std::atomic<log2_ctx *> g_default{nullptr};
std::atomic<int> g_shutdown{0};
std::atomic<int> g_default_state{0};
std::atomic<int> g_dbg{0};
// Set while this thread creates the default logger (an allocation failure
// during the creation logs, and must not try to create it again).
thread_local bool t_creating = false;
// Set while this thread is inside the crash entry.
thread_local int t_crash = 0;

template <typename T>
T load(T &field)
{
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

// Colour index of a level for the console.
int level_color(int level)
{
    switch (level) {
    case LOG2_CRIT:
        return 9;
    case LOG2_ERR:
        return 8;
    case LOG2_WARN:
        return 7;
    case LOG2_NOTI:
        return 2;
    case LOG2_DBG:
        return 5;
    case LOG2_VERB:
        return 3;
    default:
        return 0;
    }
}

// A line under construction in a fixed buffer; text that does not fit is
// cut at the end of the buffer.
struct line_buf {
    char *data;
    size_t size;
    size_t len;

    [[gnu::format(printf, 2, 3)]] void add(const char *fmt, ...)
    {
        if (len + 1 >= size)
            return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(data + len, size - len, fmt, ap);
        va_end(ap);
        if (n > 0)
            len += static_cast<size_t>(n) < size - len ? static_cast<size_t>(n) : size - len - 1;
    }
    void add_str(const char *s)
    {
        size_t n = strlen(s);
        size_t room = size - 1 - len;
        if (n > room)
            n = room;
        memcpy(data + len, s, n);
        len += n;
        data[len] = '\0';
    }
    // A final newline; a full buffer gets it as its last character.
    void end_line()
    {
        if (len > 0 && data[len - 1] == '\n')
            return;
        if (len + 1 < size) {
            data[len++] = '\n';
            data[len] = '\0';
        } else {
            data[size - 2] = '\n';
        }
    }
};


// Console output of the crash entry: one write of colour, line and reset.
void crash_console(int color, const char *line, size_t len)
{
    char buf[LOG2_LINE_SIZE + 32];
    const char *code = os_color_code(color);
    size_t cl = strlen(code);
    memcpy(buf, code, cl);
    memcpy(buf + cl, line, len);
    size_t n = cl + len;
    if (color != 0) {
        memcpy(buf + n, "\033[0m", 4);
        n += 4;
    }
    log_write_all(2, buf, n);
}

int write_imp(log2_ctx *c, uint32_t level_flags, const char *tag, const char *line, int len,
              const char *body, bool crash)
{
    const int level = static_cast<int>(level_flags & LOG_LEVEL_MASK);
    if (level > load(c->level))
        return 0;
    if (len == -1)
        len = static_cast<int>(strlen(line));

    char tagbuf[LOG2_TAG_SIZE];
    tagbuf[0] = '\0';
    if (tag != nullptr && strlen(tag) < sizeof(tagbuf))
        strcpy(tagbuf, tag);

    log2_level_cb lo = load(c->cb_low);
    log2_level_cb hi = load(c->cb_high);
    if (lo != nullptr && hi != nullptr) {
        if (level <= LOG2_WARN)
            lo(level, tagbuf, line, len);
        else
            hi(level, tagbuf, line, len);
    }

    if (load(c->shell_on) && level <= load(c->shell_level)) {
        int color = 0;
        if ((load(c->flags) & LOG2_FLAG_COLOR) && level >= LOG2_CRIT && level <= LOG2_VERB)
            color = level_color(level);
        if (crash) {
            crash_console(color, line, static_cast<size_t>(len));
        } else {
            os_color_fputs(stderr, color, line);
            fflush(stderr);
        }
    }

    if (load(c->file_on)) {
        if (body != nullptr)
            log_file_write(&c->file, level, tagbuf, body, static_cast<int>(strlen(body)));
        else
            log_file_write(&c->file, level, tagbuf, line, len);
    }
    if (load(c->syslog_on))
        log_net_write(&c->syslog, level, tagbuf, line, len);

    str_tail_buf_add(&c->recent_buf, line);

    if (level == LOG2_CRIT && !(level_flags & (LOG_F_NOEXIT | LOG_F_RAW)) && !crash)
        exit(1);
    return 0;
}

// The record's place and flags, common to the log call, puts and the crash
// entry.
struct rec {
    uint32_t level_flags;
    const char *tag;
    const char *file;
    int line;
    const char *func;
    int eno;
};

// Cancellation is held off while a thread is inside the locked part: a thread
// cancelled there (its callbacks and targets write, flush and wait) would
// leave the lock taken and every later log call of the logger blocked.
class no_cancel {
public:
    no_cancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
    ~no_cancel() { pthread_setcancelstate(old_, nullptr); }

private:
    int old_ = PTHREAD_CANCEL_ENABLE;
};

// The locked part: enter the guard, build the prefix fields.
void enter(log2_ctx *c)
{
    std::atomic_ref<int32_t>(c->busy).fetch_add(1, std::memory_order_seq_cst);
    std::atomic_ref<uint32_t>(c->owner_tid).store(pl_gettid(), std::memory_order_relaxed);
}

void leave(log2_ctx *c)
{
    std::atomic_ref<uint32_t>(c->owner_tid).store(0, std::memory_order_relaxed);
    std::atomic_ref<int32_t>(c->busy).fetch_sub(1, std::memory_order_seq_cst);
    mutex_unlock(c->mutex);
}

void build_prefix(log2_ctx *c, const rec &r, line_buf &lb, str_buf *body)
{
    const uint32_t flags = load(c->flags);
    char tmp[LOG2_TAG_SIZE];
    if (flags & LOG2_FLAG_TIME) {
        tmp[0] = '\0';
        os_get_time_now_type(OS_TIME_TIME, tmp, sizeof(tmp));
        lb.add("%s ", tmp);
    } else if (flags & LOG2_FLAG_TIME_MS) {
        tmp[0] = '\0';
        os_get_time_now_type(OS_TIME_TIME_MS, tmp, sizeof(tmp));
        lb.add("%s ", tmp);
    }
    if (flags & LOG2_FLAG_TID)
        lb.add("[%u] ", pl_gettid());
    if (flags & LOG2_FLAG_TID_NAME) {
        tmp[0] = '\0';
        os_thread_name_get(tmp, sizeof(tmp));
        lb.add("[%s] ", tmp);
    }
    if (flags & LOG2_FLAG_FILE) {
        const char *f = r.file != nullptr ? r.file : "";
        if (flags & LOG2_FLAG_FILE_BASE) {
            for (const char *p = f; *p; p++)
                if (*p == '/' || *p == '\\')
                    f = p + 1;
        }
        lb.add("[%s:%d] ", f, r.line);
    }
    if ((flags & LOG2_FLAG_FUNC) && r.func != nullptr) {
        lb.add("%s(): ", r.func);
        if (body != nullptr)
            str_buf_printf(body, "%s(): ", r.func);
    }
}

// Message, errno text, hook and targets.  hook_msg is what the hook receives.
void finish(log2_ctx *c, const rec &r, line_buf &lb, str_buf *body, const char *msg, line_buf *msgb,
            const char *hook_msg, bool crash)
{
    if (body != nullptr)
        str_buf_append_str(body, msg);
    lb.add_str(msg);
    if (r.level_flags & LOG_F_ERRNO) {
        // the C library's texts are short; a longer one is cut
        char ebuf[256];
        os_errno2str_buf(r.eno, ebuf, sizeof(ebuf));
        lb.add("%s\n", ebuf);
        if (msgb != nullptr)
            msgb->add("%s\n", ebuf);
        if (body != nullptr)
            str_buf_printf(body, "%s\n", ebuf);
    }
    bsv_log_hook(r.level_flags, r.tag, r.file, r.line, r.func, hook_msg);
    if (r.level_flags & LOG_F_RAW)
        return;
    lb.end_line();
    if (body != nullptr)
        str_buf_append_chr_once(body, '\n');
    write_imp(c, r.level_flags, r.tag, lb.data, static_cast<int>(lb.len),
              body != nullptr ? str_buf_get(body) : nullptr, crash);
}

// Common checks before the lock.  Returns the logger, or NULL with *result set.
log2_ctx *admit(log2_ctx *ctx, rec &r, int *result)
{
    *result = 0;
    if (g_shutdown.load(std::memory_order_acquire)) {
        *result = -1;
        return nullptr;
    }
    log2_ctx *c = log2_get(ctx);
    if (c == nullptr) {
        *result = -1;
        return nullptr;
    }
    if (r.tag != nullptr && r.tag[0] == '\0')
        r.tag = "tag";
    return c;
}

bool filtered(log2_ctx *c, const rec &r)
{
    if (static_cast<int>(r.level_flags & LOG_LEVEL_MASK) > load(c->level))
        return true;
    // A thread inside a log call of this logger (an allocation failure or a
    // string overflow while formatting, a callback) is dropped, so that it
    // never locks against itself.
    return std::atomic_ref<int32_t>(c->busy).load() != 0 &&
           std::atomic_ref<uint32_t>(c->owner_tid).load(std::memory_order_relaxed) == pl_gettid();
}

// Taken the lock: is the logger still open?  The default logger's body is
// released at shutdown, so a call that passed the first test before the
// shutdown must not go on.
bool still_open()
{
    return g_shutdown.load(std::memory_order_acquire) == 0;
}

void free_owned(log2_ctx *c)
{
    log_bsv_udp_close(&c->bsv);
    log_net_close(&c->syslog);
    log_file_exit(&c->file);
    str_buf_free(c->body);
    c->body = nullptr;
    os_free(c->lines);
    c->lines = nullptr;
}

} // namespace

// Writes the whole text to a descriptor, without the C library's streams.
void log_write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

log2_ctx *log2_new()
{
    log2_ctx *c = static_cast<log2_ctx *>(os_malloc0(sizeof(log2_ctx)));
    if (c == nullptr)
        return nullptr;
    c->mutex = mutex_malloc();
    c->body = str_buf_new();
    // A log call may come from deep inside nested opens on a small thread
    // stack: its line buffers are the logger's, taken under its lock (a
    // thread never re-enters the locked part of the same logger).
    c->lines = static_cast<char *>(os_malloc(2 * LOG2_LINE_SIZE));
    if (c->mutex == nullptr || c->body == nullptr || c->lines == nullptr) {
        mutex_free(c->mutex);
        str_buf_free(c->body);
        os_free(c->lines);
        os_free(c);
        return nullptr;
    }
    c->flags = LOG2_DEFAULT_FLAGS;
    c->level = LOG2_DBG;
    c->shell_on = 1;
    c->shell_level = LOG2_DBG;
    str_tail_buf_init(&c->recent_buf, c->recent, sizeof(c->recent));
    log_file_init(&c->file);
    log_net_init(&c->syslog, c);
    log_bsv_udp_init(&c->bsv);
    return c;
}

log2_ctx *log2_get(log2_ctx *ctx)
{
    if (ctx != nullptr)
        return ctx;
    log2_ctx *c = g_default.load(std::memory_order_acquire);
    if (c != nullptr || t_creating || g_shutdown.load(std::memory_order_acquire))
        return c;
    // First use: two threads may get here at once; one record wins, the
    // other is released.
    t_creating = true;
    log2_ctx *fresh = log2_new();
    t_creating = false;
    if (fresh == nullptr)
        return nullptr;
    log2_ctx *expected = nullptr;
    if (!g_default.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
        free_owned(fresh);
        mutex_free(fresh->mutex);
        os_free(fresh);
        return expected;
    }
    // Only the default logger's creation sets the state: a separate logger
    // made later must not hand the default to the next settings loader.
    int unset = 0;
    g_default_state.compare_exchange_strong(unset, 1);
    return fresh;
}

log2_ctx *log2_default_claim()
{
    log2_ctx *c = log2_get(nullptr);
    if (c == nullptr)
        return nullptr;
    int state = g_default_state.load();
    while (state != 2) {
        // 0: the creator has not stored its state yet.
        if (g_default_state.compare_exchange_weak(state, 2))
            return c;
    }
    return nullptr;
}

log2_ctx *log2_default_peek()
{
    return g_default.load(std::memory_order_acquire);
}

int log2_vprintf(log2_ctx *ctx, uint32_t level_flags, const char *tag, const char *file, int line,
                 const char *func, const char *fmt, va_list ap)
{
    const int saved = errno;
    rec r{level_flags, tag, file, line, func, saved};
    int result;
    log2_ctx *c = admit(ctx, r, &result);
    if (c == nullptr) {
        errno = saved;
        return result;
    }
    log2_forward_cb fwd = load(c->forward);
    if (fwd != nullptr) {
        va_list cp;
        va_copy(cp, ap);
        fwd(level_flags, r.tag, file, line, func, saved, fmt, cp);
        va_end(cp);
        errno = saved;
        return 0;
    }
    if (filtered(c, r)) {
        errno = saved;
        return 0;
    }

    no_cancel nc;
    mutex_lock(c->mutex);
    if (!still_open()) {
        mutex_unlock(c->mutex);
        errno = saved;
        return -1;
    }
    enter(c);
    str_buf_clear(c->body);
    char *line_mem = c->lines;
    char *msg_mem = c->lines + LOG2_LINE_SIZE;
    line_mem[0] = '\0';
    msg_mem[0] = '\0';
    line_buf lb{line_mem, LOG2_LINE_SIZE, 0};
    line_buf mb{msg_mem, LOG2_LINE_SIZE, 0};
    build_prefix(c, r, lb, c->body);

    char *text = nullptr;
    va_list cp;
    va_copy(cp, ap);
    result = os_vasprintf(&text, fmt, cp);
    va_end(cp);
    if (result < 0 || text == nullptr) {
        mb.add_str("!!! vasprintf faild not msg !!!");
        result = -1;
    } else {
        mb.add_str(text);
    }
    os_free(text);

    finish(c, r, lb, c->body, msg_mem, &mb, msg_mem, false);
    leave(c);
    errno = saved;
    return result;
}

int log2_printf(log2_ctx *ctx, uint32_t level_flags, const char *tag, const char *file, int line,
                const char *func, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = log2_vprintf(ctx, level_flags, tag, file, line, func, fmt, ap);
    va_end(ap);
    return r;
}

int log2_puts(log2_ctx *ctx, uint32_t level_flags, const char *tag, const char *file, int line,
              const char *func, const char *msg)
{
    const int saved = errno;
    rec r{level_flags, tag, file, line, func, saved};
    int result;
    log2_ctx *c = admit(ctx, r, &result);
    if (c == nullptr || filtered(c, r)) {
        errno = saved;
        return result;
    }
    if (msg == nullptr)
        msg = "";
    no_cancel nc;
    mutex_lock(c->mutex);
    if (!still_open()) {
        mutex_unlock(c->mutex);
        errno = saved;
        return -1;
    }
    enter(c);
    str_buf_clear(c->body);
    char *line_mem = c->lines;
    line_mem[0] = '\0';
    line_buf lb{line_mem, LOG2_LINE_SIZE, 0};
    build_prefix(c, r, lb, c->body);
    finish(c, r, lb, c->body, msg, nullptr, msg, false);
    leave(c);
    errno = saved;
    return 0;
}

int log2_crash_printf(log2_ctx *ctx, uint32_t level_flags, const char *tag, const char *file, int line,
                      const char *func, const char *fmt, ...)
{
    const int saved = errno;
    if (g_shutdown.load(std::memory_order_acquire))
        return -1;
    if (tag != nullptr && tag[0] == '\0')
        tag = "tag";
    rec r{level_flags | LOG_F_NOEXIT, tag, file, line, func, saved};
    char msg_mem[LOG2_LINE_SIZE];
    // Never create the default logger here: that allocates.
    log2_ctx *c = ctx != nullptr ? ctx : g_default.load(std::memory_order_acquire);
    if (c == nullptr) {
        // No logger yet: the line goes straight to standard error.
        if (level_flags & LOG_F_RAW)
            return 0;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(msg_mem, sizeof(msg_mem), fmt, ap);
        va_end(ap);
        if (n < 0)
            return -1;
        line_buf mb{msg_mem, sizeof(msg_mem), strlen(msg_mem)};
        mb.end_line();
        log_write_all(2, msg_mem, mb.len);
        errno = saved;
        return n;
    }
    if (static_cast<int>(level_flags & LOG_LEVEL_MASK) > load(c->level))
        return 0;
    // Only a free lock: the crashing thread may hold it, or another thread
    // that will never run again.
    if (!mutex_trylock(c->mutex))
        return 0;
    if (!still_open()) {
        mutex_unlock(c->mutex);
        return -1;
    }
    enter(c);
    char line_mem[LOG2_LINE_SIZE];
    line_mem[0] = '\0';
    line_buf lb{line_mem, sizeof(line_mem), 0};
    build_prefix(c, r, lb, nullptr);
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(msg_mem, sizeof(msg_mem), fmt, ap);
    va_end(ap);
    if (n < 0) {
        strcpy(msg_mem, "!!! vasprintf faild not msg !!!");
    }
    line_buf mb{msg_mem, sizeof(msg_mem), strlen(msg_mem)};
    t_crash = 1;
    finish(c, r, lb, nullptr, msg_mem, &mb, msg_mem, true);
    t_crash = 0;
    leave(c);
    errno = saved;
    return n;
}

int log2_crash_active()
{
    return t_crash;
}

int log2_write(log2_ctx *ctx, uint32_t level_flags, const char *tag, const char *line, int len,
               const char *body)
{
    log2_ctx *c = log2_get(ctx);
    if (c == nullptr || line == nullptr)
        return 0;
    return write_imp(c, level_flags, tag, line, len, body, false);
}

int log2_write_line(log2_ctx *ctx, uint32_t level_flags, const char *tag, const char *line, int len)
{
    if (g_shutdown.load(std::memory_order_acquire))
        return 0;
    return log2_write(ctx, level_flags, tag, line, len, nullptr);
}

int log2_exit(log2_ctx *ctx)
{
    log2_ctx *def = g_default.load(std::memory_order_acquire);
    if (ctx != nullptr && ctx != def) {
        free_owned(ctx);
        mutex_free(ctx->mutex);
        os_free(ctx);
        return 0;
    }
    int expected = 0;
    if (!g_shutdown.compare_exchange_strong(expected, 1, std::memory_order_acq_rel))
        return 0;
    def = g_default.load(std::memory_order_acquire);
    if (def != nullptr) {
        // Calls that passed the shutdown test before it was set finish first;
        // later ones see the shutdown under the lock.  The record and its
        // mutex are never released: other threads may still be about to take
        // the lock.
        mutex_lock(def->mutex);
        free_owned(def);
        mutex_unlock(def->mutex);
    }
    bsv_exit();
    os_thread_name_exit();
    return 0;
}

int log2_set_forward(log2_ctx *ctx, log2_forward_cb forward)
{
    log2_ctx *c = log2_get(ctx);
    if (c != nullptr)
        std::atomic_ref<log2_forward_cb>(c->forward).store(forward);
    return 0;
}

int log2_get_busy(log2_ctx *ctx)
{
    log2_ctx *c = log2_get(ctx);
    return c != nullptr ? std::atomic_ref<int32_t>(c->busy).load() : 0;
}

const char *log2_get_last_msg(log2_ctx *ctx)
{
    log2_ctx *c = log2_get(ctx);
    return c != nullptr ? c->recent : "";
}

int log2_plug_vprintf(uint32_t level_flags, const char *tag, const char *file, int line, const char *func,
                      int eno, const char *fmt, va_list ap)
{
    if (level_flags & LOG_F_ERRNO)
        errno = eno;
    return log2_vprintf(nullptr, level_flags, tag, file, line, func, fmt, ap);
}

int log2_plug_printf(uint32_t level_flags, const char *tag, const char *file, int line, const char *func,
                     int eno, const char *fmt, ...)
{
    (void)eno;
    va_list ap;
    va_start(ap, fmt);
    int r = log2_vprintf(nullptr, level_flags, tag, file, line, func, fmt, ap);
    va_end(ap);
    return r;
}

void log2_dbg_set(int on)
{
    g_dbg.store(on != 0);
}

int log2_dbg_printf(const char *fmt, ...)
{
    if (!g_dbg.load())
        return 0;
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    fputs(buf, stderr);
    fflush(stderr);
    return 0;
}

int log2_level_pick(int set, int error, int level_a, int level_b)
{
    if (error)
        return LOG2_ERR;
    return set ? level_a : level_b;
}

int log2_level_pick_timed(int time_check, int error, uint64_t *stamp, int level_a, int level_b)
{
    if (error)
        return LOG2_ERR;
    if (!time_check || stamp == nullptr)
        return level_b;
    const uint64_t now = os_mono_ms();
    if (now - *stamp >= 3000) {
        // The stamp restarts, so the next warning comes 3 s later.
        *stamp = now;
        return LOG2_WARN;
    }
    return level_a;
}

int log2_set_thread_name(const char *name)
{
    if (name == nullptr)
        return os_thread_name_del();
    return os_thread_name_set(name);
}
