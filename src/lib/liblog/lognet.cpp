// Syslog target.
#include "liblog/lognet.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "liblog/log2.h"
#include "liblog/syslog_client.h"
#include "roreri/string/str_url.h"

void log_net_init(log_net *t, log2_ctx *owner)
{
    memset(t, 0, sizeof(*t));
    t->owner = owner;
}

int log_net_connect(log_net *t)
{
    char port[16];
    if (t->port != 0)
        snprintf(port, sizeof(port), "%d", t->port);
    // A NULL port makes syslog_connect choose the default service for the kind. A failure stores
    // -1 in sock, which is why the other methods test for sock > 0 and not for nonzero.
    t->sock = syslog_connect(t->host, t->port != 0 ? port : nullptr, t->kind);
    return t->sock;
}

int log_net_write(log_net *t, int level, const char *tag, const char *line, int len)
{
    (void)len;
    if (t->state == 0)
        return 0;
    char name[64];
    snprintf(name, sizeof(name), "user.%s", syslog_level_to_priority(level));
    // Resolving and connecting are left out here, so a target still waiting for its first record
    // gives -1.
    if (log2_crash_active()) {
        // Inside the crash handler: only a socket that is already connected.
        if (t->state != 2 || t->sock <= 0)
            return -1;
        return syslog_send(t->owner, t->sock, name, tag, line);
    }
    // The state becomes 2 even when the connect fails. The retry below then makes a second attempt
    // for the same record.
    if (t->state == 1) {
        log_net_connect(t);
        t->state = 2;
    }
    int r = t->sock > 0 ? syslog_send(t->owner, t->sock, name, tag, line) : -1;
    if (r >= 0)
        return r;
    if (t->sock > 0)
        close(t->sock);
    // Reached with no socket or after a failed send. The record gets one new connection and one
    // more send; if that fails, the next record tries again.
    t->sock = 0;
    if (log_net_connect(t) > 0)
        r = syslog_send(t->owner, t->sock, name, tag, line);
    if (r < 0) {
        char hidden[URL_BUF_SIZE];
        fprintf(stderr, "syslog_write %s err\n", url_safe_hide_fmt(t->url, hidden));
    }
    return r;
}

int log_net_close(log_net *t)
{
    if (t->sock > 0)
        close(t->sock);
    t->sock = 0;
    t->state = 0;
    return 0;
}

int log_net_open(log_net *t, const char *url)
{
    t->state = 0;
    char hidden[URL_BUF_SIZE];
    log2_dbg_printf("log_net_open [%s]\n", url_safe_hide_fmt(url != nullptr ? url : "", hidden));
    snprintf(t->url, sizeof(t->url), "%s", url != nullptr ? url : "");
    str_url u;
    char buf[8192];
    if (url == nullptr || url_parse(&u, buf, sizeof(buf), url) != 0 || u.host == nullptr || u.host[0] == '\0') {
        log2_printf(nullptr, LOG2_DBG, "tag", __FILE__, __LINE__, __func__, "url_parser %s failed\n", hidden);
        return -1;
    }
    t->kind = u.protocol != nullptr && strcmp(u.protocol, "tcp") == 0 ? SYSLOG_KIND_STREAM : SYSLOG_KIND_DGRAM;
    snprintf(t->host, sizeof(t->host), "%s", u.host);
    t->port = u.port;
    // The close resets state to 0, so state 1 must be set after it. The connection itself waits
    // for the first log_net_write.
    log_net_close(t);
    t->state = 1;
    return 0;
}

const char *log_net_get_url(log_net *t)
{
    return t->url;
}
