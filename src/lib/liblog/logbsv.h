// UDP log sink of a logger and the log-channel hook of the log call.  The
// sink and the channel come later; until then the hook takes every record
// and does nothing with it.
#pragma once

#include <cstdint>

#define LOG_BSV_UDP_DEFAULT_PORT 514

struct log_bsv_udp {
    char url[8192];      // the sink's URL
    char host[8192];     // host of the URL
    int port;            // port of the URL
    void *sock;          // UDP socket handle; NULL until opened
    int pending_len;     // length of the packet kept while the socket opens
    int pending_level;   // level_flags of that packet
    void *thread;        // the opening thread while it runs
    uint8_t pending[8192];
};

// Port 514, closed.
void log_bsv_udp_init(log_bsv_udp *s);
// Clears the UDP hook, closes the socket and empties url; 0.
int log_bsv_udp_close(log_bsv_udp *s);
// Opens the sink on a URL; -1 until the sink exists.
int log_bsv_udp_open(log_bsv_udp *s, const char *url);

// Called by the log call for every record that passed its filters.
int bsv_log_hook(uint32_t level_flags, const char *tag, const char *file, int line, const char *func,
                 const char *msg);
// Detaches and frees every reader of the log channel; 0.
int bsv_exit();
