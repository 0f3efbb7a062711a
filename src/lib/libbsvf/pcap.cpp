// Structured-record pcap files.
#include "libbsvf/pcap.h"

#include "libbsv/bsv_tag.h"
#include "libbsv/bsv_type.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/pl_assert.h"

// Writes structured records as packets of a pcap capture whose link type encodes the record type.
// Create and append build a handle from a record descriptor, a capture header and a dumper, and
// the later calls work through that dumper until bsvf_pcap_close releases everything. Writing also
// needs the descriptor, to read the time fields of a record.
#define BSVF_TAG "bsvf"
#define BSVF_LOG(level_flags, ...) bsv_log_printf((level_flags), BSVF_TAG, __FILE__, __LINE__, __func__, __VA_ARGS__)

int bsvf_type_2_dlt(int type)
{
    // Type 1 gives 147 and type 15 gives 161.
    if (type >= 1 && type <= 15)
        return 146 + type;
    BSVF_LOG(LOG2_ERR, "type=%d error\n", type);
    return -1;
}

bsvf_pcap *bsvf_pcap_create_imp(const char *path, int append, int type)
{
    const int dlt = bsvf_type_2_dlt(type);
    if (dlt < 0)
        return nullptr;
    bsvf_pcap *h = static_cast<bsvf_pcap *>(os_malloc0(sizeof(bsvf_pcap)));
    if (h == nullptr)
        return nullptr;
    h->desc = bsv_type_open_value(type);
    if (h->desc == nullptr) {
        BSVF_LOG(LOG2_DBG, "bsv_value_init_form_type failed.\n");
        // From here on each failure goes through bsvf_pcap_close, which also frees the handle, so
        // h must not be touched afterwards.
        bsvf_pcap_close(h);
        return nullptr;
    }
    h->header = pcap_open_dead(dlt, 0x10000, bsv_type_get_os_endian(type));
    if (h->header == nullptr) {
        BSVF_LOG(LOG2_DBG, "pcap_open_dead failed.\n");
        bsvf_pcap_close(h);
        return nullptr;
    }
    h->dumper = append ? mpcap_dump_open_append(h->header, path) : pcap_dump_open(h->header, path);
    if (h->dumper == nullptr) {
        BSVF_LOG(LOG2_DBG, "pcap_dump_open failed.\n");
        bsvf_pcap_close(h);
        return nullptr;
    }
    return h;
}

bsvf_pcap *bsvf_pcap_create(const char *path, int type)
{
    return bsvf_pcap_create_imp(path, 0, type);
}

bsvf_pcap *bsvf_pcap_append(const char *path, int type)
{
    return bsvf_pcap_create_imp(path, 1, type);
}

int bsvf_pcap_write(bsvf_pcap *h, const void *record, int len)
{
    if (h == nullptr)
        return -1;
    mpcap_pkthdr ph{0, 0, 0, 0};
    if (len == 0)
        return mpcap_write_packet(h->dumper, &ph, nullptr);
    // At least one data byte must follow the time fields. A negative len is refused here too,
    // before the subtraction below could wrap.
    PL_CHK_ASSERT_TAG(BSVF_TAG, len > 12, -1);
    // The 64-bit seconds are cut to the 32 bits of the packet header.
    ph.sec = static_cast<uint32_t>(bsv_value_get_u64(h->desc, record, len, 0));
    ph.usec = bsv_value_get_u32(h->desc, record, len, 1);
    // The time fields take 8 + 4 = 12 bytes and travel in the packet header instead, so a 40-byte
    // record becomes a 28-byte packet.
    ph.caplen = ph.len = static_cast<uint32_t>(len - 12);
    return mpcap_write_packet(h->dumper, &ph, static_cast<const uint8_t *>(record) + 12);
}

int bsvf_pcap_set_fsize(bsvf_pcap *h, int64_t max)
{
    return h != nullptr ? pcap_dump_set_fsize(h->dumper, max) : -1;
}

int bsvf_pcap_flush(bsvf_pcap *h)
{
    return h != nullptr ? mpcap_dump_flush(h->dumper) : -1;
}

int bsvf_pcap_close(bsvf_pcap *h)
{
    if (h == nullptr)
        return 0;
    bsv_value_exit(h->desc);
    mpcap_dump_close(h->dumper);
    mpcap_close_dead(h->header);
    os_free(h);
    return 0;
}

int bsvf_pcap_reset(bsvf_pcap *h)
{
    return h != nullptr ? mpcap_reset(h->dumper) : -1;
}

int bsvf_pcap_pipe_flush(bsvf_pcap *h)
{
    return h != nullptr ? mpcap_pipe_flush(h->dumper) : -1;
}
