// Paths written to log lines go through the masking helper, so that no
// password or secret query value of a URL reaches a log.
#pragma once

#include <cerrno>

#include "roreri/env/os_malloc.h"
#include "roreri/string/str_url.h"

// buf: 8192 bytes.
inline const char *os_path_log(const char *path, char *buf) { return url_safe_hide_fmt(path ? path : "", buf); }

// The masked form of a path in a heap buffer, for a log line or an error
// text: os_shown(path).c stays valid to the end of the full expression.
// Worker threads run with small stacks, where an 8 KiB text per message
// would add up along nested opens.  c is "" when memory ran out.  errno is
// kept: the text is often an argument of a line that shows errno.
struct os_shown {
    char *c;
    explicit os_shown(const char *path) : c(nullptr), owned(false)
    {
        const int eno = errno;
        c = static_cast<char *>(os_malloc(URL_BUF_SIZE));
        owned = c != nullptr;
        if (owned)
            os_path_log(path, c);
        else
            c = none;
        errno = eno;
    }
    os_shown(os_shown &&o) : c(o.owned ? o.c : none), owned(o.owned)
    {
        o.c = o.none;
        o.owned = false;
    }
    ~os_shown()
    {
        if (owned)
            os_free(c);
    }
    os_shown(const os_shown &) = delete;
    os_shown &operator=(const os_shown &) = delete;
    size_t size() const { return owned ? URL_BUF_SIZE : 1; }

private:
    bool owned;
    char none[1] = "";
};
