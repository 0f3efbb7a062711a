// Paths written to log lines go through the masking helper, so that no
// password or secret query value of a URL reaches a log.
#pragma once

#include "roreri/string/str_url.h"

// buf: 8192 bytes.
inline const char *os_path_log(const char *path, char *buf) { return url_safe_hide_fmt(path ? path : "", buf); }
