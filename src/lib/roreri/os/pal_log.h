// Log macro family of the platform library (tag "pal").
#pragma once

#include "liblog/log2.h"

#define PAL_LOG_TAG "pal"

// Any level with flag bits: PAL_LOG(LOG2_ERR | LOG_F_ERRNO, "open %s: ", p).
#define PAL_LOG(level_flags, ...) LOG2_TAG_PRINTF(PAL_LOG_TAG, (level_flags), __VA_ARGS__)
#define PAL_CRIT(...) PAL_LOG(LOG2_CRIT, __VA_ARGS__)
#define PAL_ERR(...) PAL_LOG(LOG2_ERR, __VA_ARGS__)
#define PAL_WARN(...) PAL_LOG(LOG2_WARN, __VA_ARGS__)
#define PAL_NOTI(...) PAL_LOG(LOG2_NOTI, __VA_ARGS__)
#define PAL_INFO(...) PAL_LOG(LOG2_INFO, __VA_ARGS__)
#define PAL_DBG(...) PAL_LOG(LOG2_DBG, __VA_ARGS__)
#define PAL_VERB(...) PAL_LOG(LOG2_VERB, __VA_ARGS__)
