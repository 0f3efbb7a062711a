// Syslog client.
#include "liblog/syslog_client.h"

#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "liblog/log2.h"

// The codes already stand in their place above the three priority bits: "user" is facility 1, 1 *
// 8 = 0x08, and "local0" is 16 * 8 = 0x80. The NULL name ends each search, so it must stay last.
const syslog_code syslog_facilities[] = {
    {"auth", 0x20},    {"authpriv", 0x50}, {"cron", 0x48},   {"daemon", 0x18}, {"ftp", 0x58},
    {"kern", 0x00},    {"lpr", 0x30},      {"mail", 0x10},   {"mark", 0xc0},   {"news", 0x38},
    {"security", 0x20}, {"syslog", 0x28},  {"user", 0x08},   {"uucp", 0x40},   {"local0", 0x80},
    {"local1", 0x88},  {"local2", 0x90},   {"local3", 0x98}, {"local4", 0xa0}, {"local5", 0xa8},
    {"local6", 0xb0},  {"local7", 0xb8},   {nullptr, -1},
};

// Several names may share a code, such as "err" and "error".
const syslog_code syslog_priorities[] = {
    {"alert", 1}, {"crit", 2},  {"debug", 7}, {"emerg", 0}, {"err", 3},     {"error", 3}, {"info", 6},
    {"none", 0x10}, {"notice", 5}, {"panic", 0}, {"warn", 4}, {"warning", 4}, {nullptr, -1},
};

namespace {

// Indexed by log level, 0 to 8, which matches the bounds in syslog_level_to_priority. Each name
// must also be in syslog_priorities, or syslog_send cannot find its code.
constexpr const char *k_level_names[] = {"panic", "alert", "crit", "error", "warn", "notice", "info", "debug", "debug"};

char g_host[256];
std::once_flag g_host_once;

void fill_host()
{
    struct utsname u;
    if (uname(&u) == 0)
        snprintf(g_host, sizeof(g_host), "%s", u.nodename);
    // When uname fails, g_host is still empty from its static zero state and gets the same
    // fallback.
    if (g_host[0] == '\0' || strcmp(g_host, "(none)") == 0)
        snprintf(g_host, sizeof(g_host), "unknown");
}

// "Mmm dd hh:mm:ss" of the local time, as the classic textual time form
// shows it from its fifth character on; independent of the locale.
void time_text(char *out, size_t size)
{
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    // The day is padded with a space, as in "Mar  5 09:07:03". That makes 15 characters, the width
    // syslog_send allows for the time.
    snprintf(out, size, "%s %2d %02d:%02d:%02d", months[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min,
             tm.tm_sec);
}

} // namespace

const char *syslog_host_name()
{
    // The crash path must not run the once-initialisation: it reads what is there.
    if (log2_crash_active())
        return g_host[0] != '\0' ? g_host : "unknown";
    std::call_once(g_host_once, fill_host);
    return g_host;
}

int syslog_name_to_code(const char *text, const syslog_code *table)
{
    if (text == nullptr)
        return -1;
    // A number must fill the whole text and be in the table: with the priorities, "3" gives 3,
    // while "3x" and "9" give -1.
    if (*text >= '0' && *text <= '9') {
        char *end = nullptr;
        // strtol sets errno on overflow but never clears it, so an old value would look like a
        // failure.
        errno = 0;
        const long v = strtol(text, &end, 10);
        if (errno != 0 || *end != '\0')
            return -1;
        for (const syslog_code *c = table; c->name != nullptr; c++)
            if (c->code == v)
                return c->code;
        return -1;
    }
    for (const syslog_code *c = table; c->name != nullptr; c++)
        if (strcasecmp(c->name, text) == 0)
            return c->code;
    return -1;
}

const char *syslog_level_to_priority(int level)
{
    if (level < 0)
        return nullptr;
    if (level > 8)
        return "debug";
    return k_level_names[level];
}

int syslog_connect(const char *host, const char *port, int kind)
{
    const char *service = port != nullptr ? port : (kind == SYSLOG_KIND_STREAM ? "syslog-conn" : "syslog");
    log2_dbg_printf("syslog_open [%s:%s]==>\n", host != nullptr ? host : "", service);
    // Called for its side effect: the name is read now, since the crash path cannot read it later
    // and would fall back to "unknown".
    syslog_host_name();
    struct addrinfo hints = {};
    // Accepts IPv4 and IPv6. Only the first address of the result is tried.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = kind == SYSLOG_KIND_STREAM ? SOCK_STREAM : SOCK_DGRAM;
    struct addrinfo *ai = nullptr;
    const int rc = getaddrinfo(host, service, &hints, &ai);
    if (rc != 0 || ai == nullptr) {
        fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(rc));
        fprintf(stderr, "failed to resolve name %s port %s\n", host != nullptr ? host : "", service);
        if (ai != nullptr)
            freeaddrinfo(ai);
        return -1;
    }
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    // For a datagram socket, connect sends nothing. It fixes the peer, so syslog_send can use
    // plain send for both kinds.
    if (fd >= 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        close(fd);
        fd = -1;
    }
    freeaddrinfo(ai);
    if (fd < 0) {
        fprintf(stderr, "failed to connect to %s port %s\n", host != nullptr ? host : "", service);
        return -1;
    }
    return fd;
}

int syslog_send(log2_ctx *logger, int sock, const char *name, const char *tag, const char *line)
{
    // The "user" facility, kept when name holds a priority alone.
    int facility = 8;
    int priority;
    const char *dot = strchr(name, '.');
    if (dot != nullptr) {
        char fac[64];
        snprintf(fac, sizeof(fac), "%.*s", static_cast<int>(dot - name), name);
        facility = syslog_name_to_code(fac, syslog_facilities);
        if (facility < 0)
            fprintf(stderr, "unknown facility name: %s\n", fac);
        priority = syslog_name_to_code(dot + 1, syslog_priorities);
        if (priority < 0)
            fprintf(stderr, "unknown priority name: %s\n", dot + 1);
    } else {
        priority = syslog_name_to_code(name, syslog_priorities);
        if (priority < 0)
            fprintf(stderr, "unknown priority name: %s\n", name);
    }
    // Facility and priority share one number: "user.err" gives 0x08 | 3 = 11, sent as "<11>".
    const int value = facility < 0 || priority < 0 ? -1 : (facility & 0x3f8) | (priority & 7);

    // The flags tell whether the line begins with the logger's own time, which would repeat the
    // time in the message header. With both flags set, LOG2_FLAG_TIME decides.
    const uint32_t flags = logger != nullptr ? std::atomic_ref<uint32_t>(logger->flags).load() : 0;
    size_t skip = 0;
    if (flags & LOG2_FLAG_TIME)
        skip = 9;
    else if (flags & LOG2_FLAG_TIME_MS)
        skip = 13;
    const size_t len = strlen(line);
    // A line shorter than the skip gives an empty message: with skip 9 and 5 characters, msg
    // points at the closing NUL and not beyond it.
    const char *msg = line + (skip < len ? skip : len);

    char now[32];
    time_text(now, sizeof(now));
    char pid[32];
    snprintf(pid, sizeof(pid), "[%d]", static_cast<int>(getpid()));
    char buf[1536];
    // The precisions bound each text field, so the whole message stays below 1000 bytes and fits
    // buf; a longer line is cut at 800.
    int n = snprintf(buf, sizeof(buf), "<%d>%.15s %.32s %.64s%s: %.800s", value, now, syslog_host_name(),
                     tag != nullptr ? tag : "<someone>", pid, msg);
    if (n < 0)
        return -1;
    if (static_cast<size_t>(n) >= sizeof(buf))
        n = static_cast<int>(sizeof(buf)) - 1;
    // MSG_NOSIGNAL turns a stream closed by the peer into a -1 result instead of a SIGPIPE that
    // could end the process. log_net_write answers that -1 with a reconnect.
    return static_cast<int>(send(sock, buf, static_cast<size_t>(n) + 1, MSG_NOSIGNAL));
}
