// URL parsing, query items and the printers of URLs.
//
// Log lines of this file never show a URL or a secret query value in clear:
// URLs pass through url_safe_hide_fmt, and overflows of texts that may hold
// secrets are reported without their head.
#include "roreri/string/str_url.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "roreri/env/os_malloc.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"
#include "roreri/string/str_atoi.h"
#include "roreri/string/str_base64.h"
#include "roreri/string/str_buf.h"
#include "roreri/string/str_cmdline.h"
#include "roreri/string/str_edit.h"
#include "roreri/string/str_escape_uri.h"
#include "roreri/string/str_kv.h"
#include "roreri/string/str_map.h"
#include "roreri/string/str_path.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_size.h"
#include "roreri/string/str_tool.h"
#include "roreri/string/str_vector.h"

namespace {

// Splits URL texts into parts, reads and edits their query items, and prints or masks URLs.
// url_parse normalizes a private copy of the text and lays the parts into the caller's buffer, so
// a str_url is valid only as long as that buffer. The single-part getters parse through the parsed
// helper and copy the part out before it dies. The query readers skip the parser and search the
// raw list after the first '?'. The key and value setters meet in url_set_query, which checks its
// input before query_set rebuilds the URL; failures are logged through hide_fmt's masked form.
const char k_empty[] = "";
// Quoted in the error text for a bad key; the check itself is made by str_key_is_valid.
const char k_key_set[] = ";/\\\"'?:@# &=";
const char k_url_blanks[] = " \t\n\v\f\r";
// Work space for texts built from a URL of URL_BUF_SIZE bytes plus the words
// that replace its parts.
const size_t k_work_size = 3 * URL_BUF_SIZE;

// strchr also finds the terminating NUL of the set, so '\0' is excluded first; without that the
// loops that skip blanks would run past the end of the text.
bool is_url_blank(char c) { return c != '\0' && strchr(k_url_blanks, c) != nullptr; }

// Lays the parts out one after another within the buffer; a part that no
// longer fits stays empty.
struct url_layout {
    char *buf;
    size_t lim;
    // Bytes taken so far, the NUL of each part included; the next part starts at buf + used.
    size_t used;

    // Returns the copy, or k_empty for a part that is empty or refused, so the caller never gets
    // NULL. A refused part leaves used alone and a shorter one may still fit: with lim 8, "http"
    // takes 5 bytes, "host" would need 5 more and is refused, "/a" fits the last 3.
    const char *put(const char *s, size_t n)
    {
        if (n == 0 || buf == nullptr || used + n + 1 > lim)
            return k_empty;
        char *p = buf + used;
        memcpy(p, s, n);
        p[n] = '\0';
        used += n + 1;
        return p;
    }
};

// The value of an item "key=value" decoded, to look for credentials.
bool value_has_credentials(const char *val)
{
    // The raw text is tested first; decoding is needed only to find an '@' that was escaped.
    if (strchr(val, '@') != nullptr)
        return true;
    char dec[URL_BUF_SIZE];
    if (str_unescape_url_args(val, dec, sizeof(dec)) != 0)
        return true;  // cannot tell: treat it as secret
    return strchr(dec, '@') != nullptr;
}

// 1 when the value of the item with this (raw) key must be hidden.  The key
// is compared trimmed, as the query readers find it.
bool item_is_secret(const char *key, size_t klen, const char *val, bool with_alg)
{
    const char *b = key, *e = key + klen;
    while (b < e && str_is_space(static_cast<unsigned char>(*b)))
        b++;
    while (e > b && str_is_space(static_cast<unsigned char>(e[-1])))
        e--;
    std::string_view k(b, static_cast<size_t>(e - b));
    // The lengths must agree before the comparison, because k is a slice of the item without its
    // own NUL and a mere prefix of a secret key must not match. These keys match in either case,
    // while "alg" and "proxy" below match only in lower case.
    for (const char *s : k_url_secret_keys) {
        if (k.size() == strlen(s) && strncasecmp(k.data(), s, k.size()) == 0)
            return true;
    }
    if (with_alg && k == "alg")
        return true;
    // A proxy address is hidden only when it carries a user part: "proxy=h:80" stays readable,
    // "proxy=u:p@h" does not.
    return k == "proxy" && value_has_credentials(val);
}

// For log lines: a null key counts as not secret, a null value as an empty one, and the value of
// "alg" is not hidden by this path.
bool key_is_secret(const char *key, const char *val)
{
    return key != nullptr && item_is_secret(key, strlen(key), val != nullptr ? val : k_empty, false);
}

// Appends the query with the secret values replaced by "_" to out (size
// k_work_size; the query is shorter than URL_BUF_SIZE).  Items equal to an
// earlier one are dropped as the query setter drops them.
void append_masked_query(char *out, size_t size, const char *query, bool with_alg)
{
    str_vector items;
    str_vector_init(&items, STR_VEC_UNIQUE);
    // A failed split gives no items to judge one by one, so a single "_" stands for the whole
    // query.
    if (str_split(query, "&", &items) != 0) {
        str_vector_exit(&items);
        str_safecat_trunc(out, size, "_");  // nothing of the query is shown
        return;
    }
    for (int i = 0; i < items.count; i++) {
        const char *item = items.items[i];
        if (i > 0)
            str_safecat_trunc(out, size, "&");
        // An item without '=' has no value to hide and is copied as it is.
        const char *eq = strchr(item, '=');
        if (eq != nullptr && item_is_secret(item, static_cast<size_t>(eq - item), eq + 1, with_alg)) {
            // The added 1 keeps the '=': for "proxy=u:p@h" eq - item is 5, six bytes are copied
            // and the result is "proxy=_".
            str_safencat(out, size, item, static_cast<size_t>(eq - item) + 1);
            str_safecat_trunc(out, size, "_");
        } else {
            str_safecat_trunc(out, size, item);
        }
    }
    str_vector_exit(&items);
}

// Appends the scheme.  A text like "f?proxy=s://u:p@h" has "f?proxy=s" as
// its scheme: a scheme that is no scheme name shows its query masked.
bool is_scheme_name(const char *scheme)
{
    // An empty scheme passes this test, since no character fails it; url_mask_in_place therefore
    // checks for emptiness itself.
    for (const char *p = scheme; *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.'))
            return false;
    }
    return true;
}

// Declared ahead because append_masked_scheme, defined first, needs it.
void append_masked_plain(char *out, size_t size, const char *path);

void append_masked_scheme(char *out, size_t size, const char *scheme, bool with_alg)
{
    if (is_scheme_name(scheme)) {
        str_safecat_trunc(out, size, scheme);
        return;
    }
    // the text before a query is a plain path, perhaps in the scp form
    const char *q = strchr(scheme, '?');
    // append_masked_plain reads up to a NUL, so the part before the '?' needs a copy of its own.
    std::string path(scheme, q != nullptr ? static_cast<size_t>(q - scheme) : strlen(scheme));
    append_masked_plain(out, size, path.c_str());
    std::fill(path.begin(), path.end(), '\0');
    if (q == nullptr)
        return;
    str_safecat_trunc(out, size, "?");
    append_masked_query(out, size, q + 1, with_alg);
}

// Appends a plain path with the password of its user part as a word: the
// scp form "user:pw@host:/path" and the scheme-relative "//user:pw@host/p"
// carry one before the first '/' of their authority.
void append_masked_plain(char *out, size_t size, const char *path)
{
    // The user part is looked for after a leading "//", but output below counts from path, so the
    // slashes are kept.
    const char *auth = strncmp(path, "//", 2) == 0 ? path + 2 : path;
    // Limits the search to the text before the first '/': the '@' in "dir/a@b" is part of a file
    // name and hides nothing.
    const size_t auth_len = strcspn(auth, "/");
    const char *at = nullptr;
    for (const char *p = auth; p < auth + auth_len; p++) {
        if (*p == '@')
            at = p;
    }
    // The first ':' before the last '@' starts the password; without either character there is
    // none and the path is shown whole.
    const char *colon = at != nullptr ? static_cast<const char *>(memchr(auth, ':', static_cast<size_t>(at - auth)))
                                      : nullptr;
    if (colon == nullptr) {
        str_safecat_trunc(out, size, path);
        return;
    }
    // "user:pw@host:/p" is written in three steps: "user:" up to and with the colon, the word
    // "pwd", then the rest from the '@', giving "user:pwd@host:/p".
    str_safencat(out, size, path, static_cast<size_t>(colon - path) + 1);
    str_safecat_trunc(out, size, "pwd");
    str_safecat_trunc(out, size, at);
}

// The display forms.  hide_all: user, password, host and port as words;
// otherwise user and host shown, the password left out and alg hidden too.
char *hide_fmt(const char *text, char *out, bool hide_all)
{
    // out must hold URL_BUF_SIZE bytes and is emptied first, so a null text or a lack of memory
    // leaves an empty text and not an old one.
    PAL_ASSERT(out!=NULL);
    out[0] = '\0';
    if (text == nullptr)
        return out;
    // The parts of u point into buf, so buf must stay in scope until the last append.
    char buf[URL_BUF_SIZE];
    str_url u;
    if (url_parse(&u, buf, sizeof(buf), text) != 0) {
        str_safecopy(out, URL_BUF_SIZE, "url parser error");
        return out;
    }
    char *work = static_cast<char *>(os_malloc(k_work_size));
    if (work == nullptr)
        return out;
    work[0] = '\0';
    size_t ws = k_work_size;
    // url_parse reports "file" for a text without "://" and "name" for one that starts with "///";
    // both are shown without a scheme name, in the form they were read from.
    if (strcmp(u.protocol, "file") == 0) {
        // a plain path: no scheme
    } else if (strcmp(u.protocol, "name") == 0) {
        str_safecat_trunc(work, ws, "///");
    } else {
        append_masked_scheme(work, ws, u.protocol, !hide_all);
        str_safecat_trunc(work, ws, "://");
    }
    // The authority after a scheme that is no scheme name (a "://" inside a
    // query) may be a proxy's: its user is hidden as well.
    if (hide_all || !is_scheme_name(u.protocol)) {
        if (u.user[0] != '\0')
            str_safecat_trunc(work, ws, u.passwd[0] != '\0' ? "user:pwd@" : "user@");
        if (u.host[0] != '\0')
            str_safecat_trunc(work, ws, "host");
        if (u.port != 0)
            str_safecat_trunc(work, ws, ":port");
    } else {
        if (u.user[0] != '\0') {
            str_safecat_trunc(work, ws, u.user);
            str_safecat_trunc(work, ws, "@");
        }
        str_safecat_trunc(work, ws, u.host);
        if (u.port != 0) {
            char port[16];
            snprintf(port, sizeof(port), ":%d", u.port);
            str_safecat_trunc(work, ws, port);
        }
    }
    // For a plain path url_parse puts everything before the '?' into path without looking for a
    // user, so a password may still be in there and is searched for here.
    if (strcmp(u.protocol, "file") == 0)
        append_masked_plain(work, ws, u.path);
    else
        str_safecat_trunc(work, ws, u.path);
    if (u.query[0] != '\0') {
        str_safecat_trunc(work, ws, "?");
        append_masked_query(work, ws, u.query, !hide_all);
    }
    if (u.hash[0] != '\0') {
        // The full form does not show the fragment's text, only that there was one.
        if (hide_all) {
            str_safecat_trunc(work, ws, "#hash");
        } else {
            str_safecat_trunc(work, ws, "#");
            str_safecat_trunc(work, ws, u.hash);
        }
    }
    // Everything secret is already out: a display form may be cut.
    str_safecopy_trunc(out, URL_BUF_SIZE, work);
    os_free(work);
    return out;
}

const char *mode_name(int mode) { return str_kv_set_mode_name(mode); }

// The one error line of the query setter, with the URL masked and a secret
// value as "_".
void log_set_query_error(const char *url, const char *key, const char *val, int escape, int mode, const char *err)
{
    // The masked copy needs a full URL_BUF_SIZE buffer, because hide_fmt takes no size and assumes
    // that much.
    char masked[URL_BUF_SIZE];
    url_safe_hide_fmt(url, masked);
    const char *shown = val == nullptr ? "(null)" : (key_is_secret(key, val) ? "_" : val);
    PAL_ERR("url=[%s] key=[%s] val=[%s] escape=[%d] mode=[%s] error: %s\n", masked,
            key != nullptr ? key : "(null)", shown, escape, mode_name(mode), err);
}

// Rebuilds url with the item key=val by mode.  0, or -1 with err set and the
// URL unchanged.
int query_set(char *url, const char *key, const char *val, int mode, const char **err)
{
    // url must be a buffer of URL_BUF_SIZE bytes, since the result may grow to that size in place.
    // url, key and val must not be null; url_set_query checks this before the call.
    size_t ulen = strlen(url);
    char *q = strchr(url, '?');
    if (q != nullptr && q[1] == '\0') {
        ulen = static_cast<size_t>(q - url);  // a trailing '?' is no query
        q = nullptr;
    }
    size_t klen = strlen(key);
    size_t vlen = strlen(val);
    if (q == nullptr) {
        // Without a query there is nothing to replace or delete, so the other modes succeed at
        // once; the cut at ulen only drops a trailing '?'.
        if (mode != URL_QUERY_SET_ALWAYS && mode != URL_QUERY_SET_NOT_EXIST) {
            url[ulen] = '\0';
            return 0;
        }
        // Counts the '?', the '=' and the NUL: adding k=v to "a" needs 1 + 1 + 1 + 1 + 1 + 1 = 6
        // bytes for "a?k=v".
        size_t need = ulen + 1 + klen + 1 + vlen + 1;
        if (need > URL_BUF_SIZE) {
            *err = "url too long";
            return -1;
        }
        char *p = url + ulen;
        *p++ = '?';
        memcpy(p, key, klen);
        p += klen;
        *p++ = '=';
        // Copies the NUL of val too, which ends the new URL.
        memcpy(p, val, vlen + 1);
        return 0;
    }
    str_vector items;
    str_vector_init(&items, STR_VEC_UNIQUE);
    if (str_split(q + 1, "&", &items) != 0) {
        str_vector_exit(&items);
        *err = "memory allocation failed";
        return -1;
    }
    // The new text is built aside and copied back only when it fits, which is what leaves the URL
    // unchanged on failure.
    char *work = static_cast<char *>(os_malloc(k_work_size));
    if (work == nullptr) {
        str_vector_exit(&items);
        *err = "memory allocation failed";
        return -1;
    }
    size_t blen = static_cast<size_t>(q - url);
    memcpy(work, url, blen);
    size_t w = blen;
    int written = 0;
    int matched = 0;
    bool over = false;
    // Appends one item given in two pieces, with its separator in front: '?' for the first item
    // written, '&' for later ones. The limit counts the separator and a final NUL; once over is
    // set, nothing more is written and the call fails.
    auto put_item = [&](const char *a, size_t an, const char *b, size_t bn) {
        if (w + 1 + an + bn + 1 > k_work_size) {
            over = true;
            return;
        }
        work[w++] = written++ == 0 ? '?' : '&';
        memcpy(work + w, a, an);
        w += an;
        memcpy(work + w, b, bn);
        w += bn;
    };
    // Holds "key=val" without a NUL, so kvn is its only length.
    char kv[URL_BUF_SIZE + 2];
    size_t kvn = 0;
    if (klen + 1 + vlen < sizeof(kv)) {
        memcpy(kv, key, klen);
        kv[klen] = '=';
        memcpy(kv + klen + 1, val, vlen);
        kvn = klen + 1 + vlen;
    } else {
        over = true;
    }
    for (int i = 0; i < items.count && !over; i++) {
        const char *item = items.items[i];
        // The '=' must follow the key directly, so key "a" matches "a=1" but neither "ab=1" nor a
        // bare "a". item[klen] is safe to read because an equal strncmp proves that the item has
        // klen characters.
        bool match = strncmp(item, key, klen) == 0 && item[klen] == '=';
        if (match) {
            matched = 1;
            // Each matching item is replaced in its place, not only the first: setting a to 9 in
            // "?a=1&b=2&a=3" gives "?a=9&b=2&a=9". A match is kept as it is in the not-exist mode,
            // and in the delete mode nothing is written for it.
            if (mode == URL_QUERY_SET_ALWAYS || mode == URL_QUERY_SET_EXIST)
                put_item(kv, kvn, k_empty, 0);
            else if (mode != URL_QUERY_DEL_EXIST)
                put_item(item, strlen(item), k_empty, 0);
        } else {
            put_item(item, strlen(item), k_empty, 0);
        }
    }
    // The new item goes to the end, and only when the loop found no item with that key.
    if (!over && !matched && (mode == URL_QUERY_SET_ALWAYS || mode == URL_QUERY_SET_NOT_EXIST))
        put_item(kv, kvn, k_empty, 0);
    str_vector_exit(&items);
    int rc = 0;
    if (over || w + 1 > URL_BUF_SIZE) {
        *err = "url too long";
        rc = -1;
    } else {
        // When the only item was deleted, w is still blen and the '?' is gone as well: "a?k=1"
        // without k is "a".
        memcpy(url, work, w);
        url[w] = '\0';
    }
    os_free(work);
    return rc;
}

// Logs a change of a URL that did not fit, with the URL masked.
void log_url_too_long(const char *url, size_t need)
{
    // Callers come here before they touch the URL, so the line shows the unchanged text; need
    // counts the NUL.
    char masked[URL_BUF_SIZE];
    url_safe_hide_fmt(url, masked);
    PAL_ERR("url=[%s] need_size=%zu error: url too long\n", masked, need);
}

// A parse into a private buffer for the single-part getters (every part
// empty when no memory was left).
struct parsed {
    // Owns the memory that the parts in u point to: a part must be copied out before the object
    // goes out of scope.
    os_heap_rec<url_text> buf;
    str_url u;
    explicit parsed(const char *text)
    {
        // With a null buffer and size 0 url_parse leaves each part pointing at an empty text, so
        // the getters can read u without checking the allocation.
        url_parse(&u, buf.p != nullptr ? buf.p->t : nullptr, buf.p != nullptr ? URL_BUF_SIZE : 0,
                  buf.p != nullptr ? text : nullptr);
    }
};

// The query list of a text: after its first '?', or the whole text.
const char *query_list(const char *text)
{
    // A text without '?' is taken as a bare list, so "a=1&b=2" can be searched directly;
    // url_query_exists is the stricter test.
    const char *q = strchr(text, '?');
    return q != nullptr ? q + 1 : text;
}

// A value read for the typed readers: a zeroed 64-byte buffer, empty when
// absent, empty or too long.
void read_small(const char *text, const char *key, char *v, size_t size)
{
    memset(v, 0, size);
    // The empty default lets the typed readers see that nothing usable was read and return their
    // own default.
    url_get_query(text, key, "", v, size);
}

}  // namespace

char *url_normalize(char *text)
{
    // Edits the caller's text; functions that must not change their input pass a copy.
    if (text == nullptr)
        return text;
    str_unquote_all(text);
    // Backslashes become slashes over the whole text, the query included, so the parser needs to
    // know only one kind: "C:\dir" turns into "C:/dir".
    for (char *p = text; *p; p++) {
        if (*p == '\\')
            *p = '/';
    }
    return text;
}

int url_parse(str_url *url, char *buf, size_t size, const char *text)
{
    // The parts start as empty texts, so each early return below leaves a str_url that can be read
    // without null tests. The result is 0 on each path; a caller sees a missing part only by its
    // being empty.
    memset(url, 0, sizeof(*url));
    url->buf = buf;
    url->buf_size = size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
    url->protocol = url->user = url->passwd = url->host = k_empty;
    url->path = url->query = url->hash = k_empty;
    // At most URL_BUF_SIZE bytes of a larger buffer are cleared and used; a null buffer gets the
    // limit 0, which makes put refuse each part.
    size_t lim = size < URL_BUF_SIZE ? size : URL_BUF_SIZE;
    if (buf == nullptr)
        lim = 0;
    if (lim > 0)
        memset(buf, 0, lim);
    url_layout out{buf, lim, 0};

    // Normalizing edits the text, so it runs on a private copy and the caller's text stays as it
    // was. Without memory for it the parts stay empty.
    os_heap_rec<url_text> work_buf;
    if (work_buf.p == nullptr)
        return 0;
    char *work = work_buf->t;
    if (text != nullptr)
        str_safecopy_hidden(work, URL_BUF_SIZE, text);
    url_normalize(work);

    const char *rest;
    // Tested before the search for "://", which might otherwise hit one inside a query. "///cam/x"
    // gives protocol "name", host "cam" and path "/x".
    if (strncmp(work, "///", 3) == 0) {
        url->protocol = out.put("name", 4);
        rest = work + 3;
    } else {
        const char *sep = strstr(work, "://");
        if (sep == nullptr) {
            // No scheme: only the first '?' divides the text and a '#' is not special, so
            // "a#b?x=1" has path "a#b" and query "x=1".
            url->protocol = out.put("file", 4);
            const char *q = strchr(work, '?');
            if (q == nullptr) {
                url->path = out.put(work, strlen(work));
            } else {
                url->path = out.put(work, static_cast<size_t>(q - work));
                url->query = out.put(q + 1, strlen(q + 1));
            }
            return 0;
        }
        url->protocol = out.put(work, static_cast<size_t>(sep - work));
        rest = sep + 3;
    }

    // User information: only an '@' inside the authority counts, the last
    // one when there are several; the first ':' before it splits off the
    // password.
    const char *p = rest;
    size_t auth_len = strcspn(rest, "/?#");
    const char *at = nullptr;
    for (const char *s = rest; s < rest + auth_len; s++) {
        if (*s == '@')
            at = s;
    }
    if (at != nullptr) {
        // "u:a:b@h" gives user "u" and password "a:b"; with no ':' before the '@' the whole part
        // is the user.
        const char *colon = static_cast<const char *>(memchr(rest, ':', static_cast<size_t>(at - rest)));
        if (colon != nullptr) {
            url->user = out.put(rest, static_cast<size_t>(colon - rest));
            url->passwd = out.put(colon + 1, static_cast<size_t>(at - colon - 1));
        } else {
            url->user = out.put(rest, static_cast<size_t>(at - rest));
        }
        p = at + 1;
    }

    // Host.
    if (*p == '[') {
        // The brackets protect the colons of an IPv6 address from the port step: "[::1]:80" gives
        // host "::1" and port 80. Without a closing bracket the rest of the text becomes the host.
        const char *close = strchr(p + 1, ']');
        if (close == nullptr) {
            url->host = out.put(p + 1, strlen(p + 1));
            p += strlen(p);
        } else {
            url->host = out.put(p + 1, static_cast<size_t>(close - p - 1));
            p = close + 1;
        }
    } else {
        size_t n = strcspn(p, " \t\n\v\f\r\\&/:?");
        url->host = out.put(p, n);
        p += n;
    }

    // Port: at most 12 digits, the low 16 bits of the value.
    if (*p == ':') {
        p++;
        char digits[16];
        size_t n = 0;
        while (n < 12 && p[n] >= '0' && p[n] <= '9') {
            digits[n] = p[n];
            n++;
        }
        digits[n] = '\0';
        // The cast keeps the low 16 bits, so 70000 is stored as 70000 - 65536 = 4464. Digits after
        // the twelfth are not consumed and fall to the path.
        url->port = static_cast<uint16_t>(str_atoi(digits));
        p += n;
    }

    // Path.
    while (is_url_blank(*p))
        p++;
    size_t plen = strcspn(p, "?#");
    url->path = plen > 0 ? out.put(p, plen) : out.put("/", 1);
    p += plen;

    // Comes before the query step, so a '?' behind the '#' stays in the fragment: "/p#a?b" has
    // hash "a?b" and no query.
    if (*p == '#') {
        // A fragment without a query.
        url->hash = out.put(p + 1, strlen(p + 1));
        return 0;
    }
    if (*p == '?') {
        p++;
        while (*p == '?' || is_url_blank(*p))
            p++;
        size_t qlen = strcspn(p, "#");
        url->query = out.put(p, qlen);
        p += qlen;
        if (*p == '#')
            url->hash = out.put(p + 1, strlen(p + 1));
    }
    return 0;
}

int url_get_proto(const char *text, char *out)
{
    // out must hold URL_PART_SIZE bytes. It is emptied before the parse, so it is an empty text
    // when -1 is returned for a missing scheme.
    out[0] = '\0';
    parsed ps(text);
    if (ps.u.protocol[0] == '\0')
        return -1;
    return str_safecopy_hidden(out, URL_PART_SIZE, ps.u.protocol) == 0 ? 0 : -1;
}

int url_get_proto_type(const char *text)
{
    // Secure and plain variants share a type, and the comparison ignores case. A text without
    // "://" finds the "file" row, because url_parse gives it that protocol.
    static const struct {
        const char *name;
        int type;
    } k_types[] = {
        {"file", URL_PROTO_FILE}, {"http", URL_PROTO_HTTP}, {"https", URL_PROTO_HTTP},
        {"zvp", URL_PROTO_ZVP},   {"zvps", URL_PROTO_ZVP},  {"ftp", URL_PROTO_FTP},
        {"ftps", URL_PROTO_FTP},  {"dev", URL_PROTO_DEV},   {"net", URL_PROTO_NET},
        {"name", URL_PROTO_NAME},
    };
    parsed ps(text);
    for (const auto &t : k_types) {
        if (strcasecmp(ps.u.protocol, t.name) == 0)
            return t.type;
    }
    return URL_PROTO_UNKNOWN;
}

char *url_get_proto_prefix(const char *text, char *out)
{
    parsed ps(text);
    // The scheme of a text with "://" inside its query holds that query.
    char prefix[URL_BUF_SIZE + 8];
    // The fixed tail "://..." needs 6 bytes and the NUL one more, which the 8 spare bytes cover
    // even for a scheme of full buffer length.
    snprintf(prefix, sizeof(prefix), "%s://...", ps.u.protocol);
    str_safecopy_hidden(out, URL_PART_SIZE, prefix);
    return out;
}

int url_get_host(const char *text, char *out)
{
    out[0] = '\0';
    parsed ps(text);
    // A plain path has no host, so this returns -1 for it.
    if (ps.u.host[0] == '\0')
        return -1;
    return str_safecopy_hidden(out, URL_PART_SIZE, ps.u.host) == 0 ? 0 : -1;
}

int url_get_path(const char *text, char *out, size_t size)
{
    // Emptied before the parse, so url_get_file_name can hand out the buffer after a failure.
    if (out != nullptr && size > 0)
        out[0] = '\0';
    parsed ps(text);
    if (ps.u.path[0] == '\0' || out == nullptr || size == 0)
        return -1;
    return str_safecopy_hidden(out, size, ps.u.path) == 0 ? 0 : -1;
}

char *url_get_file_name(const char *text, char *out, size_t size)
{
    if (url_get_path(text, out, size) != 0)
        return out;
    return path_get_name(out);
}

int url_get_port(const str_url *url)
{
    // A port in the URL wins; otherwise http gives 80 and https 443. 0 means that no port is
    // known, so an explicit ":0" looks the same as none.
    if (url->port != 0)
        return url->port;
    if (strcasecmp(url->protocol, "http") == 0)
        return 80;
    if (strcasecmp(url->protocol, "https") == 0)
        return 443;
    return 0;
}

// The scheme must equal a whole item of the list; "ftp" and the plain "file" are not in it.
int url_is_net(const str_url *url) { return str_in_list(url->protocol, "tcp|tcps|http|https|zvp|zvps", '|') == 0; }

// These schemes are a subset of those of url_is_net, so a positive result here implies one there.
int url_is_ssl(const str_url *url) { return str_in_list(url->protocol, "tcps|https|zvps", '|') == 0; }

int url_is_plain_path(const char *text)
{
    if (text == nullptr)
        return 0;
    // url_normalize edits its argument, hence the copy; if it cannot be made the answer is 0. A
    // "///name" text counts as plain here, although url_parse gives it a host.
    char *copy = os_strdup(text);
    if (copy == nullptr)
        return 0;
    int plain = strstr(url_normalize(copy), "://") == nullptr;
    os_free(copy);
    return plain;
}

int url_is_absolute(const char *text)
{
    if (text == nullptr)
        return 0;
    char *copy = os_strdup(text);
    if (copy == nullptr)
        return 0;
    url_normalize(copy);
    // Absolute are a URL, a path from the root and a drive path such as "C:\x", known by the ':'
    // in second place. The test of copy[0] keeps an empty text from being read past its NUL.
    int abs = strstr(copy, "://") != nullptr || copy[0] == '/' || (copy[0] != '\0' && copy[1] == ':');
    os_free(copy);
    return abs;
}

int str_is_digit_colon(const char *text)
{
    // Exactly one digit must stand before the colon: "1:" passes, "12:" does not. The tests run
    // from left to right, so an empty text is not read beyond its NUL.
    return text != nullptr && text[0] >= '0' && text[0] <= '9' && text[1] == ':';
}

int url_split_name(const char *text, char *name, char *rest, int keep_slash)
{
    // name and rest must each hold URL_BUF_SIZE bytes. A text that does not start with "///" has
    // no name and goes to rest in its normalized form.
    name[0] = '\0';
    rest[0] = '\0';
    char work[URL_BUF_SIZE];
    work[0] = '\0';
    if (text != nullptr)
        str_safecopy_hidden(work, sizeof(work), text);
    url_normalize(work);
    if (strncmp(work, "///", 3) != 0) {
        str_safecopy_hidden(rest, URL_BUF_SIZE, work);
        return 0;
    }
    char *s = work + 3;
    char *slash = strchr(s, '/');
    if (slash == nullptr) {
        str_safecopy_hidden(name, URL_BUF_SIZE, s);
        str_safecopy(rest, URL_BUF_SIZE, keep_slash ? "" : "/");
        return 0;
    }
    *slash = '\0';
    // The slash is a NUL only while the name is copied and is then put back, so the rest can start
    // at it: "///cam/a" gives "cam" with "/a" when keep_slash is set, else with "a".
    str_safecopy_hidden(name, URL_BUF_SIZE, s);
    *slash = '/';
    str_safecopy_hidden(rest, URL_BUF_SIZE, keep_slash ? slash : slash + 1);
    return 0;
}

char *url_get_query(const char *text, const char *key, const char *def, char *out, size_t size)
{
    if (out == nullptr || size == 0)
        return out;
    if (text != nullptr && key != nullptr) {
        // a value that could not be read must never become the default
        struct texts {
            char raw[URL_BUF_SIZE];
            char dec[URL_BUF_SIZE];
        };
        os_heap_rec<texts> t(true);
        // The raw value is found first and decoded after, so an escaped '&' inside it cannot end
        // the item early.
        if (str_get_kv_val(query_list(text), "&", key, t->raw, sizeof(t->raw)) == 0) {
            str_unescape_url_args(t->raw, t->dec, sizeof(t->dec));
            str_safecopy_hidden(out, size, t->dec);
            // The value may be a secret; explicit_bzero is used because a plain memset before the
            // release could be optimized away.
            explicit_bzero(t.p, sizeof(*t.p));
            return out;
        }
    }
    // Reached only for a null text or key or when the lookup did not succeed; a found item has
    // returned above.
    str_safecopy_hidden(out, size, def != nullptr ? def : k_empty);
    return out;
}

char *url_get_query_dup(const char *text, const char *key, const char *def)
{
    // The value passes through a buffer of URL_PART_SIZE bytes, which bounds its length. The
    // caller owns the returned copy and releases it with os_free.
    char v[URL_PART_SIZE];
    url_get_query(text, key, def, v, sizeof(v));
    return os_strdup(v);
}

int32_t url_get_query_int(const char *text, const char *key, int32_t def)
{
    char v[64];
    read_small(text, key, v, sizeof(v));
    // An item that is present but empty gives the default too, the same as an absent one.
    return v[0] == '\0' ? def : str_atoi(v);
}

int64_t url_get_query_int64(const char *text, const char *key, int64_t def)
{
    char v[64];
    read_small(text, key, v, sizeof(v));
    return v[0] == '\0' ? def : str_atoll(v);
}

uint64_t url_get_query_size(const char *text, const char *key, uint64_t def)
{
    char v[64];
    read_small(text, key, v, sizeof(v));
    // str_parse_size returns 0 for a text it rejects, so a malformed size yields 0 and not the
    // default.
    return v[0] == '\0' ? def : str_parse_size(v);
}

int url_has_query(const char *text, const char *key)
{
    if (text == nullptr || key == nullptr)
        return 0;
    // Only the result of the lookup counts; the buffer is there because str_get_kv_val needs a
    // place for the value.
    char raw[URL_BUF_SIZE];
    return str_get_kv_val(query_list(text), "&", key, raw, sizeof(raw)) == 0;
}

int url_query_exists(const char *text, const char *key)
{
    // Unlike url_has_query this insists on a '?', so a bare "a=1" is no match here.
    if (text == nullptr || key == nullptr || strchr(text, '?') == nullptr)
        return 0;
    return url_has_query(strchr(text, '?') + 1, key);
}

str_map *url_get_query_map(const char *text)
{
    // NULL means no query or no memory, which the caller cannot tell apart. A returned map belongs
    // to the caller.
    parsed ps(text);
    if (ps.u.query[0] == '\0')
        return nullptr;
    str_map *map = str_map_create(0x101);
    if (map == nullptr)
        return nullptr;
    str_vector items;
    str_vector_init(&items, STR_VEC_UNIQUE);
    if (str_split(ps.u.query, "&", &items) != 0) {
        str_vector_exit(&items);
        str_map_free(map);
        return nullptr;
    }
    char key[URL_PART_SIZE];
    char val[URL_BUF_SIZE];
    char dec[URL_PART_SIZE];
    for (int i = 0; i < items.count; i++) {
        const char *item = items.items[i];
        if (str_get_key_and_val(item, "=", key, sizeof(key), val, sizeof(val)) != 0) {
            // The item may be a secret value cut short: show it masked.
            char shown[URL_BUF_SIZE];
            shown[0] = '\0';
            append_masked_query(shown, sizeof(shown), item, false);
            PAL_ERR("str_get_key_and_val [%s] failed\n", shown);
            // An item that cannot be split ends the loop, but the map is still returned with the
            // items set before it.
            break;
        }
        str_unescape_url_args(val, dec, sizeof(dec));
        str_map_set(map, key, dec);
    }
    str_vector_exit(&items);
    return map;
}

int url_set_query(char *url, const char *key, const char *val, int escape, int mode)
{
    // Points at a literal or at errbuf, so errbuf has to live until the log call at the end.
    const char *err = nullptr;
    char errbuf[64];
    char v[URL_BUF_SIZE];
    v[0] = '\0';
    if (url == nullptr) {
        PAL_ERR("url=[%s] key=[%s] val=[%s] escape=[%d] mode=[%s] error: %s\n", "(null)",
                key != nullptr ? key : "(null)", key_is_secret(key, val) ? "_" : (val != nullptr ? val : "(null)"),
                escape, mode_name(mode), "url cannot be null");
        return -1;
    }
    // The checks form one chain, and the first that fails names the error. The nulls must come
    // first, as the later tests read key and val.
    if (key == nullptr || val == nullptr) {
        err = "key or val cannot be null";
    } else if (key[0] == '\0') {
        err = "key cannot be empty";
    } else if (!str_key_is_valid(key)) {
        snprintf(errbuf, sizeof(errbuf), "key cannot contain [%s]", k_key_set);
        err = errbuf;
    } else if (escape) {
        // Escaping makes a '&' in the value harmless, so only the raw branch below has to refuse
        // such values.
        str_escape_url_args(val, v, sizeof(v));
    } else if (!str_val_is_valid(val)) {
        snprintf(errbuf, sizeof(errbuf), "escape_val cannot contain [%s]", "&");
        err = errbuf;
    } else {
        str_safecopy_hidden(v, sizeof(v), val);
    }
    // Tests the converted value and not val, so it also catches a conversion that left v empty.
    // Deleting is exempt because it needs no value.
    if (err == nullptr && v[0] == '\0' && mode != URL_QUERY_DEL_EXIST)
        err = "val cannot be empty";
    // query_set sets err whenever it returns -1, so the log line below has a reason to print on
    // each way there.
    if (err == nullptr && query_set(url, key, v, mode, &err) == 0)
        return 0;
    log_set_query_error(url, key, val, escape, mode, err);
    return -1;
}

int url_set_query_esc(char *url, const char *key, const char *val, int mode)
{
    return url_set_query(url, key, val, 1, mode);
}

int url_set_query_int(char *url, const char *key, int val, int mode)
{
    char v[32];
    // The widest int text, "-2147483648", is 11 characters and fits with its NUL.
    snprintf(v, sizeof(v), "%d", val);
    return url_set_query(url, key, v, 1, mode);
}

int url_set_query_int64(char *url, const char *key, int64_t val, int mode)
{
    char v[32];
    snprintf(v, sizeof(v), "%lli", static_cast<long long>(val));
    return url_set_query(url, key, v, 1, mode);
}

// Values are escaped here and in the integer forms. The raw form passes 0, so its value must pass
// str_val_is_valid unchanged.
int url_add_query(char *url, const char *key, const char *val) { return url_set_query(url, key, val, 1, 1); }
int url_add_query_raw(char *url, const char *key, const char *val) { return url_set_query(url, key, val, 0, 1); }
int url_add_query_int(char *url, const char *key, int val) { return url_set_query_int(url, key, val, 1); }
int url_add_query_int64(char *url, const char *key, int64_t val) { return url_set_query_int64(url, key, val, 1); }
int url_add_query2(char *url, const char *key, const char *val) { return url_add_query(url, key, val); }
int url_add_query_int2(char *url, const char *key, int val) { return url_add_query_int(url, key, val); }
int url_add_query_int64_2(char *url, const char *key, int64_t val) { return url_add_query_int64(url, key, val); }

namespace {

int add_query_kv(char *url, const char *item, int escape)
{
    if (item == nullptr)
        return -1;
    // The key part is limited to URL_PART_SIZE and the value to URL_BUF_SIZE; an item that cannot
    // be split into them returns -1 and leaves the URL alone.
    char key[URL_PART_SIZE];
    char val[URL_BUF_SIZE];
    if (str_get_key_and_val(item, "=", key, sizeof(key), val, sizeof(val)) != 0)
        return -1;
    return url_set_query(url, key, val, escape, 1);
}

int add_query_base64(char *url, const char *key, const char *text, int url_mode)
{
    if (text == nullptr)
        return -1;
    char b64[URL_BUF_SIZE];
    if (url_mode)
        str_base64_encode_url_buf(text, b64, sizeof(b64));
    else
        str_base64_encode_buf(text, b64, sizeof(b64));
    // An empty encoding means there is nothing to add, and -1 is returned here before the setter
    // would log an error.
    if (b64[0] == '\0')
        return -1;
    // Goes through the escaping setter because '+', '/' and '=' of the ordinary Base64 alphabet
    // have meanings of their own in a query.
    return url_add_query(url, key, b64);
}

}  // namespace

int url_add_query_kv(char *url, const char *item) { return add_query_kv(url, item, 1); }
int url_add_query_kv_raw(char *url, const char *item) { return add_query_kv(url, item, 0); }
int url_add_query_base64(char *url, const char *key, const char *text) { return add_query_base64(url, key, text, 0); }
int url_add_query_base64_url(char *url, const char *key, const char *text)
{
    return add_query_base64(url, key, text, 1);
}

// The empty value is accepted only in the delete mode; a key that is not present counts as
// success.
int url_del_query(char *url, const char *key) { return url_set_query(url, key, "", 1, URL_QUERY_DEL_EXIST); }

int url_add_query_str(char *url, const char *item)
{
    if (url == nullptr || item == nullptr)
        return -1;
    // The item is appended exactly as given: no escaping, no check of the key, and an existing
    // item with the same key stays.
    size_t ulen = strlen(url), ilen = strlen(item);
    size_t need = ulen + 1 + ilen + 1;
    if (need > URL_BUF_SIZE) {
        log_url_too_long(url, need);
        return -1;
    }
    // The separator overwrites the old NUL and the copy below brings a new one: "a?x=1" with "y=2"
    // becomes "a?x=1&y=2".
    url[ulen] = strchr(url, '?') != nullptr ? '&' : '?';
    memcpy(url + ulen + 1, item, ilen + 1);
    return 0;
}

int url_add_path(char *url, const char *path)
{
    if (url == nullptr || path == nullptr)
        return -1;
    size_t ulen = strlen(url), plen = strlen(path);
    char *q = strchr(url, '?');
    // A slash is supplied only when the path goes in front of a query and does not start with a
    // slash or backslash.
    bool slash = q != nullptr && path[0] != '/' && path[0] != '\\';
    size_t need = ulen + (slash ? 1 : 0) + plen + 1;
    if (need > URL_BUF_SIZE) {
        log_url_too_long(url, need);
        return -1;
    }
    if (q == nullptr) {
        memcpy(url + ulen, path, plen + 1);
        return 0;
    }
    size_t qpos = static_cast<size_t>(q - url);
    size_t qlen = ulen - qpos;
    size_t ins = (slash ? 1 : 0) + plen;
    memmove(url + qpos + ins, url + qpos, qlen + 1);
    if (slash)
        url[qpos] = '/';
    memcpy(url + qpos + (slash ? 1 : 0), path, plen);
    return 0;
}

char *url_to_str(const str_url *url, char *out)
{
    out[0] = '\0';
    str_buf *b = str_buf_new();
    if (b == nullptr)
        return out;
    if (strcmp(url->protocol, "file") == 0) {
        str_buf_printf(b, "%s://%s", url->protocol, url->path);
    } else {
        str_buf_printf(b, "%s://", url->protocol);
        if (url->user[0] != '\0') {
            if (url->passwd[0] != '\0')
                str_buf_printf(b, "%s:%s@", url->user, url->passwd);
            else
                str_buf_printf(b, "%s@", url->user);
        }
        str_buf_append_str(b, url->host);
        if (url->port != 0)
            str_buf_printf(b, ":%d", url->port);
        str_buf_append_str(b, url->path);
        if (url->query[0] != '\0')
            str_buf_printf(b, "?%s", url->query);
        if (url->hash[0] != '\0')
            str_buf_printf(b, "#%s", url->hash);
    }
    // The text holds the password: an overflow is reported without it.
    str_safecopy_hidden(out, URL_BUF_SIZE, b->data);
    // The buffer holds the password in clear, so it is wiped as it is freed.
    str_buf_free_wipe(b);
    return out;
}

char *url_safe_hide_fmt(const char *text, char *out) { return hide_fmt(text, out, true); }

char *url_hide_key_fmt(const char *text, char *out) { return hide_fmt(text, out, false); }

namespace {

// The characters that were not '*' yet.
size_t star_out(char *b, const char *e)
{
    // Counting only what changes makes a repeated pass over the same text add 0: "ab*" counts 2
    // and then nothing.
    size_t n = 0;
    for (; b < e; b++) {
        n += *b != '*';
        *b = '*';
    }
    return n;
}

// The password of the user part in [auth, end): after the first ':' before
// the last '@'.
size_t star_password(char *auth, const char *end)
{
    char *at = nullptr;
    for (char *p = auth; p < end; p++) {
        if (*p == '@')
            at = p;
    }
    if (at == nullptr)
        return 0;
    // "u:p:q@h" becomes "u:***@h" and counts 3; a user without a colon has no password and counts
    // 0.
    char *colon = static_cast<char *>(memchr(auth, ':', static_cast<size_t>(at - auth)));
    return colon != nullptr ? star_out(colon + 1, at) : 0;
}

}  // namespace

size_t url_mask_in_place(char *text)
{
    if (text == nullptr)
        return 0;
    // Sums the characters replaced by the steps below. The text keeps its length, so no step needs
    // more room than the caller's buffer has.
    size_t n = 0;
    // the scp and scheme-relative forms of a plain path (a text whose first
    // "://" ends no scheme name is one, with a URL inside its query)
    const char *sep = strstr(text, "://");
    bool url = false;
    if (sep != nullptr) {
        std::string scheme(text, static_cast<size_t>(sep - text));
        // "://" at the very start leaves an empty scheme, which is_scheme_name would accept, so
        // emptiness is tested separately.
        url = !scheme.empty() && is_scheme_name(scheme.c_str());
    }
    if (!url) {
        char *auth = strncmp(text, "//", 2) == 0 ? text + 2 : text;
        n += star_password(auth, auth + strcspn(auth, "/?"));
    }
    // every URL authority, the ones inside query values too
    for (char *s = strstr(text, "://"); s != nullptr; s = strstr(s + 3, "://")) {
        char *auth = s + 3;
        // The backslash ends the authority as well, because this text was not normalized and
        // url_parse would read a backslash as a slash.
        n += star_password(auth, auth + strcspn(auth, "/?#\\"));
    }
    // the values of the secret query keys, each up to the next '&' as the
    // query readers take it
    char *q = strchr(text, '?');
    if (q == nullptr)
        return n;
    for (char *item = q + 1; *item != '\0';) {
        char *end = item + strcspn(item, "&");
        char *eq = static_cast<char *>(memchr(item, '=', static_cast<size_t>(end - item)));
        if (eq != nullptr) {
            // item_is_secret reads the value up to a NUL, so it gets a copy that ends at the '&'.
            std::string val(eq + 1, end);
            if (item_is_secret(item, static_cast<size_t>(eq - item), val.c_str(), false))
                n += star_out(eq + 1, end);
            std::fill(val.begin(), val.end(), '\0');
        }
        // Steps over the '&' but not over the NUL, which ends the loop.
        item = *end != '\0' ? end + 1 : end;
    }
    return n;
}

void url_dump(const str_url *url)
{
    char *work = static_cast<char *>(os_malloc(k_work_size));
    if (work == nullptr)
        return;
    work[0] = '\0';
    // Goes through the masking printer because a "://" inside a query leaves that query in the
    // scheme.
    append_masked_scheme(work, k_work_size, url->protocol, false);
    if (work[0] != '\0')
        printf("protocol=%s\n", work);
    // Behind a scheme that is no scheme name the user may belong to a proxy inside a query, so it
    // is not printed.
    if (url->user[0] != '\0' && is_scheme_name(url->protocol))
        printf("user=%s\n", url->user);
    if (url->host[0] != '\0')
        printf("host=%s\n", url->host);
    if (url->port != 0)
        printf("port=%d\n", url->port);
    if (url->path[0] != '\0')
        printf("path=%s\n", url->path);
    if (url->query[0] != '\0') {
        // The buffer still holds the scheme and the printers append, so it is emptied before the
        // query.
        work[0] = '\0';
        append_masked_query(work, k_work_size, url->query, false);
        printf("query=%s\n", work);
    }
    if (url->hash[0] != '\0')
        printf("hash=%s\n", url->hash);
    os_free(work);
}

namespace {

char *quote_in_place(char *text, int quote)
{
    if (text == nullptr)
        return text;
    size_t len = strlen(text);
    // Two quotes and the NUL make the 3 extra bytes. text must be a buffer of URL_BUF_SIZE bytes,
    // as the quoted text is written back into it.
    if (len + 3 > URL_BUF_SIZE) {
        // Quoting would not fit: the text stays as it is.
        if (strpbrk(text, " \t;") != nullptr && text[0] != quote) {
            // Logged only for a text that holds a blank, tab or semicolon and does not already
            // start with the quote. The head is left empty because the text may hold a secret.
            PAL_ERR("buf_size=%d need_size=%zu head=[]\n", URL_BUF_SIZE, len + 3);
            pl_dump_stack();
        }
        return text;
    }
    // The quoted text is written over its own source, so the quoting functions read from a copy.
    char copy[URL_BUF_SIZE];
    memcpy(copy, text, len + 1);
    if (quote == '"')
        str_dquote(copy, text, URL_BUF_SIZE);
    else
        str_squote(copy, text, URL_BUF_SIZE);
    return text;
}

}  // namespace

char *url_dquote(char *text) { return quote_in_place(text, '"'); }

char *url_squote(char *text) { return quote_in_place(text, '\''); }

char *url_mem_name(char *out, const void *ptr, size_t size)
{
    // out must hold URL_BUF_SIZE bytes. The text carries a raw address, so it means something only
    // in the process that made it and while the block exists.
    snprintf(out, URL_BUF_SIZE, "mem://%p_%zu", ptr, size);
    return out;
}

int url_mem_parse(const char *text, void **ptr, size_t *size)
{
    if (text == nullptr || ptr == nullptr || size == nullptr)
        return -1;
    // Both values are read into locals first, so *ptr and *size are untouched when the text does
    // not match in full.
    void *p = nullptr;
    size_t n = 0;
    if (sscanf(text, "mem://%p_%zu", &p, &n) != 2)
        return -1;
    *ptr = p;
    *size = n;
    return 0;
}
