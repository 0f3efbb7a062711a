// UDP log sink of a logger: records logged with LOG_F_NET or LOG_F_RAW go as
// small UDP packets to a log collector (see libbsv/bsv_net.h).  The
// log-channel hook itself is in libbsv/bsv_log.h.
#pragma once

#include <cstdint>

#include "libbsv/bsv_log.h"

#define LOG_BSV_UDP_DEFAULT_PORT 514

struct bsv_udp_link;

struct log_bsv_udp {
    char url[8192];       // the sink's URL
    char host[8192];      // host of the URL
    int port;             // port of the URL
    // The socket, the opening thread "bsvnet" and the one packet kept while
    // the socket opens live in the link, which the thread shares: it never
    // touches the sink, so the sink may go while the thread still resolves.
    bsv_udp_link *link;   // read atomically; NULL when closed
};

// Port 514, closed.
void log_bsv_udp_init(log_bsv_udp *s);
// Clears the UDP hook when it is this sink's, closes the socket (or leaves
// it to the running opener) and empties url; 0.
int log_bsv_udp_close(log_bsv_udp *s);
// Sets the sink up for "udp://host[:port]" ("udps": packets scrambled with
// RC4, for the whole process) and starts the thread that opens the socket;
// 0 or -1.
int log_bsv_udp_open(log_bsv_udp *s, const char *url);
const char *log_bsv_udp_get_url(log_bsv_udp *s);
// The UDP hook.
void log_bsv_udp_send(uint32_t level_flags, const void *packet, int len, void *sink);
