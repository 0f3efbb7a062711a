// Log file target of a logger: text lines with a time, level, process and
// thread prefix, a size cap that keeps the newer half, reopening when the
// file vanished or a write failed, pruning of old files by name, and the
// pcap variant for names ending in ".pcap".
#pragma once

#include <cstddef>
#include <cstdint>

#define LOG_FILE_DEFAULT_MAX_SIZE 2097152
#define LOG_FILE_KIND_PCAP 1
#define LOG_FILE_KIND_TEXT 2

struct zvfile_ctx;
struct log_file_pcap;

struct log_file {
    char path[4096];     // absolute path of the open file; empty when none
    char pattern[4096];  // glob form of the configured name
    char dir[4096];      // absolute log directory
    char key[128];       // key text for the stream's cipher hook
    char mode[2];        // "w" or "a"
    int max_size;        // size cap in bytes
    int kind;            // LOG_FILE_KIND_TEXT or LOG_FILE_KIND_PCAP
    log_file_pcap *pcap; // pcap log handle when kind is pcap
    zvfile_ctx *stream;  // text stream when kind is text
    int fd;              // descriptor of stream for the crash path; -1 when none (read atomically)
};

// The defaults: mode "w", 2 MiB, text kind.
void log_file_init(log_file *t);
// One record body of the given level and tag; 0 or -1.  Inside the crash
// handler only one write(2) of prefix and body happens.
int log_file_write(log_file *t, int level, const char *tag, const char *text, int len);
// Closes what is open; 0.
int log_file_close(log_file *t);
int log_file_exit(log_file *t);

// Closes, expands $name/${name}, places a relative name into dir (when set)
// and opens the file (text, or pcap for ".pcap"); 0 or -1.
int log_file_open(log_file *t, const char *name);
// A relative directory is taken below the executable's directory; the
// directory is made when missing.  0.
int log_file_set_dir(log_file *t, const char *dir);
// 0, or -1 for a mode other than "a" and "w" (mode unchanged).
int log_file_set_mode(log_file *t, const char *mode);
// Size cap, raised to 1024 when smaller; 0.
int log_file_set_size(log_file *t, int n);
// With n > 1 and dir set: removes the files of dir matching the pattern but
// the last n in name order.  0.
int log_file_set_max_num(log_file *t, int n);
// Stores the key (cut to 127 characters) and hands it to an open text
// stream's cipher hook; that result, or -1 while no stream is open.
int log_file_set_key(log_file *t, const char *key);
// The stream of path opened anew with mode (key attached), or NULL.
zvfile_ctx *log_file_reopen(log_file *t, const char *mode);
const char *log_file_get_path(log_file *t);
int log_file_get_max_size(log_file *t);
// Descriptor of the open text stream, or -1.
int log_file_get_fd(log_file *t);
// Record hook of a pcap log file: one structured record as a packet.
void log_file_pcap_hook(uint32_t level_flags, const void *record, int len, void *ctx);
