// Assertion forms, the stack-dump line and the immediate stop.  All forms log
// at err level with the tag of the library that holds them and the caller's
// place, so they are macros.
#pragma once

#include "liblog/log2.h"
#include "roreri/os/pal_log.h"

// Err line "[release no stack info]" (tag "pal", function pl_dump_stack).
void pl_dump_stack();
// Raises SIGSEGV, which ends the process through the crash path (254).
[[noreturn]] void pl_assert_abort();

// The expression texts are made by the macros that the caller writes, so
// that they show the expression as written (NULL, not its expansion).

// Checking assertion: on failure logs "expr[%s]: chk_assert failed\n", the
// stack-dump line, and returns the given value from the calling function
// (nothing for a void function: PL_CHK_ASSERT_TAG(tag, p != NULL)).
#define PL_CHK_ASSERT_TAG(tag, expr, ...) PL_CHK_ASSERT_IMP(tag, (expr), #expr, __VA_ARGS__)
// Hard assertion: on failure logs "expr[%s]: assert failed\n" and stops the
// process (status 254).
#define PL_ASSERT_TAG(tag, expr) PL_ASSERT_IMP(tag, (expr), "expr[%s]: assert failed\n", #expr)
// Check of the bounded-string family: "expr[%s]: %s\n" with "_Expr_val" and
// the expression text, then the stop.
#define PL_ASSERT_EXPR_TAG(tag, expr) PL_ASSERT_IMP(tag, (expr), "expr[%s]: %s\n", "_Expr_val", #expr)

// The forms of the platform library (tag "pal").
#define PAL_CHK_ASSERT(expr, ...) PL_CHK_ASSERT_IMP(PAL_LOG_TAG, (expr), #expr, __VA_ARGS__)
#define PAL_ASSERT(expr) PL_ASSERT_IMP(PAL_LOG_TAG, (expr), "expr[%s]: assert failed\n", #expr)
#define PAL_ASSERT_EXPR(expr) PL_ASSERT_IMP(PAL_LOG_TAG, (expr), "expr[%s]: %s\n", "_Expr_val", #expr)

#define PL_CHK_ASSERT_IMP(tag, cond, text, ...)                                                        \
    do {                                                                                               \
        if (!(cond)) {                                                                                 \
            log2_printf(NULL, LOG2_ERR, (tag), __FILE__, __LINE__, __func__, "expr[%s]: chk_assert failed\n", \
                        text);                                                                         \
            pl_dump_stack();                                                                           \
            return __VA_ARGS__;                                                                        \
        }                                                                                              \
    } while (0)

#define PL_ASSERT_IMP(tag, cond, ...)                                                                  \
    do {                                                                                               \
        if (!(cond)) {                                                                                 \
            log2_printf(NULL, LOG2_ERR, (tag), __FILE__, __LINE__, __func__, __VA_ARGS__);             \
            pl_assert_abort();                                                                         \
        }                                                                                              \
    } while (0)
