// Log macro family of the binary value records (tag "bsv").  Inside the
// log-channel hook the lines are held back and written when the hook has
// left its consumers (see bsv_log.h), so that no consumer lock is held while
// a logger's lock is waited for.
#pragma once

#include "liblog/log2.h"

#define BSV_LOG_TAG "bsv"

[[gnu::format(printf, 6, 7)]] int bsv_log_printf(uint32_t level_flags, const char *tag, const char *file, int line,
                                                const char *func, const char *fmt, ...);

#define BSV_LOG(level_flags, ...) bsv_log_printf((level_flags), BSV_LOG_TAG, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define BSV_ERR(...) BSV_LOG(LOG2_ERR, __VA_ARGS__)
#define BSV_WARN(...) BSV_LOG(LOG2_WARN, __VA_ARGS__)
#define BSV_INFO(...) BSV_LOG(LOG2_INFO, __VA_ARGS__)
#define BSV_DBG(...) BSV_LOG(LOG2_DBG, __VA_ARGS__)
#define BSV_VERB(...) BSV_LOG(LOG2_VERB, __VA_ARGS__)
