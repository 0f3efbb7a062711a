// Variable expansion.  Names and literal runs collect in growable buffers,
// so texts of any length expand in full.
#include "roreri/string/str_vars.h"

#include <cstring>

#include "roreri/env/os_malloc.h"
#include "roreri/os/os_sysinfo.h"
#include "roreri/os/pal_log.h"
#include "roreri/string/str_buf.h"
#include "roreri/string/str_safe.h"

namespace {

// A reference directly followed by other text needs braces: "$HOME.bak" looks up "HOME.bak", while
// "${HOME}.bak" looks up "HOME".
bool is_name_end(char c) { return c == '\\' || c == '-' || c == '/' || c == ':' || c == '=' || c == '$'; }

// A result buffer and a name buffer that are freed together.
struct expand_bufs {
    // Either allocation may fail on its own, so ok() has to be checked before use, and the
    // destructor frees whichever buffer exists.
    str_buf *out = str_buf_new();
    str_buf *name = str_buf_new();
    bool ok() const { return out != nullptr && name != nullptr; }
    ~expand_bufs()
    {
        if (out != nullptr)
            str_buf_free(out);
        if (name != nullptr)
            str_buf_free(name);
    }
    // The result as a new string; the buffer is handed over.
    char *take()
    {
        char *s = str_buf_detach_str(out);
        // Without this the destructor would free the buffer whose string has just been given to
        // the caller.
        out = nullptr;
        return s;
    }
};

// Takes ownership of expanded and frees it on both paths. A NULL expansion leaves an empty text in
// buf; a NULL buf or zero size writes nothing.
char *copy_out(char *expanded, char *buf, size_t size)
{
    if (buf == nullptr || size == 0) {
        os_free(expanded);
        return buf;
    }
    str_safecopy(buf, size, expanded != nullptr ? expanded : "");
    os_free(expanded);
    return buf;
}

}  // namespace

char *str_var_get_env(const char *name, void *)
{
    // The value is duplicated because the expanders release what a getter returns with os_free.
    const char *v = os_getenv(name);
    return v != nullptr ? os_strdup(v) : nullptr;
}

// The name is ignored: "log/$date-x" expands to "log/?*-x".
char *str_var_get_glob(const char *, void *) { return os_strdup("?*"); }

// An unresolved name comes out in braces even if it was written without them: "$foo" becomes
// "${foo}".
int str_var_get(const char *text, str_buf *out, str_var_get_fn get, const char *name, void *user)
{
    char *v = get(name, user);
    if (v != nullptr) {
        int rc = str_buf_append_str(out, v);
        os_free(v);
        return rc;
    }
    PAL_ERR("[%s] var=[%s] get_failed", text, name);
    return str_buf_printf(out, "${%s}", name) < 0 ? -1 : 0;
}

// One pass with three states: copying text, reading a bare name, reading a braced name. With A=x
// and B=y, "$A/${B}c" gives "x/yc": '/' ends A and is itself copied, while '}' ends B and is
// dropped.
char *str_expand_vars_imp(const char *text, str_var_get_fn get, void *user)
{
    expand_bufs b;
    if (!b.ok())
        return nullptr;
    if (text == nullptr)
        return b.take();
    enum { TEXT, NAME, BRACED } st = TEXT;
    bool fresh = false;  // nothing read since the '$'
    // An empty name is skipped without calling the getter, so "${}" adds nothing. The name buffer
    // is cleared for the next reference.
    auto lookup = [&]() {
        if (b.name->len > 0)
            str_var_get(text, b.out, get, b.name->data, user);
        str_buf_clear(b.name);
    };
    for (const char *p = text; *p != '\0'; p++) {
        char c = *p;
        if (st == TEXT) {
            if (c == '$') {
                st = NAME;
                fresh = true;
                str_buf_clear(b.name);
            } else {
                str_buf_append_chr(b.out, c);
            }
        } else if (st == NAME) {
            // A brace counts only straight after the '$'. Later it is an ordinary name character:
            // "$a{b}" looks up "a{b}".
            if (fresh && c == '{') {
                st = BRACED;
                fresh = false;
                continue;
            }
            fresh = false;
            if (!is_name_end(c)) {
                str_buf_append_chr(b.name, c);
                continue;
            }
            lookup();
            // This '$' ends one name and opens the next, so the state stays NAME; setting fresh
            // again lets "$A${B}" enter the braced form.
            if (c == '$') {
                fresh = true;
            } else {
                str_buf_append_chr(b.out, c);
                st = TEXT;
            }
        } else if (c == '}') {
            lookup();
            st = TEXT;
        } else {
            // Inside braces the characters that end a bare name are ordinary, so '/' or '$' may be
            // part of it.
            str_buf_append_chr(b.name, c);
        }
    }
    // The end of the text also ends a bare name. An unclosed brace is written back instead: "${AB"
    // stays "${AB".
    if (st == NAME) {
        lookup();
    } else if (st == BRACED) {
        PAL_ERR("[%s] syntax error", text);
        str_buf_append_str(b.out, "${");
        str_buf_append(b.out, b.name->data, b.name->len);
    }
    return b.take();
}

char *str_expand_vars(const char *text) { return str_expand_vars_imp(text, str_var_get_env, nullptr); }

char *str_expand_vars_buf(const char *text, char *buf, size_t size)
{
    return copy_out(str_expand_vars(text), buf, size);
}

char *str_expand_vars_glob(const char *text) { return str_expand_vars_imp(text, str_var_get_glob, nullptr); }

char *str_expand_vars_glob_buf(const char *text, char *buf, size_t size)
{
    return copy_out(str_expand_vars_glob(text), buf, size);
}

// Each '%' switches between copying text and reading a name. The getter is called directly, not
// through str_var_get, so that a failed lookup returns as "%name%" and is not logged. With A=x,
// "%A%-%B" gives "x-%B".
char *str_expand_pct_vars_imp(const char *text, str_var_get_fn get, void *user)
{
    expand_bufs b;
    if (!b.ok())
        return nullptr;
    if (text == nullptr)
        return b.take();
    bool in_name = false;
    for (const char *p = text; *p != '\0'; p++) {
        char c = *p;
        if (!in_name) {
            if (c == '%') {
                in_name = true;
                str_buf_clear(b.name);
            } else {
                str_buf_append_chr(b.out, c);
            }
        } else if (c != '%') {
            str_buf_append_chr(b.name, c);
        } else {
            in_name = false;
            if (b.name->len == 0)
                continue;
            char *v = get(b.name->data, user);
            if (v != nullptr) {
                str_buf_append_str(b.out, v);
                os_free(v);
            } else {
                str_buf_printf(b.out, "%%%s%%", b.name->data);
            }
        }
    }
    if (in_name) {
        // A '%' without a partner is plain text, so it is put back together with what was
        // collected behind it.
        str_buf_append_chr(b.out, '%');
        str_buf_append(b.out, b.name->data, b.name->len);
    }
    return b.take();
}

char *str_expand_pct_vars(const char *text) { return str_expand_pct_vars_imp(text, str_var_get_env, nullptr); }

char *str_expand_pct_vars_buf(const char *text, char *buf, size_t size)
{
    return copy_out(str_expand_pct_vars(text), buf, size);
}
