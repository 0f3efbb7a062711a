// The pcap side of the log file target: the structured log records arrive
// through the record hook of the log channel.
#include <atomic>
#include <mutex>

#include "libbsv/bsv_log.h"
#include "libbsvf/pcap.h"
#include "liblog/logcap.h"
#include "liblog/logfile.h"

struct log_file_pcap {
    std::mutex mx;  // guards pcap: records of several loggers arrive at once
    bsvf_pcap *pcap = nullptr;
};

int log_file_pcap_open(log_file *t, const char *path)
{
    const int type = bsv_reg_log_type();
    bsvf_pcap *h = t->mode[0] == 'a' ? bsvf_pcap_append(path, type) : bsvf_pcap_create(path, type);
    if (h == nullptr)
        return -1;
    log_file_pcap *lp = new (std::nothrow) log_file_pcap();
    if (lp == nullptr) {
        bsvf_pcap_close(h);
        return -1;
    }
    lp->pcap = h;
    t->pcap = lp;
    bsv_set_record_hook(log_file_pcap_hook, t);
    return 0;
}

void log_file_pcap_close(log_file *t)
{
    if (t->pcap == nullptr)
        return;
    // Once the hook is cleared no record is in flight into this target.
    bsv_clear_record_hook(t);
    log_file_pcap *lp = t->pcap;
    t->pcap = nullptr;
    {
        std::lock_guard<std::mutex> g(lp->mx);
        bsvf_pcap_close(lp->pcap);
        lp->pcap = nullptr;
    }
    delete lp;
}

void log_file_pcap_hook(uint32_t level_flags, const void *record, int len, void *ctx)
{
    (void)level_flags;
    log_file *t = static_cast<log_file *>(ctx);
    log_file_pcap *lp = t != nullptr ? t->pcap : nullptr;
    // Log records are never shorter than their 21-byte fixed part.
    if (lp == nullptr || len <= 12)
        return;
    const int max = std::atomic_ref<int>(t->max_size).load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> g(lp->mx);
    if (lp->pcap == nullptr)
        return;
    bsvf_pcap_write(lp->pcap, record, len);
    bsvf_pcap_set_fsize(lp->pcap, max);
    bsvf_pcap_flush(lp->pcap);
}
