// Log file target of a logger.  Writing and rotation come later; until then
// the target keeps its settings and writes nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#define LOG_FILE_DEFAULT_MAX_SIZE 2097152
#define LOG_FILE_KIND_PCAP 1
#define LOG_FILE_KIND_TEXT 2

struct log_file {
    char path[4096];     // absolute path of the open file; empty when none
    char pattern[4096];  // glob form of the configured name
    char dir[4096];      // absolute log directory
    char key[128];       // key text for the stream's cipher hook
    char mode[2];        // "w" or "a"
    int max_size;        // size cap in bytes
    int kind;            // LOG_FILE_KIND_TEXT or LOG_FILE_KIND_PCAP
    void *pcap;          // pcap log handle when kind is pcap
    void *stream;        // text stream when kind is text
};

// The defaults: mode "w", 2 MiB, text kind.
void log_file_init(log_file *t);
// One record body of the given level and tag; 0 or -1.
int log_file_write(log_file *t, int level, const char *tag, const char *text, int len);
// Closes what is open; 0.
int log_file_close(log_file *t);
int log_file_exit(log_file *t);

// Settings of the target.  Until the target writes files, the open fails
// (-1) and nothing is created or pruned.
int log_file_open(log_file *t, const char *name);
int log_file_set_dir(log_file *t, const char *dir);
// 0, or -1 for a mode other than "a" and "w" (mode unchanged).
int log_file_set_mode(log_file *t, const char *mode);
// Size cap, raised to 1024 when smaller; 0.
int log_file_set_size(log_file *t, int n);
int log_file_set_max_num(log_file *t, int n);
// Stores the key (cut to 127 characters); -1 while no stream is open.
int log_file_set_key(log_file *t, const char *key);
