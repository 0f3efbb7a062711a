// UDP log sink and the log-channel hook.  No sink or channel exists yet: the
// hook takes every record and drops it.
#include "liblog/logbsv.h"

#include <cstring>

void log_bsv_udp_init(log_bsv_udp *s)
{
    memset(s, 0, sizeof(*s));
    s->port = LOG_BSV_UDP_DEFAULT_PORT;
}

int log_bsv_udp_close(log_bsv_udp *s)
{
    s->url[0] = '\0';
    return 0;
}

int bsv_log_hook(uint32_t level_flags, const char *tag, const char *file, int line, const char *func,
                 const char *msg)
{
    (void)level_flags, (void)tag, (void)file, (void)line, (void)func, (void)msg;
    return 0;
}

int bsv_exit()
{
    return 0;
}

int log_bsv_udp_open(log_bsv_udp *s, const char *url)
{
    (void)s, (void)url;
    return -1;
}
