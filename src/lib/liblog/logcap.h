// Internal helpers of the file targets: the size cap that keeps the newer
// half of a file, and the pcap side of the log file target.
#pragma once

#include <cstddef>
#include <cstdint>

struct log_file;

// A stream seen by the size cap: its size (moving to the end) and a read at
// an offset; both negative on failure.
struct log_cap {
    void *h;
    int64_t (*size)(void *h);
    int64_t (*read_at)(void *h, int64_t off, void *buf, size_t n);
};

// When the stream has reached max_size: reads its last max_size / 2 bytes
// and gives (in *out, freed with os_free) what is to be kept, starting after
// the first newline (from the second byte when there is none); 1.  0 when
// below the cap or nothing could be read.
int log_cap_take_tail(const log_cap *cap, int max_size, char **out, size_t *len);

// Writes the whole text to a descriptor with write(2), without the C
// library's streams (safe inside the crash handler).
void log_write_all(int fd, const char *p, size_t n);

// The pcap log file of a target: opened for path (appending with mode "a"),
// registered as the record hook; 0 or -1.  Closing clears the hook when it
// is this target's.
int log_file_pcap_open(log_file *t, const char *path);
void log_file_pcap_close(log_file *t);
