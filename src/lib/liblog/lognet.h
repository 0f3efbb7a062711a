// Syslog target of a logger: one RFC 3164 message per record to a server over
// UDP or TCP, connected at the first record, reconnected once after a failed
// send.
#pragma once

struct log2_ctx;

struct log_net {
    char url[8192];   // URL set by the open
    char host[8192];  // host part of the URL
    int port;         // 0 = the default service
    int kind;         // 2 datagram, 4 stream
    int sock;         // socket descriptor; 0 when none
    int state;        // 0 closed, 1 set up, 2 in use
    log2_ctx *owner;  // the logger that holds this target
};

void log_net_init(log_net *t, log2_ctx *owner);
// The send result, 0 when the target is closed, or -1.
int log_net_write(log_net *t, int level, const char *tag, const char *line, int len);
// Closes the socket; 0.
int log_net_close(log_net *t);
// Sets the target up for a URL ("tcp://" gives TCP, any other scheme UDP;
// no port: the syslog service); connects at the next record.  0 or -1.
int log_net_open(log_net *t, const char *url);
// Connects to host and port with the kind; the socket (stored) or -1.
int log_net_connect(log_net *t);
const char *log_net_get_url(log_net *t);
