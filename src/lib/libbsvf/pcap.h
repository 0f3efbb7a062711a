// Structured records in pcap capture files: one packet per record, the
// record type mapped to a user link type (146 + type).
#pragma once

#include <cstdint>

#include "libbsv/value.h"
#include "roreri/mpcap/mpcap.h"

struct bsvf_pcap {
    mpcap_header *header;
    mpcap_dumper *dumper;
    bsv_value *desc;  // of the record type
};

// 146 + type for types 1 to 15, else -1 ("type=%d error\n").
int bsvf_type_2_dlt(int type);
bsvf_pcap *bsvf_pcap_create_imp(const char *path, int append, int type);
bsvf_pcap *bsvf_pcap_create(const char *path, int type);
bsvf_pcap *bsvf_pcap_append(const char *path, int type);
// One record as a packet: its time from the sec and usec fields, its data
// the record without those first 12 bytes.  len 0 writes an empty packet.
int bsvf_pcap_write(bsvf_pcap *h, const void *record, int len);
int bsvf_pcap_set_fsize(bsvf_pcap *h, int64_t max);
int bsvf_pcap_flush(bsvf_pcap *h);
int bsvf_pcap_close(bsvf_pcap *h);
int bsvf_pcap_reset(bsvf_pcap *h);
int bsvf_pcap_pipe_flush(bsvf_pcap *h);
