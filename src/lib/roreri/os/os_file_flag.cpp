// Open-flag conversions.
#include "roreri/os/os_file_flag.h"

#include <cstring>
#include <fcntl.h>
#include <strings.h>

#include "roreri/os/os_file2.h"
#include "roreri/os/pal_log.h"

// Translates open flags between a word list, portable bits, POSIX bits and Windows-style values.
// Each function settles the access mode first and then adds the other bits with OR. Portable and
// POSIX access modes are compared as values under a mask, because read-only is 0 there and cannot
// be tested as a bit. In a word list the last access word wins while the other known words add up,
// so "readonly,rw,sync" gives read-write plus sync.
uint32_t os_sflag2pf(char *text) {
    uint32_t access = 0, extra = 0;
    if (!text) return 0;
    char *save = nullptr;
    for (char *w = strtok_r(text, ",.-", &save); w; w = strtok_r(nullptr, ",.-", &save)) {
        if (!*w) continue;
        if (strcasecmp(w, "rw") == 0)
            access = OS_FILE_RDWR;
        else if (strcasecmp(w, "readonly") == 0)
            access = OS_FILE_RDONLY;
        else if (strcasecmp(w, "direct") == 0)
            extra |= OS_FILE_DIRECT;
        else if (strcasecmp(w, "sync") == 0)
            extra |= OS_FILE_SYNC;
        else if (strcasecmp(w, "vss") == 0)
            extra |= OS_FILE_VSS;
        else
            PAL_WARN("flags=[%s] not support\n", w);
    }
    return access | extra;
}

uint32_t pl_oflag_2_pf(uint32_t f) {
    static const uint32_t access[4] = {OS_FILE_RDONLY, OS_FILE_WRONLY, OS_FILE_RDWR, 0};
    uint32_t r = access[f & PL_O_ACCMODE] | 0x80u;
    if (f & PL_O_APPEND) r |= OS_FILE_APPEND;
    if (f & PL_O_CREAT) r |= OS_FILE_CREATE;
    if (f & PL_O_TRUNC) r |= OS_FILE_TRUNC;
    if (f & PL_O_DIRECT) r |= OS_FILE_DIRECT;
    if (f & PL_O_SYNC) r |= OS_FILE_SYNC;
    return r;
}

namespace {
struct flag_pair {
    uint32_t pl;
    int os;
};
// Serves both directions, so a pair added here works in pl_oflag_2_os and os_oflag_2_pl alike.
// Values are tested with &, so one shared bit is enough to match.
constexpr flag_pair k_flags[] = {
    {PL_O_CREAT, O_CREAT},         {PL_O_APPEND, O_APPEND},   {PL_O_TRUNC, O_TRUNC},
    {PL_O_DIRECT, O_DIRECT},       {PL_O_EXCL, O_EXCL},       {PL_O_NOFOLLOW, O_NOFOLLOW},
    {PL_O_NONBLOCK, O_NONBLOCK},   {PL_O_DIRECTORY, O_DIRECTORY}, {PL_O_CLOEXEC, O_CLOEXEC},
};
}  // namespace

int pl_oflag_2_os(uint32_t f) {
    int r = O_RDONLY;
    switch (f & PL_O_ACCMODE) {
    case PL_O_WRONLY: r = O_WRONLY; break;
    case PL_O_RDWR: r = O_RDWR; break;
    default: break;
    }
    // For f = 0x15, write-only (0x1), create (0x4) and truncate (0x10), r becomes O_WRONLY |
    // O_CREAT | O_TRUNC.
    for (const auto &p : k_flags)
        if (f & p.pl) r |= p.os;
    if (f & PL_O_SYNC) r |= O_SYNC;
    if (f & PL_O_LARGEFILE) r |= O_LARGEFILE;
    return r;
}

uint32_t os_oflag_2_pl(int f) {
    uint32_t r = PL_O_RDONLY;
    switch (f & O_ACCMODE) {
    case O_WRONLY: r = PL_O_WRONLY; break;
    case O_RDWR: r = PL_O_RDWR; break;
    default: break;
    }
    for (const auto &p : k_flags)
        if (f & p.os) r |= p.pl;
    // O_SYNC carries the O_DSYNC bit; either one reads as synchronous.
    if (f & O_DSYNC) r |= PL_O_SYNC;
    if (O_LARGEFILE != 0 && (f & O_LARGEFILE)) r |= PL_O_LARGEFILE;
    return r;
}

uint32_t win_access_2_pf(uint32_t access, uint32_t creation) {
    uint32_t r = 0;
    if (access & (PL_GENERIC_READ | PL_GENERIC_EXECUTE))
        r = (access & PL_GENERIC_WRITE) ? OS_FILE_RDWR : OS_FILE_RDONLY;
    else if (access & PL_GENERIC_WRITE)
        r = OS_FILE_WRONLY;
    // Access 0xC0000000 with creation 2 gives OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC; 1 and
    // 4 come out alike, and 3 adds nothing.
    switch (creation) {
    case 1:
    case 4: r |= OS_FILE_CREATE; break;
    case 2: r |= OS_FILE_CREATE | OS_FILE_TRUNC; break;
    case 5: r |= OS_FILE_TRUNC; break;
    default: break;
    }
    return r;
}
