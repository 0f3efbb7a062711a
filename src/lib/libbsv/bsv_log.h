// The log-channel hook of the log call and its consumers: the UDP hook (the
// UDP log sink), the record hook (a pcap log file) and the "log" channel,
// from which in-process readers take records through rings, filtered by
// rules and formatted as text lines.
//
// Consumers run inside the log call of whichever thread logs, under that
// logger's lock.  Every consumer guards its own state; a hook is cleared only
// by its owner, and clearing waits until no call into it is in flight.
// Lines that the consumers log are held back until they have returned.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libbsv/value.h"

struct rbuf_ctx;
struct qexpr_ctx;

#define BSV_LOG_BLOCK 1472
#define BSV_LOG_MAX_CHANNELS 8
#define BSV_LOG_MAX_READERS 8
#define BSV_LOG_READ_BUF 4096
// Length of the build-directory prefix dropped from source-file names.
#define BSV_BUILD_PREFIX_LEN 12

// (level_flags, packet or record, length, context).
typedef void (*bsv_hook_fn)(uint32_t level_flags, const void *data, int len, void *ctx);

void bsv_set_udp_hook(bsv_hook_fn fn, void *ctx);
void bsv_set_record_hook(bsv_hook_fn fn, void *ctx);
// Clears the hook when ctx is its context and waits for the calls in
// flight; 0, or -1 when another context holds it.
int bsv_clear_udp_hook(void *ctx);
int bsv_clear_record_hook(void *ctx);

// The hook the log call runs for every record that passed its logger.
int bsv_log_hook(uint32_t level_flags, const char *tag, const char *file, int line, const char *func,
                 const char *msg);
// A type-1 record into buf (BSV_LOG_BLOCK bytes); its length, or -1.
int bsv_log_pack(uint8_t *buf, int level, const char *tag, const char *file, int line, const char *func,
                 const char *msg);
// The type-3 form (processor 1, interrupt level 2).
int bsv_log_pack3(uint8_t *buf, int level, const char *tag, const char *file, int line, const char *func,
                  const char *msg);

struct bsv_log_fields {
    uint64_t sec;
    uint32_t usec, pid, tid;
    uint16_t cpu_num;
    uint8_t irql, level;
    const char *tag, *tid_name, *file, *line, *func, *msg;
};
// All fields of a type-1 (or type-3) record read with the descriptor; 0 or -1.
int bsv_read_log_fields(const void *record, int len, bsv_value *desc, bsv_log_fields *out);
int bsv_log_fields3(const void *record, int len, bsv_value *desc, bsv_log_fields *out);

struct bsv_channel;
struct bsv_reader;

// A log reader: its channel reader, the descriptor of the channel's layout
// (used by the reading thread only) and the read buffer.
struct bsv_log {
    bsv_reader *reader;
    bsv_value *desc;
    char buf[BSV_LOG_READ_BUF];
    size_t len;
    size_t pos;
};

// Registers the "log" channel once; 0, or -1.
int bsv_reg_log();
// The record type of the log channel (1), registering it when needed.
int bsv_reg_log_type();
// A reader on "log" with a 1 MiB ring, or NULL.
bsv_log *bsv_open_log();
// A reader on the channel before '?' of name; the query key "bsv_rbuf_size"
// (default "1m", 0 = 1 MiB) sets the ring size, as in "log?bsv_rbuf_size=16k".
bsv_log *bsv_open_log_name(const char *name);
int bsv_close_log(bsv_log *h);
// Length of the next record (*out points to it), 0 when none waits, -1.
int bsv_read_raw_log(bsv_log *h, const uint8_t **out);
// The next record as a text line in buf; its length, 0 when none waits, -1.
int bsv_read_log(bsv_log *h, int *level, char *buf, size_t size);
// Installs a rule text as the reader's filter: 0, or -1 (old rules kept).
int bsv_reader_set_filter(bsv_log *h, const char *rules);
int bsv_reader_pause(bsv_log *h);
int bsv_reader_resume(bsv_log *h);
// A new text of the ring statistics (os_free it), or NULL.
char *bsv_reader_stat_text(bsv_log *h);
// 0 when a channel lists the reader, else -1.
int bsv_reader_is_registered(bsv_log *h);
// Detaches and frees every reader; the channels and the registry lock stay.
int bsv_exit();
