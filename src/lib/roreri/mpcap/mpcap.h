// A minimal writer of classic pcap capture files: the global header, packet
// records and a size cap that keeps the newer half of the packets.  It
// carries a few of the usual capture-library names with signatures of its
// own; no capture library is linked.
#pragma once

#include <cstdint>
#include <cstdio>

#define MPCAP_HEADER_SIZE 24
#define MPCAP_PKTHDR_SIZE 16

struct mpcap_header {
    uint8_t bytes[MPCAP_HEADER_SIZE];  // as written to the file
    int swap;                          // 1: big-endian file
};

struct mpcap_pkthdr {
    uint32_t sec;
    uint32_t usec;
    uint32_t caplen;
    uint32_t len;
};

#define MPCAP_KIND_FILE 0
#define MPCAP_KIND_PIPE 2

struct mpcap_dumper {
    mpcap_header *header;
    int kind;
    FILE *file;  // NULL after a failed reopen of the size cap: packets are dropped
    char *path;
    int pipe_fd;     // pipe dumpers only (never made here)
    int pipe_state;
};

// The header of a file of the link type; NULL when memory runs out.
mpcap_header *pcap_open_dead(int linktype, int snaplen, int big_endian);
void mpcap_close_dead(mpcap_header *h);
// A new file (truncating, readable for the size cap) with its header; NULL
// on failure.
mpcap_dumper *pcap_dump_open(mpcap_header *h, const char *path);
// Appends; the header is written only to an empty file and never read.
mpcap_dumper *mpcap_dump_open_append(mpcap_header *h, const char *path);
// The packet record header and the data: 0, or -1.
int mpcap_write_packet(mpcap_dumper *d, const mpcap_pkthdr *ph, const void *data);
int mpcap_dump_flush(mpcap_dumper *d);
void mpcap_dump_close(mpcap_dumper *d);
// When the file holds max bytes or more: keeps the header and the packets
// that begin at or after max / 2.  A file whose packet lengths lead past its
// end is left unchanged ("file error offset=%d fsize=%d\n").  0, or -1.
int pcap_dump_set_fsize(mpcap_dumper *d, int64_t max);
// Pipe dumpers only; -1 for files.
int mpcap_reset(mpcap_dumper *d);
int mpcap_pipe_flush(mpcap_dumper *d);
