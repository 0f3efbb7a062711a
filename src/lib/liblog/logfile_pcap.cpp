// The pcap side of the log file target.
#include "liblog/logcap.h"
#include "liblog/logfile.h"

int log_file_pcap_open(log_file *t, const char *path)
{
    (void)t, (void)path;
    return -1;
}

void log_file_pcap_close(log_file *t)
{
    (void)t;
}

void log_file_pcap_hook(uint32_t level_flags, const void *record, int len, void *ctx)
{
    (void)level_flags, (void)record, (void)len, (void)ctx;
}
