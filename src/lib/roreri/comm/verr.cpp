// Error texts, the error record and the texts of system error numbers.
#include "roreri/comm/verr.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "roreri/env/os_malloc.h"
#include "roreri/os/pal_log.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_tool.h"

const char *verr2str(verr code) {
    // The end entry is recognised by its null text, not by its code, because 0 is also the success
    // code.
    for (const verr_entry *e = verr_table; e->text != nullptr; e++) {
        if (e->code == code) return e->text;
    }
    PAL_DBG("Invalid errno=%d (0x%x)\n", code, static_cast<unsigned>(code));
    return "Invalid error code";
}

// Shared by both setters, which own the va_start and va_end around it; ap is used up here and must
// not be read again by them.
static void errp_fill(pl_err *errp, const char *file, int line, const char *func, verr code, const char *fmt,
                      va_list ap) {
    errp->file = file;
    errp->func = func;
    errp->line = line;
    errp->code = code;
    errp->msg[0] = '\0';
    // A message that is too long is kept in truncated form, since vsnprintf then returns the full
    // length and not a negative number. Only a formatting error empties it.
    if (fmt != nullptr && os_vsnprintf(errp->msg, sizeof(errp->msg), fmt, ap) < 0) errp->msg[0] = '\0';
}

void errp_set(pl_err *errp, const char *file, int line, const char *func, verr code, const char *fmt, ...) {
    if (errp == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    errp_fill(errp, file, line, func, code, fmt, ap);
    va_end(ap);
}

void errp_set2(pl_err *errp, const char *file, int line, const char *func, verr code, const char *text,
               const char *fmt, ...) {
    if (errp == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    errp_fill(errp, file, line, func, code, fmt, ap);
    va_end(ap);
    size_t len = strlen(errp->msg);
    // An empty message gets the blank too, so the result then starts with a space before text.
    if (len == 0 || errp->msg[len - 1] != ' ') str_safecat(errp->msg, sizeof(errp->msg), " ");
    str_safecat(errp->msg, sizeof(errp->msg), text);
}

// The result may point into the record itself, so it lasts only as long as the record and changes
// when that is refilled.
const char *errp_str(const pl_err *errp) {
    if (errp == nullptr) return "";
    return errp->msg[0] != '\0' ? errp->msg : verr2str(errp->code);
}

void errp_cpy(pl_err *dst, const pl_err *src) {
    if (dst == src || dst == nullptr || src == nullptr) return;
    dst->file = src->file;
    dst->func = src->func;
    dst->line = src->line;
    dst->code = src->code;
    str_safecopy(dst->msg, sizeof(dst->msg), src->msg);
}

const char *os_errno2str(int value) {
    if (value == 0) return "ok";
    // strerror may reuse one buffer, so a later call can overwrite the text; os_errno2str_buf
    // gives the caller a copy.
    return strerror(value);
}

const char *os_errno_str() { return os_errno2str(errno); }

const char *os_errno_str2() { return os_errno2str(errno); }

char *os_errno2str_buf(int value, char *buf, size_t len) {
    if (value == 0) {
        str_safecopy(buf, len, "ok");
        return buf;
    }
    char tmp[256];
    // This is the GNU form of strerror_r: it returns the text, which need not be in tmp, so the
    // returned pointer is what gets copied.
    const char *text = strerror_r(value, tmp, sizeof(tmp));
    str_safecopy_trunc(buf, len, text != nullptr ? text : "");
    str_trim(buf);
    if (buf[0] == '\0') {
        str_sprintf_s(buf, len, "unkown os_errno=%u (0x%x)", static_cast<unsigned>(value),
                      static_cast<unsigned>(value));
    }
    return buf;
}

int os_verr_set(verr code) {
    int eno = verr_2_posix(code);
    // Assigned after the lookup, so whatever the warn line there does to errno is overwritten.
    // Code 0 sets errno to 0.
    errno = eno;
    return eno;
}

int os_verr_set_imp(verr code) { return os_verr_set(code); }

void os_errno_clear() {}
