// Key=value texts: lookups in item lists and lines, fields and tokens, bool
// words, URL argument lists and the rewriting of key=value lists.
#include "roreri/string/str_kv.h"

#include <cerrno>
#include <cstring>

#include "roreri/env/os_malloc.h"
#include "roreri/env/pl_idtab.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"
#include "roreri/string/str_buf.h"
#include "roreri/string/str_escape_uri.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_tool.h"
#include "roreri/string/str_vector.h"

namespace {

// Names behind str_kv_set_mode_name; a new mode needs its row here.
const pl_idtab k_set_modes[] = {
    {STR_KV_SET_ALWAYS, "set_always"},
    {STR_KV_SET_NOT_EXIST, "set_not_exist"},
    {STR_KV_SET_EXIST, "set_exist"},
    {STR_KV_DEL_EXIST, "del_exist"},
};

// Overflow report of a text that must not be shown.
void report_hidden_overflow(size_t size, size_t need)
{
    PAL_ERR("buf_size=%zu need_size=%zu head=[]\n", size, need);
    pl_dump_stack();
}

// The list lookup shared by the key and the value side.  by_key: match the
// trimmed key against want and give the trimmed value; else the reverse.
int kv_find(const char *text, const char *seps, char kv_sep, const char *want, int by_key, char *buf, size_t size)
{
    if (text == nullptr || seps == nullptr || want == nullptr)
        return -1;
    // on the heap: lists are read inside nested opens on small thread
    // stacks; an item that could not be read must never read as missing
    struct item_text {
        char t[STR_KV_ITEM_MAX];
    };
    os_heap_rec<item_text> item_buf(true);
    char *item = item_buf->t;
    const char *p = text;
    for (;;) {
        size_t n = strcspn(p, seps);
        // n leaves out the terminator, so an item of exactly STR_KV_ITEM_MAX characters is already
        // too long. It ends the whole search, even if the wanted key would follow later.
        if (n >= sizeof(item_buf->t)) {
            // The item may hold a secret: no head in the report.
            PAL_ERR("need_len=%zu req_len=%zu head=[]\n", n + 1, sizeof(item_buf->t));
            pl_dump_stack();
            return -1;
        }
        memcpy(item, p, n);
        item[n] = '\0';
        // The first kv_sep splits, so a value may contain more of them: "a=b=c" gives key "a" and
        // value "b=c". Items that are empty or have no kv_sep are passed over.
        char *sep = n > 0 ? strchr(item, kv_sep) : nullptr;
        if (sep != nullptr) {
            *sep = '\0';
            char *key = str_trim(item);
            char *val = str_trim(sep + 1);
            if (strcmp(by_key ? key : val, want) == 0) {
                // The first match wins over later duplicates. buf must be real and size above 0,
                // as the copy asserts both.
                str_safecopy_hidden(buf, size, by_key ? val : key);
                return 0;
            }
        }
        if (p[n] == '\0')
            return -1;
        // Steps over one separator; two in a row, like "\r\n", just produce an empty item that is
        // ignored.
        p += n + 1;
    }
}

// The next token of a line with strtok_r, trimmed.
char *next_token(char *line, const char *seps, char **save)
{
    // strtok_r treats a run of separators as one, so token numbers do not count empty fields.
    char *t = strtok_r(line, seps, save);
    return t != nullptr ? str_trim(t) : nullptr;
}

// Tokens a and b of one line (NULL when missing); the line is cut in place.
void line_tokens(char *line, const char *seps, int a, int b, char **ta, char **tb)
{
    *ta = nullptr;
    *tb = nullptr;
    char *save = nullptr;
    int i = 0;
    // The tokens point into line, so callers must duplicate them before freeing it. An index of -1
    // matches no token and serves to ask for just one.
    for (char *t = next_token(line, seps, &save); t != nullptr; t = next_token(nullptr, seps, &save), i++) {
        if (i == a)
            *ta = t;
        if (i == b)
            *tb = t;
    }
}

}  // namespace

int str_safecopy_hidden(char *dst, size_t size, const char *src)
{
    // Copies all or nothing: "abc" needs size 4, and with size 3 dst ends up empty, the result is
    // ERANGE and the log shows sizes without text.
    PAL_ASSERT(dst != NULL && size > 0);
    if (src == nullptr) {
        dst[0] = '\0';
        return 0;
    }
    size_t n = strlen(src);
    if (n < size) {
        // memmove allows src to overlap dst.
        memmove(dst, src, n + 1);
        return 0;
    }
    dst[0] = '\0';
    report_hidden_overflow(size, n + 1);
    errno = ERANGE;
    return ERANGE;
}

int str_to_bool(const char *text)
{
    if (text == nullptr)
        return -1;
    // The longest known word, "unavailable", takes 12 bytes with its terminator; a text that does
    // not fit cannot be one of them.
    char low[16];
    if (str_safecopy(low, sizeof(low), text) != 0)
        return -1;
    str_tolower(low);
    // str_list_has returns 0 for a hit. An empty text is in neither list and gives -1.
    if (str_list_has("true,t,yes,y,on,up,running,enabled,available", ",", low) == 0)
        return 1;
    if (str_list_has("false,f,no,n,off,down,unused,disabled,unavailable", ",", low) == 0)
        return 0;
    return -1;
}

int str_list_has(const char *list, const char *seps, const char *text)
{
    if (list == nullptr || seps == nullptr || text == nullptr)
        return -1;
    char item[STR_KV_ITEM_MAX];
    const char *p = list;
    for (;;) {
        const char *end = str_ctok(p, seps, item, sizeof(item));
        if (end == nullptr)
            return -1;
        str_trim(item);
        // Whole items are compared, and empty ones are skipped, so an empty text is not found even
        // in "a,,b".
        if (item[0] != '\0' && strcmp(item, text) == 0)
            return 0;
        if (*end == '\0')
            return -1;
        p = end + 1;
    }
}

char *str_tok_nth(char *text, const char *seps, int n)
{
    if (text == nullptr || seps == nullptr || n < 0)
        return nullptr;
    char *save = nullptr;
    // Cuts text in place, and the result points into it. Runs of separators count as one: field 1
    // of "a,,b" is "b".
    char *t = strtok_r(text, seps, &save);
    for (int i = 0; t != nullptr && i < n; i++)
        t = strtok_r(nullptr, seps, &save);
    return t;
}

char *str_tok_nth_dup(const char *text, const char *seps, int n)
{
    if (text == nullptr)
        return nullptr;
    char *copy = os_strdup(text);
    if (copy == nullptr)
        return nullptr;
    char *t = str_tok_nth(copy, seps, n);
    // The token lies inside copy, so it is duplicated before copy is freed.
    char *out = t != nullptr ? safe_strdup(t) : nullptr;
    os_free(copy);
    return out;
}

char *str_get_sep_field(const char *text, const char *seps, int n, char *buf, size_t size)
{
    if (buf != nullptr && size > 0)
        buf[0] = '\0';
    if (text == nullptr || seps == nullptr || buf == nullptr || n < 0)
        return nullptr;
    const char *p = text;
    // Unlike str_tok_nth, each separator counts here: field 1 of "a,,b" is empty, field 2 is "b".
    // text is not modified.
    for (int i = 0; i < n; i++) {
        p += strcspn(p, seps);
        if (*p == '\0')
            return nullptr;
        p++;
    }
    size_t len = strcspn(p, seps);
    // A field that does not fit is not shortened; buf stays empty and the result is NULL.
    if (len + 1 > size)
        return nullptr;
    memcpy(buf, p, len);
    buf[len] = '\0';
    return buf;
}

int str_get_key_and_val(const char *text, const char *seps, char *key, size_t ksize, char *val, size_t vsize)
{
    // Both fields are fetched even if the first fails, so neither buffer keeps old content. The
    // value ends at the next separator: "a=b=c" with "=" gives "b".
    char *k = str_get_sep_field(text, seps, 0, key, ksize);
    char *v = str_get_sep_field(text, seps, 1, val, vsize);
    return k != nullptr && v != nullptr ? 0 : -1;
}

char *str_get_line_field(const char *text, const char *seps, const char *key, int a, int b)
{
    if (text == nullptr || seps == nullptr || key == nullptr)
        return nullptr;
    char *copy = safe_strdup(text);
    char *out = nullptr;
    char *save = nullptr;
    for (char *line = strtok_r(copy, "\n", &save); line != nullptr; line = strtok_r(nullptr, "\n", &save)) {
        char *ta = nullptr, *tb = nullptr;
        line_tokens(line, seps, a, b, &ta, &tb);
        // Compares the trimmed token a with key. A matching line without a token b does not end
        // the search; the next lines are still tried.
        if (ta != nullptr && tb != nullptr && strcmp(ta, key) == 0) {
            out = safe_strdup(tb);
            break;
        }
    }
    os_free(copy);
    return out;
}

char *str_get_line_match_field(const char *text, const char *sub, const char *seps, int n)
{
    if (text == nullptr || sub == nullptr || seps == nullptr)
        return nullptr;
    char *copy = safe_strdup(text);
    char *out = nullptr;
    char *save = nullptr;
    for (char *line = strtok_r(copy, "\n", &save); line != nullptr; line = strtok_r(nullptr, "\n", &save)) {
        // Must come before line_tokens, which cuts the line and would hide everything behind its
        // first token from strstr.
        if (strstr(line, sub) == nullptr)
            continue;
        char *tn = nullptr, *unused = nullptr;
        line_tokens(line, seps, n, -1, &tn, &unused);
        if (tn != nullptr) {
            out = safe_strdup(tn);
            break;
        }
    }
    os_free(copy);
    return out;
}

int str_get_sep_kv_val(const char *text, const char *seps, char kv_sep, const char *key, char *buf, size_t size)
{
    return kv_find(text, seps, kv_sep, key, 1, buf, size);
}

int str_get_sep_kv_key(const char *text, const char *seps, char kv_sep, const char *val, char *buf, size_t size)
{
    // The reverse lookup: in "a=1;b=2" the value "2" gives "b".
    return kv_find(text, seps, kv_sep, val, 0, buf, size);
}

int str_get_kv_val(const char *text, const char *seps, const char *key, char *buf, size_t size)
{
    return kv_find(text, seps, '=', key, 1, buf, size);
}

int str_get_line_kv_val(const char *text, const char *key, char *buf, size_t size)
{
    // Splitting at both characters handles "\n" and "\r\n" line ends alike.
    return kv_find(text, "\r\n", '=', key, 1, buf, size);
}

int str_get_sep_kv_val_unquote(const char *text, const char *seps, char kv_sep, const char *key, char *buf,
                               size_t size)
{
    int rc = kv_find(text, seps, kv_sep, key, 1, buf, size);
    // Just one enclosing pair is removed, and it must enclose the whole value. buf is looked at
    // only after a successful lookup.
    if (rc == 0 &&
        (str_is_enclosed(buf, '\'', '\'') || str_is_enclosed(buf, '"', '"') || str_is_enclosed(buf, '[', ']')))
        str_strip_ends(buf);
    return rc;
}

int str_get_line_kv_val_unquote(const char *text, const char *key, char *buf, size_t size)
{
    return str_get_sep_kv_val_unquote(text, "\n", '=', key, buf, size);
}

int str_get_url_args_val(const char *text, const char *key, char *buf, size_t size)
{
    char raw[STR_KV_ITEM_MAX];
    // The list is split while still encoded, so an encoded '&' or '=' stays inside its value:
    // "a=x%26y" gives "x&y".
    if (kv_find(text, "&", '=', key, 1, raw, sizeof(raw)) != 0)
        return -1;
    // buf needs room for the encoded value, not just the decoded one: 6 bytes for "x%26y". A '+'
    // is not turned into a blank.
    str_unescape_url_args(raw, buf, size);
    return 0;
}

int str_get_kv_bracket_val(const char *text, const char *key, char *buf, size_t len)
{
    char raw[STR_KV_ITEM_MAX];
    if (kv_find(text, "\n", '=', key, 1, raw, sizeof(raw)) != 0)
        return -1;
    char *open = strchr(raw, '[');
    // The last ']' closes, so nested brackets survive: "k=[a[b]]" gives "a[b]". Text outside the
    // outer pair is dropped.
    char *close = open != nullptr ? strrchr(open, ']') : nullptr;
    if (close == nullptr)
        return -1;
    size_t n = static_cast<size_t>(close - open - 1);
    // n may be 0: "[]" is a success with an empty buf.
    if (buf == nullptr || len < n + 1)
        return -1;
    memcpy(buf, open + 1, n);
    buf[n] = '\0';
    return 0;
}

char *str_add_url_args(char *buf, size_t size, const char *key, const char *val)
{
    if (buf == nullptr || size == 0 || key == nullptr || val == nullptr)
        return buf;
    char enc[STR_KV_ITEM_MAX];
    // The value is encoded aside first, so a failure leaves buf as it was. The key is appended as
    // it is and must not need encoding.
    if (str_escape_url_args(val, enc, sizeof(enc)) != 0)
        return buf;
    size_t len = strnlen(buf, size);
    // No terminator within size: there is no end to append to, so buf is returned unchanged.
    if (len == size)
        return buf;
    size_t klen = strlen(key), vlen = strlen(enc);
    // The '&' is counted only behind existing arguments. Adding b = "x y" to "a=1" needs 3 + 1 + 1
    // + 1 + 5 + 1 = 12 bytes for "a=1&b=x%20y".
    size_t need = len + (len > 0 ? 1 : 0) + klen + 1 + vlen + 1;
    if (need > size) {
        report_hidden_overflow(size, need);
        errno = ERANGE;
        return buf;
    }
    char *p = buf + len;
    if (len > 0)
        *p++ = '&';
    memcpy(p, key, klen);
    p += klen;
    *p++ = '=';
    memcpy(p, enc, vlen + 1);
    return buf;
}

int str_set_sep_kv_val(char *list, size_t size, const char *seps, int mode, const char *key, const char *val)
{
    if (list == nullptr || size == 0 || seps == nullptr || key == nullptr || val == nullptr)
        return -1;
    str_vector items;
    str_vector_init(&items, STR_VEC_NOEMPTY);
    // The new list is built aside and copied back at the very end, so a failure on the way leaves
    // list unchanged.
    str_buf *out = str_buf_new();
    int rc = -1;
    if (out != nullptr && str_split(list, seps, &items) == 0) {
        size_t klen = strlen(key);
        int matched = 0;
        int failed = 0;
        for (int i = 0; i < items.count && !failed; i++) {
            const char *item = items.items[i];
            // The '=' check keeps key "ab" from matching "abc=1". Reading item[klen] stays inside
            // the item because its first klen characters are equal to key.
            if (strncmp(item, key, klen) == 0 && item[klen] == '=') {
                matched = 1;
                // Applies to each matching item, so duplicates are all rewritten or all dropped.
                // The delete mode writes nothing, and the remaining modes keep the item as it is.
                if (mode == STR_KV_SET_ALWAYS || mode == STR_KV_SET_EXIST)
                    failed = str_buf_printf(out, "%s=%s%s", key, val, seps) < 0;
                else if (mode != STR_KV_DEL_EXIST)
                    failed = str_buf_printf(out, "%s%s", item, seps) < 0;
            } else {
                failed = str_buf_printf(out, "%s%s", item, seps) < 0;
            }
        }
        // A missing key is added at the end; the modes that require an existing key leave the list
        // without it.
        if (!failed && !matched && (mode == STR_KV_SET_ALWAYS || mode == STR_KV_SET_NOT_EXIST))
            failed = str_buf_printf(out, "%s=%s%s", key, val, seps) < 0;
        if (!failed) {
            size_t slen = strlen(seps);
            // Each item was written with seps behind it, so one is left over: setting b to 5 in
            // "a=1;b=2" builds "a=1;b=5;" and ends as "a=1;b=5".
            if (slen > 0 && out->len >= slen && memcmp(out->data + out->len - slen, seps, slen) == 0)
                str_buf_cut_tail(out, slen);
            // out->len does not count the terminator, which needs one byte more.
            if (out->len + 1 > size) {
                // The list may carry credentials: no head in the report.
                report_hidden_overflow(size, out->len + 1);
                errno = ERANGE;
            } else {
                memcpy(list, out->data, out->len + 1);
                rc = 0;
            }
        }
    }
    // Failures above only set flags or keep rc at -1 instead of returning, so the cleanup runs for
    // them too.
    str_vector_exit(&items);
    if (out != nullptr)
        str_buf_free_wipe(out);
    return rc;
}

const char *str_kv_set_mode_name(int mode)
{
    // The row count comes from the table itself and follows when a row is added.
    return static_cast<const char *>(
        pl_idtab_get(mode, k_set_modes, static_cast<int>(sizeof(k_set_modes) / sizeof(k_set_modes[0]))));
}
