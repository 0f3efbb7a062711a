// The pcap log file's size cap, which reads an existing file back: the
// input is a log file that a record is appended to (the first byte picks
// the byte order, the next two the cap in bytes), then the cap is applied.
// A file below the cap is left alone; above it the result is the header and
// a tail of what was there, or, when the walk fails, the file unchanged.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fuzz_file.h"
#include "libbsv/bsv_log.h"
#include "libbsv/bsv_type.h"
#include "libbsvf/pcap.h"

namespace {

// The file into out (whose buffer is kept from input to input).
void slurp(const std::string &path, std::string &out)
{
    out.clear();
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) abort();
    char buf[16384];
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) != 0;) {
        if (n < 0) abort();
        out.append(buf, size_t(n));
    }
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3 || size > (1u << 20)) return 0;
    const int type = (data[0] & 1) ? BSV_TYPE_LOG_BE : BSV_TYPE_LOG;
    const int64_t cap = int64_t(data[1]) | int64_t(data[2]) << 8;
    const std::string path = fuzz::file_of("log.pcap", data + 3, size - 3);
    bsvf_pcap *h = bsvf_pcap_append(path.c_str(), type);
    if (h == nullptr) abort();
    static uint8_t rec[BSV_LOG_BLOCK];
    static const int rec_len = bsv_log_pack(rec, 3, "tg", "f.cpp", 7, "fn", "appended");
    if (rec_len <= 12 || bsvf_pcap_write(h, rec, rec_len) != 0 || bsvf_pcap_flush(h) != 0) abort();
    static std::string before, after;
    slurp(path, before);
    const int rc = bsvf_pcap_set_fsize(h, cap);
    if (bsvf_pcap_flush(h) != 0 && rc == 0) abort();
    slurp(path, after);
    const std::string head(reinterpret_cast<const char *>(h->header->bytes), MPCAP_HEADER_SIZE);
    bsvf_pcap_close(h);
    if (rc != 0 && rc != -1) abort();
    if (rc != 0 || int64_t(before.size()) < cap) {
        if (after != before) abort();
        return 0;
    }
    // The header, then the packets from one that starts past the header.
    if (after.size() < MPCAP_HEADER_SIZE || after.compare(0, MPCAP_HEADER_SIZE, head) != 0) abort();
    const size_t tail = after.size() - MPCAP_HEADER_SIZE;
    if (before.size() < MPCAP_HEADER_SIZE || tail > before.size() - MPCAP_HEADER_SIZE) abort();
    if (before.compare(before.size() - tail, tail, after, MPCAP_HEADER_SIZE, tail) != 0) abort();
    return 0;
}
