// Control of a logger: the command call, level names, flag words, small
// accessors and the settings dump.
#pragma once

#include <cstdint>

struct log2_ctx;
struct log_file;

enum log2_cmd {
    LOG2_SET_LEVEL = 1,            // arg: level number
    LOG2_SET_FLAGS = 2,            // arg: flag bits
    LOG2_SET_LEVEL_STR = 3,        // arg: level name (unknown: -1, drops every record)
    LOG2_SET_SHELL_LEVEL_STR = 4,  // arg: level name (unknown: -1, console silent)
    LOG2_SET_FLAGS_STR = 5,        // arg: flag words
    LOG2_SET_HIGH_CALLBACK = 6,    // arg: log2_level_cb for levels 5 and above
    LOG2_SET_LOW_CALLBACK = 7,     // arg: log2_level_cb for levels 4 and below
    LOG2_GET_LEVEL = 8,            // arg: int*, len >= 4
    LOG2_SET_FILE = 20,            // arg: file name
    LOG2_SET_FILE_DIR = 21,        // arg: directory
    LOG2_SET_FILE_SIZE = 22,       // arg: byte count
    LOG2_SET_MAX_NUM_FILE = 23,    // arg: count
    LOG2_SET_KEY = 24,             // arg: key text
    LOG2_SET_BSVLOG = 30,          // arg: URL
    LOG2_SET_SYSLOG = 31,          // arg: URL
    LOG2_SHELL_ENABLE = 40,        // arg: 0 or 1
    LOG2_FILE_ENABLE = 42,         // arg: 0 or 1
    LOG2_SYSLOG_ENABLE = 43,       // arg: 0 or 1
};

// Passes a number as the arg of log2_ioctl.
#define LOG2_ARG(n) ((const void *)(intptr_t)(n))

// One control command; ctx NULL is the default logger.  0 unless the command
// says otherwise; an unknown command prints "Invalid command code=%d" on
// standard error and gives -1.  Meant for start-up: fields are written
// without the logger's lock.
int log2_ioctl(log2_ctx *ctx, int cmd, const void *arg, int len);

// Reads a logger's settings from the section "log" (name NULL) or
// "log_<name>" of an INI file ("ini_file") or INI text ("ini_str"): debug,
// level, flags, syslog, bsvlog_key, bsvlog, file_dir, file_mode, file,
// max_num_file, key and file_size, in this order; an empty value does
// nothing.  bsvlog_key (32 hex digits) is the process-wide RC4 key of the UDP
// log packets; without it the key is BSV_NET_DEFAULT_KEY (libbsv/bsv_net.h).
// RC4 only obscures the packets: it is not encryption.  The logger is
// the default one for the first call after the default's creation, a new
// one otherwise; it is returned also when loading failed.
log2_ctx *log2_init_imp(const char *type, const char *conf, const char *name);
log2_ctx *log2_init(const char *path, const char *name);
log2_ctx *log2_init_str(const char *text, const char *name);

struct log2_info {
    int level;
    int flags;
    int shell_on;
    int file_on;
    const char *file_name;
    int file_max_size;
    int syslog_on;
    const char *syslog_url;
    const char *bsvlog_url;
};

// level and console level; returns n.
int log2_set_level(log2_ctx *ctx, int n);
// 0, or -1 for an unknown name (nothing changed).
int log2_set_level_str(log2_ctx *ctx, const char *name);
int log2_get_level(log2_ctx *ctx);
const char *log2_get_level_str(log2_ctx *ctx);

// -1 for an unknown name (reported on standard error) or NULL (silent).
int log2_level_from_str(const char *name);
int log2_level_from_upper(const char *name);
// Names of a level; "unkown(%d)" for a level without a name.
const char *log2_level_to_str(int level);
const char *log2_level_to_upper(int level);
const char *log2_level_to_class(int level);
const char *log2_level_names();
const char *log2_level_values();

// Flag bits of words joined by '|', starting from 0x20.
int log_flags_2_int(const char *words);

// Commands 20 then 42; 0.
int log2_set_file(log2_ctx *ctx, const char *name);
log_file *log2_get_file_target(log2_ctx *ctx);
// Descriptor of the open text log file, or -1.
int log2_get_file(log2_ctx *ctx);
void log2_get_info(log2_ctx *ctx, log2_info *info);
// A new text of the settings (the caller frees it with os_free), or NULL.
char *log2_dump_info(log2_ctx *ctx);
