// The logger: one log call for every library, its levels and flag bits, the
// logger record and the process-wide default logger.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "liblog/logbsv.h"
#include "liblog/logfile.h"
#include "liblog/lognet.h"
#include "roreri/env/pl_proc.h"
#include "roreri/string/str_buf.h"

// Levels: the low byte of level_flags.  A record passes a logger when its
// level is not above the logger's level.
enum log_level {
    LOG2_CRIT = 2,
    LOG2_ERR = 3,
    LOG2_WARN = 4,
    LOG2_NOTI = 5,
    LOG2_INFO = 6,
    LOG2_DBG = 7,
    LOG2_VERB = 8,
};

#define LOG_LEVEL_MASK 0x00ffu
// Append the text of the errno saved on entry as "%s\n" (end formats with ": ").
#define LOG_F_ERRNO 0x100u
// A crit record does not end the process.
#define LOG_F_NOEXIT 0x200u
// The log-channel hook also hands the record to the UDP log sink.
#define LOG_F_NET 0x400u
// No newline and no callback, console, file or syslog: only the hook.
#define LOG_F_RAW 0x800u

// Line-prefix flags of a logger.
#define LOG2_FLAG_TID 0x01u       // "[%u] " kernel thread id
#define LOG2_FLAG_TIME 0x02u      // "%02d:%02d:%02d "
#define LOG2_FLAG_FUNC 0x04u      // "%s(): "
#define LOG2_FLAG_FILE 0x08u      // "[%s:%d] "
#define LOG2_FLAG_FILE_BASE 0x10u // the file as its base name
#define LOG2_FLAG_COLOR 0x20u     // console coloured by level
#define LOG2_FLAG_TIME_MS 0x40u   // "%02d:%02d:%02d.%03d " when TIME is clear
#define LOG2_FLAG_TID_NAME 0x80u  // "[%s] " thread label

#define LOG2_DEFAULT_FLAGS 0x27u
#define LOG2_LINE_SIZE 8192
#define LOG2_RECENT_SIZE 1024
#define LOG2_TAG_SIZE 256

// Level callback: the finished line (prefix fields and final newline).
typedef void (*log2_level_cb)(int level, const char *tag, const char *line, int len);
// Forward callback: receives every log call of its logger instead of the
// logger; its result is ignored.
typedef int (*log2_forward_cb)(uint32_t level_flags, const char *tag, const char *file, int line,
                               const char *func, int eno, const char *fmt, va_list ap);

// One logger.  Fields read outside the lock (busy, owner_tid, the levels,
// flags, switches and callbacks) are accessed atomically by the logger.
struct log2_ctx {
    int32_t busy;        // log calls inside the locked part
    uint32_t owner_tid;  // thread inside the locked part, 0 when none
    pl_mutex mutex;      // serialises building and writing a record
    uint32_t flags;      // line-prefix flags
    int32_t level;       // records above it are dropped
    uint8_t shell_on;    // console output on
    int32_t shell_level; // records above it are not written to the console
    uint8_t file_on;     // log file output on
    uint8_t syslog_on;   // syslog output on
    log2_level_cb cb_high;  // levels 5 and above
    log2_level_cb cb_low;   // levels 4 and below
    log2_forward_cb forward;
    char recent[LOG2_RECENT_SIZE];  // memory of the most recent lines
    str_tail_buf recent_buf;        // keep-last-lines buffer over recent
    str_buf *body;  // record body without prefix fields, rebuilt by every call
    char *lines;    // the line and the message of a call (LOG2_LINE_SIZE each), used under the mutex
    log_file file;
    log_net syslog;
    log_bsv_udp bsv;
};

// The log call.  ctx NULL is the default logger, created on first use.
// Result: the message length; 0 when dropped (level, re-entry) or forwarded;
// -1 after shutdown or when formatting failed.  errno is kept.  A crit record
// without NOEXIT and RAW ends the process with status 1.
[[gnu::format(printf, 7, 8)]] int log2_printf(log2_ctx *ctx, uint32_t level_flags, const char *tag,
                                             const char *file, int line, const char *func, const char *fmt,
                                             ...);
int log2_vprintf(log2_ctx *ctx, uint32_t level_flags, const char *tag, const char *file, int line,
                 const char *func, const char *fmt, va_list ap);
// A finished message; skips the forward callback.  0, or -1 after shutdown.
int log2_puts(log2_ctx *ctx, uint32_t level_flags, const char *tag, const char *file, int line,
              const char *func, const char *msg);
// Entry of the crash handler: formats into a fixed buffer without allocating
// and takes the logger's lock only when it is free; a busy lock skips the
// record (result 0).  Never ends the process.
[[gnu::format(printf, 7, 8)]] int log2_crash_printf(log2_ctx *ctx, uint32_t level_flags, const char *tag,
                                                   const char *file, int line, const char *func,
                                                   const char *fmt, ...);
// 1 while this thread runs log2_crash_printf: the hook and the targets then
// use only calls that are safe inside a signal handler.
int log2_crash_active();
// Hands a finished line to the targets, the recent lines and the crit exit.
int log2_write(log2_ctx *ctx, uint32_t level_flags, const char *tag, const char *line, int len,
               const char *body);
int log2_write_line(log2_ctx *ctx, uint32_t level_flags, const char *tag, const char *line, int len);

// The logger itself, or the default logger (created once) for NULL.
log2_ctx *log2_get(log2_ctx *ctx);
// The default logger when it exists, without creating it (crash path).
log2_ctx *log2_default_peek();
// A new logger with the defaults (flags 0x27, level 7, console on at 7).
log2_ctx *log2_new();
// The default logger (created when missing) for the first settings loader
// that asks after its creation; NULL once it has been taken.
log2_ctx *log2_default_claim();
// Closes a logger.  For the default logger (NULL): once; sets the shutdown
// after which every log call returns -1, closes the targets and releases
// what the logger owns; the record itself stays.  0.
int log2_exit(log2_ctx *ctx);
int log2_set_forward(log2_ctx *ctx, log2_forward_cb forward);
int log2_get_busy(log2_ctx *ctx);
// The most recent whole lines written (at most 1023 characters).
const char *log2_get_last_msg(log2_ctx *ctx);

// Entries for plug-in modules: records go to this process's default logger.
[[gnu::format(printf, 7, 8)]] int log2_plug_printf(uint32_t level_flags, const char *tag, const char *file,
                                                  int line, const char *func, int eno, const char *fmt, ...);
int log2_plug_vprintf(uint32_t level_flags, const char *tag, const char *file, int line, const char *func,
                      int eno, const char *fmt, va_list ap);

// The logger's own diagnostics on standard error, when the debug switch is on.
[[gnu::format(printf, 1, 2)]] int log2_dbg_printf(const char *fmt, ...);
void log2_dbg_set(int on);

int log2_level_pick(int set, int error, int level_a, int level_b);
int log2_level_pick_timed(int time_check, int error, uint64_t *stamp, int level_a, int level_b);
// Registers the calling thread's label for log lines; NULL removes it.
int log2_set_thread_name(const char *name);

// Log macro family of a library: passes its tag and the caller's place.
#define LOG2_TAG_PRINTF(tag, level_flags, ...) \
    log2_printf(NULL, (level_flags), (tag), __FILE__, __LINE__, __func__, __VA_ARGS__)

#include "liblog/log2_ctl.h"
