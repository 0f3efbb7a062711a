#pragma once
// Serial ports on plain descriptors (not descriptor + 1 as for sockets).

#include <sys/types.h>

#include <cstddef>

// Opens a terminal device for reading and writing (blocking, close-on-exec, not the controlling terminal) at one
// of the rates 38400, 19200, 9600, 4800, 2400, 1200 and 300, applied at once.  The descriptor (never 0), or 0 on
// failure.
int os_serial_open(const char *path, int rate);
// Waits at most timeout_ms for data, then reads until len bytes were read (a blocking descriptor waits for the
// rest), a read returns 0 or fails.  The bytes read, 0 on time-out, -1 when the wait fails (a negative time-out
// fails with EINVAL).
ssize_t os_serial_read(int fd, void *buf, size_t len, int timeout_ms);
// Writes the whole buffer (EINTR retried at once, EAGAIN after one second); len, or -1.
ssize_t os_serial_write(int fd, const void *buf, size_t len);
int os_serial_close(int fd);
