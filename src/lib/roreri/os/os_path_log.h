// Paths written to log lines go through the masking helper, so that no
// password or secret query value of a URL reaches a log.  Until that helper
// is part of the library, no path is written at all.
#pragma once

// buf: 8192 bytes.
inline const char *os_path_log(const char *path, char *buf) {
    (void)path;
    buf[0] = 0;
    return buf;
}
