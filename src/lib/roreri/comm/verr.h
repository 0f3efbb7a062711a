// Program error codes (verr), the error record (pl_err) and the texts of
// system error numbers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "roreri/comm/posix/verr_posix.h"

// A program error code: 0 success, negative failure (203 is the one
// positive code, a warning).
typedef int32_t verr;

// Size of the message of an error record, terminator included.
#define PL_ERR_MSG_SIZE 4096

// Error record in caller storage, passed as errp.  The two name pointers
// refer to constant storage and are never copied or freed.
struct pl_err {
    const char *file;           // source file of the failure
    const char *func;           // function of the failure
    int32_t line;               // source line
    verr code;                  // program error code
    char msg[PL_ERR_MSG_SIZE];  // message, always terminated; empty when none
};

// Constant text of a code; "Invalid error code" (and a dbg line) for a code
// that is not in the table.
const char *verr2str(verr code);

// One entry of the code table; the table ends with {NULL, 0}.
struct verr_entry {
    const char *text;
    int code;
};
// The constant code table and its number of entries (end entry excluded).
extern const verr_entry verr_table[];
extern const size_t verr_table_count;

// Fills errp (nothing when errp is NULL); a NULL fmt leaves the message empty.
[[gnu::format(printf, 6, 7)]] void errp_set(pl_err *errp, const char *file, int line, const char *func, verr code,
                                           const char *fmt, ...);
// errp_set, then a blank (unless the message ends with one) and text appended.
[[gnu::format(printf, 7, 8)]] void errp_set2(pl_err *errp, const char *file, int line, const char *func, verr code,
                                            const char *text, const char *fmt, ...);
// The message when not empty, else verr2str of the code.
const char *errp_str(const pl_err *errp);
// Copies place, code and message; nothing when dst and src are the same.
void errp_cpy(pl_err *dst, const pl_err *src);

// errp_set with the caller's source place.
#define ERRP_SET(errp, code, ...) errp_set((errp), __FILE__, __LINE__, __func__, (code), __VA_ARGS__)

// "ok" when the thread's errno is 0, else the system text of errno.
const char *os_errno_str();
const char *os_errno_str2();
// "ok" for 0, else the system text of the value.
const char *os_errno2str(int value);
// "ok" for 0, else the trimmed system text of value in buf (len bytes);
// "unkown os_errno=%u (0x%x)" when that text is empty.  Returns buf.
char *os_errno2str_buf(int value, char *buf, size_t len);

// Sets errno to verr_2_posix(code) and returns that number.
int os_verr_set(verr code);
int os_verr_set_imp(verr code);
// Hook called before an open; does nothing.
void os_errno_clear();
