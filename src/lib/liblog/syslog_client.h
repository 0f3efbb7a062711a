// A small syslog client: RFC 3164 messages over UDP or TCP, and the standard
// facility and priority name tables.
#pragma once

struct log2_ctx;

struct syslog_code {
    const char *name;
    int code;
};

#define SYSLOG_KIND_DGRAM 2
#define SYSLOG_KIND_STREAM 4

extern const syslog_code syslog_facilities[];
extern const syslog_code syslog_priorities[];

// Connected socket to host and port (decimal text; NULL: the service
// "syslog" for datagrams, "syslog-conn" for streams), or -1 after a message
// on standard error.
int syslog_connect(const char *host, const char *port, int kind);
// One message: "<prio>time host tag[pid]: " and the line without the
// logger's time field, sent with its NUL.  name is "facility.priority" or a
// priority.  The byte count sent, or -1.
int syslog_send(log2_ctx *logger, int sock, const char *name, const char *tag, const char *line);
// Code of a name (ignoring case) or of a decimal text equal to a code of the
// table (NULL-name terminated); -1.
int syslog_name_to_code(const char *text, const syslog_code *table);
// Priority name of a log level; levels above 8 give "debug".
const char *syslog_level_to_priority(int level);
// The local host name, read once; "unknown" for an empty name or "(none)".
const char *syslog_host_name();
