// Syslog target.  It stays closed; nothing is sent yet.
#include "liblog/lognet.h"

#include <cstring>

void log_net_init(log_net *t, log2_ctx *owner)
{
    memset(t, 0, sizeof(*t));
    t->owner = owner;
}

int log_net_write(log_net *t, int level, const char *tag, const char *line, int len)
{
    (void)t, (void)level, (void)tag, (void)line, (void)len;
    return 0;
}

int log_net_close(log_net *t)
{
    t->sock = 0;
    t->state = 0;
    return 0;
}

int log_net_open(log_net *t, const char *url)
{
    (void)t, (void)url;
    return -1;
}
