// State texts of the digest contexts.
#include "roreri/hash/digest_text.h"

#include <cstring>

#include "roreri/os/pal_log.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_hex.h"

// Values are appended in list order, an array field as count values: a 4-byte field {1, 255}
// followed by a single byte 16 gives "1,ff,10".
int digest_text_put(char *text, size_t size, const digest_text_field *f, size_t n)
{
    if (text == NULL || size == 0)
        return -1;
    text[0] = '\0';
    for (size_t i = 0; i < n; i++) {
        const uint8_t *p = static_cast<const uint8_t *>(f[i].p);
        for (unsigned k = 0; k < f[i].count; k++) {
            // every field but the last is followed by a comma
            const bool last = i + 1 == n && k + 1 == f[i].count;
            int r;
            if (f[i].width == 8) {
                uint64_t v;
                memcpy(&v, p + 8 * k, 8);
                r = strcat_printf(text, size, last ? "%llx" : "%llx,", (unsigned long long)v);
            } else if (f[i].width == 4) {
                uint32_t v;
                memcpy(&v, p + 4 * k, 4);
                r = strcat_printf(text, size, last ? "%x" : "%x,", v);
            } else {
                r = strcat_printf(text, size, last ? "%x" : "%x,", (unsigned)p[k]);
            }
            // A negative result or one that reaches size counts as failure, and text is emptied so
            // that no cut-off state is left to be read back.
            if (r < 0 || (size_t)r >= size) {
                text[0] = '\0';
                return -1;
            }
        }
    }
    return 0;
}

namespace {

// One field [s, e): at least one hex digit, value within width bytes.
bool read_field(const char *s, const char *e, unsigned width, uint64_t *out)
{
    if (s == e)
        return false;
    uint64_t v = 0;
    unsigned sig = 0;
    for (const char *c = s; c < e; c++) {
        int d = str_hex_val_tab(*c);
        if (d < 0)
            return false;
        // Leading zeros do not count against the width, so "0001" fits one byte and "0" gives 0.
        if (sig == 0 && d == 0)
            continue;
        // Two significant digits per byte: "1ff" is refused for width 1 at its third digit, and at
        // width 8 the limit keeps the shift from losing bits of v.
        if (++sig > width * 2)
            return false;
        v = v << 4 | (unsigned)d;
    }
    *out = v;
    return true;
}

} // namespace

int digest_text_get(const char *text, const digest_text_field *f, size_t n)
{
    if (text == NULL)
        return -1;
    // have starts at 1 since a text with k commas holds k + 1 fields; a mismatch is refused before
    // anything is stored.
    size_t want = 0, have = 1;
    for (size_t i = 0; i < n; i++)
        want += f[i].count;
    for (const char *c = text; *c; c++)
        have += *c == ',';
    if (have != want)
        return -1;

    const char *s = text;
    unsigned idx = 0;
    for (size_t i = 0; i < n; i++) {
        uint8_t *p = static_cast<uint8_t *>(const_cast<void *>(f[i].p));
        for (unsigned k = 0; k < f[i].count; k++, idx++) {
            const char *e = strchr(s, ',');
            if (e == NULL)
                e = s + strlen(s);
            uint64_t v;
            if (!read_field(s, e, f[i].width, &v)) {
                PAL_ERR("state field %u [%.*s] is not hex\n", idx, (int)(e - s > 32 ? 32 : e - s), s);
                // Fields before the bad one have already been stored, so after this -1 the record
                // may be partly overwritten.
                return -1;
            }
            if (f[i].width == 8) {
                memcpy(p + 8 * k, &v, 8);
            } else if (f[i].width == 4) {
                uint32_t w = (uint32_t)v;
                memcpy(p + 4 * k, &w, 4);
            } else {
                p[k] = (uint8_t)v;
            }
            // Moves past the comma, or stays on the terminator after the last field, so s does not
            // leave the text.
            s = *e ? e + 1 : e;
        }
    }
    return 0;
}
