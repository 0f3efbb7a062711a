// Text buffers of the write cache live on the heap: its opens nest (a
// source may itself be a write cache) on threads with small stacks.
#pragma once

#include <cstddef>

#include "roreri/env/os_malloc.h"
#include "roreri/os/os_path_log.h"
#include "roreri/string/str_url.h"

struct zvi_text {
    char *p;
    size_t size;
    explicit zvi_text(size_t n = URL_BUF_SIZE) : p(static_cast<char *>(os_malloc0(n))), size(p ? n : 0) {}
    ~zvi_text() { os_free(p); }
    zvi_text(const zvi_text &) = delete;
    zvi_text &operator=(const zvi_text &) = delete;
    bool ok() const { return p != nullptr; }
};

// The masked form of a path for logs and error texts: zvi_shown(path).c.
os_shown zvi_shown(const char *path);
