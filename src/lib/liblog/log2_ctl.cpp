// Control of a logger: the command call, level names, flag words, small
// accessors and the settings dump.
//
// The log call reads levels, flags, switches and callbacks without the lock,
// so every write here goes through std::atomic_ref.
#include "liblog/log2.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "libbsv/bsv_net.h"
#include "libconf/conf.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/os_sysinfo.h"
#include "roreri/string/str_atoi.h"
#include "roreri/string/str_size.h"
#include "roreri/string/str_edit.h"
#include "roreri/string/str_url.h"

namespace {

// Changes and reports a logger's settings, from single commands up to a whole INI section.
// log2_ioctl resolves NULL to the default logger, then either stores one field as a relaxed atomic
// or hands the argument to the file, syslog or UDP target. log2_init_imp picks a logger, loads the
// configuration and lets apply_settings work through the section in a fixed order, largely by
// issuing those same commands. The level tables translate between names and numbers, and a further
// table turns flag words into bits. The getters and the settings dump read the same fields back.
struct level_row {
    int id;
    const char *name;
};

// Sorted by id; ids 2 to 8 are rows 0 to 6.
constexpr level_row k_names[] = {{2, "crit"}, {3, "err"},  {4, "warn"}, {5, "noti"},
                                 {6, "info"}, {7, "dbg"}, {8, "verb"}};
constexpr level_row k_upper[] = {{2, "CRIT"}, {3, "ERROR"}, {4, "WARN"},  {5, "NOTI"},
                                 {6, "INFO"}, {7, "DEBUG"}, {8, "VERB"}};
constexpr level_row k_class[] = {{2, "error"}, {3, "error"}, {4, "warning"}, {5, "warning"},
                                 {6, "info"},  {7, "debug"}, {8, "debug"}};
constexpr int k_rows = 7;

// The ids in a table run from 2 to 8 without a gap, so the row is the level minus the first id:
// level 5 gives row 3, "noti" in k_names. A new level has to go into all three tables at its place
// by id, with k_rows raised, or the index picks a wrong row.
const char *name_of(const level_row *table, int level)
{
    if (level >= table[0].id && level <= table[k_rows - 1].id)
        return table[level - table[0].id].name;
    // Each thread has its own buffer, so threads cannot mix their texts, but a second unknown
    // level on the same thread overwrites the first result.
    thread_local char unknown[32];
    snprintf(unknown, sizeof(unknown), "unkown(%d)", level);
    return unknown;
}

// Compares exactly, case included, and stops at the first match. k_class repeats names, so a
// search there for "error" would give 2 and could not give 3.
int id_of(const level_row *table, const char *name)
{
    for (int i = 0; i < k_rows; i++)
        if (strcmp(table[i].name, name) == 0)
            return table[i].id;
    return -1;
}

// T is deduced from both the field and the value, so the two types must match exactly; the casts
// at the calls see to that. With relaxed order a reader gets a whole old or new value, but may see
// two settings change in another order than they were written.
template <typename T>
void store(T &field, T value)
{
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

template <typename T>
T load(T &field)
{
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

// Undoes LOG2_ARG: the number travels in the pointer value itself, which is not dereferenced.
int arg_int(const void *arg)
{
    return static_cast<int>(reinterpret_cast<intptr_t>(arg));
}

const char *arg_str(const void *arg)
{
    return static_cast<const char *>(arg);
}

// The clear bits are taken out before the set bits are put in, so a word can replace what an
// earlier one chose.
struct flag_word {
    const char *word;
    uint32_t clear;
    uint32_t set;
};

// time_ms takes out the TIME bit because the millisecond prefix needs TIME clear. The order of
// words therefore counts: "time|time_ms" goes to 0x22, then 0x60, and shows milliseconds, while
// "time_ms|time" ends at 0x62, where TIME wins.
constexpr flag_word k_flag_words[] = {
    {"no_colour", LOG2_FLAG_COLOR, 0},
    {"time", 0, LOG2_FLAG_TIME},
    {"time_ms", LOG2_FLAG_TIME, LOG2_FLAG_TIME_MS},
    {"func", 0, LOG2_FLAG_FUNC},
    {"tid", 0, LOG2_FLAG_TID},
    {"tid_name", 0, LOG2_FLAG_TID_NAME},
    {"file", 0, LOG2_FLAG_FILE | LOG2_FLAG_FILE_BASE},
};

} // namespace

const char *log2_level_to_str(int level)
{
    return name_of(k_names, level);
}

const char *log2_level_to_upper(int level)
{
    return name_of(k_upper, level);
}

const char *log2_level_to_class(int level)
{
    return name_of(k_class, level);
}

int log2_level_from_str(const char *name)
{
    if (name == nullptr)
        return -1;
    const int level = id_of(k_names, name);
    if (level < 0)
        fprintf(stderr, "error: invalid level [%s]\n", name);
    return level;
}

int log2_level_from_upper(const char *name)
{
    if (name == nullptr)
        return -1;
    const int level = id_of(k_upper, name);
    if (level < 0)
        fprintf(stderr, "error: invalid prefix [%s]\n", name);
    return level;
}

const char *log2_level_names()
{
    return "verb|dbg|info|noti|warn|err|crit";
}

const char *log2_level_values()
{
    return "log.verb=8\nlog.dbg=7\nlog.info=6\nlog.noti=5\nlog.warn=4\nlog.err=3\nlog.crit=2";
}

// Applies the words from left to right to the flags so far. "no_colour|file|tid" goes from 0x20 to
// 0x00, 0x18 and 0x19. NULL gives 0x20, and an unknown word is reported but changes nothing.
int log_flags_2_int(const char *words)
{
    uint32_t flags = LOG2_FLAG_COLOR;
    const char *p = words != nullptr ? words : "";
    while (*p != '\0') {
        const char *end = strchr(p, '|');
        const size_t n = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        if (n > 0) {
            const flag_word *hit = nullptr;
            // The length is compared before the bytes, so "time" does not match the row "time_ms".
            // The word at p ends at a bar, not at a zero, which rules out a plain strcmp.
            for (const flag_word &w : k_flag_words)
                if (strlen(w.word) == n && memcmp(w.word, p, n) == 0)
                    hit = &w;
            if (hit != nullptr)
                flags = (flags & ~hit->clear) | hit->set;
            else
                fprintf(stderr, "Invalid tags: [%.*s]\n", static_cast<int>(n), p);
        }
        // p now stands on a bar or on the final zero; only a bar is stepped over, so the loop
        // still finds the end of the text.
        p += n;
        if (*p == '|')
            p++;
    }
    log2_dbg_printf("log_flags_2_int=%s 0x%x\n", words != nullptr ? words : "", flags);
    return static_cast<int>(flags);
}

int log2_ioctl(log2_ctx *ctx, int cmd, const void *arg, int len)
{
    log2_ctx *c = log2_get(ctx);
    if (c == nullptr)
        return -1;
    switch (cmd) {
    case LOG2_SET_LEVEL:
        store(c->level, static_cast<int32_t>(arg_int(arg)));
        return 0;
    case LOG2_SET_FLAGS:
        store(c->flags, static_cast<uint32_t>(arg_int(arg)));
        return 0;
    case LOG2_SET_LEVEL_STR:
        store(c->level, static_cast<int32_t>(log2_level_from_str(arg_str(arg))));
        return 0;
    case LOG2_SET_SHELL_LEVEL_STR:
        store(c->shell_level, static_cast<int32_t>(log2_level_from_str(arg_str(arg))));
        return 0;
    case LOG2_SET_FLAGS_STR:
        store(c->flags, static_cast<uint32_t>(log_flags_2_int(arg_str(arg))));
        return 0;
    case LOG2_SET_HIGH_CALLBACK:
        store(c->cb_high, reinterpret_cast<log2_level_cb>(const_cast<void *>(arg)));
        return 0;
    case LOG2_SET_LOW_CALLBACK:
        store(c->cb_low, reinterpret_cast<log2_level_cb>(const_cast<void *>(arg)));
        return 0;
    case LOG2_GET_LEVEL:
        // This command writes through arg, so the caller must pass the address of a writable int.
        // The other commands ignore len.
        if (len < 4 || arg == nullptr)
            return -1;
        *static_cast<int *>(const_cast<void *>(arg)) = load(c->level);
        return 0;
    // Opens the target but leaves file_on alone, so LOG2_FILE_ENABLE is a separate step.
    // LOG2_SET_SYSLOG and LOG2_SYSLOG_ENABLE are split in the same way.
    case LOG2_SET_FILE:
        return log_file_open(&c->file, arg_str(arg));
    case LOG2_SET_FILE_DIR:
        log_file_set_dir(&c->file, arg_str(arg));
        return 0;
    case LOG2_SET_FILE_SIZE:
        log_file_set_size(&c->file, arg_int(arg));
        return 0;
    case LOG2_SET_MAX_NUM_FILE:
        log_file_set_max_num(&c->file, arg_int(arg));
        return 0;
    case LOG2_SET_KEY:
        return log_file_set_key(&c->file, arg_str(arg));
    case LOG2_SET_BSVLOG:
        return log_bsv_udp_open(&c->bsv, arg_str(arg));
    case LOG2_SET_SYSLOG:
        return log_net_open(&c->syslog, arg_str(arg));
    case LOG2_SHELL_ENABLE:
        // Comparing with zero before narrowing keeps a non-zero argument on: 256 cast straight to
        // uint8_t would become 0.
        store(c->shell_on, static_cast<uint8_t>(arg_int(arg) != 0));
        return 0;
    case LOG2_FILE_ENABLE:
        store(c->file_on, static_cast<uint8_t>(arg_int(arg) != 0));
        return 0;
    case LOG2_SYSLOG_ENABLE:
        store(c->syslog_on, static_cast<uint8_t>(arg_int(arg) != 0));
        return 0;
    default:
        fprintf(stderr, "Invalid command code=%d\n", cmd);
        return -1;
    }
}

// Moves both limits together, whereas the LOG2_SET_LEVEL command changes level and leaves
// shell_level as it was.
int log2_set_level(log2_ctx *ctx, int n)
{
    log2_ctx *c = log2_get(ctx);
    if (c != nullptr) {
        store(c->level, static_cast<int32_t>(n));
        store(c->shell_level, static_cast<int32_t>(n));
    }
    return n;
}

int log2_set_level_str(log2_ctx *ctx, const char *name)
{
    const int level = log2_level_from_str(name);
    // The name is checked before anything is stored; the LOG2_SET_LEVEL_STR command would store
    // the -1 as the level.
    if (level < 0)
        return -1;
    log2_set_level(ctx, level);
    return 0;
}

int log2_get_level(log2_ctx *ctx)
{
    log2_ctx *c = log2_get(ctx);
    return c != nullptr ? load(c->level) : -1;
}

// Without a logger the level is -1, so the text is "unkown(-1)", held in the calling thread's
// buffer.
const char *log2_get_level_str(log2_ctx *ctx)
{
    return log2_level_to_str(log2_get_level(ctx));
}

// Neither result is passed on, so a caller that must know whether the file opened has to issue
// LOG2_SET_FILE through log2_ioctl itself.
int log2_set_file(log2_ctx *ctx, const char *name)
{
    log2_ioctl(ctx, LOG2_SET_FILE, name, 0);
    log2_ioctl(ctx, LOG2_FILE_ENABLE, LOG2_ARG(1), 0);
    return 0;
}

log_file *log2_get_file_target(log2_ctx *ctx)
{
    log2_ctx *c = log2_get(ctx);
    return c != nullptr ? &c->file : nullptr;
}

int log2_get_file(log2_ctx *ctx)
{
    log2_ctx *c = log2_get(ctx);
    return c != nullptr ? log_file_get_fd(&c->file) : -1;
}

// The numbers are copied, but the texts still belong to the logger, so info must not be used after
// the logger is closed. Without a logger the texts are empty instead of null, which lets
// log2_dump_info format them as usual.
void log2_get_info(log2_ctx *ctx, log2_info *info)
{
    log2_ctx *c = log2_get(ctx);
    if (c == nullptr || info == nullptr) {
        if (info != nullptr)
            *info = log2_info{-1, 0, 0, 0, "", 0, 0, "", ""};
        return;
    }
    info->level = load(c->level);
    info->flags = static_cast<int>(load(c->flags));
    info->shell_on = load(c->shell_on);
    info->file_on = load(c->file_on);
    info->file_name = c->file.path;
    info->file_max_size = c->file.max_size;
    info->syslog_on = load(c->syslog_on);
    info->syslog_url = c->syslog.url;
    info->bsvlog_url = c->bsv.url;
}

char *log2_dump_info(log2_ctx *ctx)
{
    log2_info info;
    log2_get_info(ctx, &info);
    // Paths and URLs may carry credentials: shown only in their masked form.
    const char *texts[3] = {info.file_name, info.syslog_url, info.bsvlog_url};
    char *quoted[3] = {};
    char *out = nullptr;
    char *hidden = static_cast<char *>(os_malloc(URL_BUF_SIZE));
    bool ok = hidden != nullptr;
    // hidden serves all three texts, so each round has to quote its masked text into quoted[i]
    // before the next round overwrites it. A failed allocation ends the loop and leaves out null.
    for (int i = 0; ok && i < 3; i++) {
        quoted[i] = static_cast<char *>(os_malloc(4096));
        ok = quoted[i] != nullptr;
        if (ok) {
            url_safe_hide_fmt(texts[i], hidden);
            str_squote(hidden, quoted[i], 4096);
        }
    }
    if (ok) {
        const char *fmt = "log_level=%s\nlog_shell_enale_out=%d\nlog_file_enale_out=%d\nlog_file_name=%s\n"
                          "log_file_max_size=%d\nlog_syslog_enale_out=%d\nlog_syslog_url=%s\n"
                          "log_bsvlog_url=%s\n";
        const char *level = log2_level_to_str(info.level);
        // The first snprintf only measures; the second fills a buffer of that length plus the
        // final zero. Both must get the same arguments, or the text would not fit its buffer.
        const int n = snprintf(nullptr, 0, fmt, level, info.shell_on, info.file_on, quoted[0],
                               info.file_max_size, info.syslog_on, quoted[1], quoted[2]);
        if (n >= 0)
            out = static_cast<char *>(os_malloc(static_cast<size_t>(n) + 1));
        if (out != nullptr)
            snprintf(out, static_cast<size_t>(n) + 1, fmt, level, info.shell_on, info.file_on, quoted[0],
                     info.file_max_size, info.syslog_on, quoted[1], quoted[2]);
    }
    for (char *q : quoted)
        os_free(q);
    os_free(hidden);
    return out;
}

namespace {

// The configuration as the debug echo shows it: a file through the masking
// helper; a text with the value of its key lines as "_" and its URLs
// masked.
std::string shown_conf(bool is_file, const char *conf)
{
    char hidden[URL_BUF_SIZE];
    // conf is a path here. The masked text is copied into the returned string before hidden goes
    // out of scope.
    if (is_file)
        return url_safe_hide_fmt(conf, hidden);
    std::string out;
    const char *p = conf;
    while (*p != '\0') {
        const char *end = strchr(p, '\n');
        const std::string line(p, end != nullptr ? static_cast<size_t>(end - p) : strlen(p));
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            out += line;
        } else {
            // Blanks around the name are stripped for the comparison only: for "key = abc" the
            // name "key " becomes "key", and the line is shown as "key = _".
            std::string name = line.substr(0, eq);
            name.erase(0, name.find_first_not_of(" \t"));
            name.erase(name.find_last_not_of(" \t\r") + 1);
            const std::string value = line.substr(eq + 1);
            out += line.substr(0, eq + 1);
            if ((name == "key" || name == "bsvlog_key") && value.find_first_not_of(" \t\r") != std::string::npos)
                out += " _";
            else if (value.find("://") != std::string::npos || value.find('@') != std::string::npos)
                out += url_safe_hide_fmt(value.c_str(), hidden);
            else
                out += value;
        }
        if (end == nullptr)
            break;
        out += '\n';
        p = end + 1;
    }
    return out;
}

const char *masked(const char *text, char *buf)
{
    return url_safe_hide_fmt(text, buf);
}

// The order of the settings matters. debug comes first so that the echoes after it are printed,
// bsvlog_key is set before bsvlog installs the packet hook, and file_dir and file_mode are in
// place before file opens the log. Each v is used up before the next lookup replaces it, and
// hidden is reused by every masked echo.
void apply_settings(log2_ctx *c, conf_ctx *conf, const char *sec)
{
    char hidden[URL_BUF_SIZE];
    const char *v = conf_get_str(conf, sec, "debug", "");
    log2_dbg_printf("log.debug=%s\n", v);
    // Only the exact text "1" counts, and it can only turn the switch on: another value does not
    // undo an earlier ZV_LOG_DBG.
    if (strcmp(v, "1") == 0)
        log2_dbg_set(1);

    v = conf_get_str(conf, sec, "level", "");
    log2_dbg_printf("log.level=%s\n", v);
    // Changes level but not shell_level. With "verb" and a console level of 7, level becomes 8, so
    // verb records pass the logger but stay off the console.
    if (*v != '\0')
        log2_ioctl(c, LOG2_SET_LEVEL_STR, v, 0);

    v = conf_get_str(conf, sec, "flags", "");
    log2_dbg_printf("log.flags=%s\n", v);
    if (*v != '\0')
        log2_ioctl(c, LOG2_SET_FLAGS_STR, v, 0);

    v = conf_get_str(conf, sec, "syslog", "");
    log2_dbg_printf("log.syslog=%s\n", masked(v, hidden));
    if (*v != '\0') {
        log2_ioctl(c, LOG2_SET_SYSLOG, v, 0);
        log2_ioctl(c, LOG2_SYSLOG_ENABLE, LOG2_ARG(1), 0);
    }

    // The RC4 key of the UDP log packets: never echoed in the clear.
    v = conf_get_str(conf, sec, "bsvlog_key", "");
    log2_dbg_printf("log.bsvlog_key=%s\n", *v != '\0' ? "_" : "");
    if (*v != '\0' && bsv_net_set_key_hex(v) != 0)
        log2_dbg_printf("bsvlog_key err\n");

    v = conf_get_str(conf, sec, "bsvlog", "");
    log2_dbg_printf("log.bsvlog=%s\n", masked(v, hidden));
    if (*v != '\0')
        log_bsv_udp_open(&c->bsv, v);

    v = conf_get_str(conf, sec, "file_dir", "");
    log2_dbg_printf("log.file_dir=%s\n", masked(v, hidden));
    if (*v != '\0')
        log2_ioctl(c, LOG2_SET_FILE_DIR, v, 0);

    v = conf_get_str(conf, sec, "file_mode", "");
    if (*v != '\0')
        log_file_set_mode(&c->file, v);

    v = conf_get_str(conf, sec, "file", "");
    log2_dbg_printf("log.file=%s\n", masked(v, hidden));
    if (*v != '\0') {
        log2_ioctl(c, LOG2_SET_FILE, v, 0);
        log2_ioctl(c, LOG2_FILE_ENABLE, LOG2_ARG(1), 0);
    }

    v = conf_get_str(conf, sec, "max_num_file", "");
    log2_dbg_printf("log.max_num_file=%s\n", v);
    if (*v != '\0')
        log2_ioctl(c, LOG2_SET_MAX_NUM_FILE, LOG2_ARG(str_atoi(v)), 0);

    // The key is never echoed in the clear.
    v = conf_get_str(conf, sec, "key", "");
    log2_dbg_printf("log.key=%s\n", *v != '\0' ? "_" : "");
    if (*v != '\0')
        log2_ioctl(c, LOG2_SET_KEY, v, 0);

    v = conf_get_str(conf, sec, "file_size", "");
    log2_dbg_printf("log.file_size=%s\n", v);
    if (*v != '\0') {
        const uint64_t parsed = str_parse_size(v);
        // Clamped before the cast because the command carries an int: 3221225472 (3 GiB) becomes
        // 2147483647 instead of a negative number.
        const int size = parsed > INT32_MAX ? INT32_MAX : static_cast<int>(parsed);
        // A size under 2048 leaves the earlier limit in force. The warning goes through c itself,
        // so the level and targets set above already apply to it.
        if (size < 2048) {
            log2_printf(c, LOG2_WARN, "tag", __FILE__, __LINE__, __func__,
                        "log2_ioctl log.file_size=%d (must>=%d error)\n", size, 2048);
        } else {
            log2_dbg_printf("log2_ioctl log.file_size=%d\n", size);
            log2_ioctl(c, LOG2_SET_FILE_SIZE, LOG2_ARG(size), 0);
        }
    }
}

} // namespace

log2_ctx *log2_init_imp(const char *type, const char *conf, const char *name)
{
    // Done before the logger is claimed, so that diagnostics are already on while the default
    // logger is created.
    if (os_getenv_int("ZV_LOG_DBG") != 0)
        log2_dbg_set(1);
    log2_ctx *c = log2_default_claim();
    if (c == nullptr)
        c = log2_new();
    if (c == nullptr)
        return nullptr;
    const bool is_file = type != nullptr && strcmp(type, "ini_file") == 0;
    const bool is_str = type != nullptr && strcmp(type, "ini_str") == 0;
    // The arguments are evaluated even when the debug switch is off, so shown_conf runs on every
    // call with a configuration. Its temporary string lives until the call returns, which keeps
    // c_str() valid.
    log2_dbg_printf("conf=[%s]\n", conf != nullptr ? shown_conf(is_file, conf).c_str() : "(null)");
    if (conf == nullptr)
        return c;
    conf_ctx *cc = nullptr;
    if (is_file) {
        cc = conf_load(conf);
        if (cc == nullptr) {
            log2_dbg_printf("conf_load [%s] failed\n", shown_conf(true, conf).c_str());
            return c;
        }
    } else if (is_str) {
        cc = conf_load_str(conf, CONF_ID_INI);
        if (cc == nullptr) {
            log2_dbg_printf("conf_load_str [%s] failed\n", shown_conf(false, conf).c_str());
            return c;
        }
    } else {
        log2_dbg_printf("type [%s] error\n", type != nullptr ? type : "(null)");
        return c;
    }
    // The name "net" gives the section "log_net". A name too long for the buffer is cut by
    // snprintf.
    char sec[256];
    if (name != nullptr)
        snprintf(sec, sizeof(sec), "log_%s", name);
    else
        snprintf(sec, sizeof(sec), "log");
    // apply_settings works on bare pointers from conf_get_str, so the configuration is closed only
    // after it has returned.
    apply_settings(c, cc, sec);
    conf_close(cc);
    return c;
}

log2_ctx *log2_init(const char *path, const char *name)
{
    return log2_init_imp("ini_file", path, name);
}

log2_ctx *log2_init_str(const char *text, const char *name)
{
    return log2_init_imp("ini_str", text, name);
}
