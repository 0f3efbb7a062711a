/*
 * Draws 16 bytes from the kernel's random source and prints them as braced upper-case hex groups.
 * The bytes are used as drawn, with no version or variant bits set.
 */
#include "roreri/hash/guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "roreri/os/pl_assert.h"
#include "roreri/string/str_safe.h"

void guid_get_buf(void *buf, size_t len) {
    PL_ASSERT_TAG(PAL_LOG_TAG, len==16);
    uint8_t *p = static_cast<uint8_t *>(buf);
    size_t got = 0;
    // getrandom may return fewer bytes than asked, or fail with EINTR on a signal, so the loop
    // continues from got; other errors reach the assertion.
    while (got < len) {
        ssize_t n = getrandom(p + got, len - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            PAL_ASSERT(n >= 0);
        }
        got += (size_t)n;
    }
}

char *guid_fmt_str(const void *guid, char *text, size_t size) {
    size_t len = size;
    PL_ASSERT_TAG(PAL_LOG_TAG, len>=PL_GUID_MAX_STR);
    const uint8_t *g = static_cast<const uint8_t *>(guid);
    // Low byte first: bytes 34 12 print as 1234.
    auto u16 = [g](int off) { return (unsigned)g[off] | ((unsigned)g[off + 1] << 8); };
    unsigned u32 = (unsigned)g[0] | ((unsigned)g[1] << 8) | ((unsigned)g[2] << 16) | ((unsigned)g[3] << 24);
    str_sprintf_s(text, size, "{%08X-%04X-%04X-%04X-%04X%04X%04X}", u32, u16(4), u16(6), u16(8), u16(10), u16(12),
                  u16(14));
    return text;
}

void guid_get_str(char *text, size_t size) {
    uint8_t g[16];
    guid_get_buf(g, sizeof(g));
    guid_fmt_str(g, text, size);
}
