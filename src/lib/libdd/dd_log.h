// Log macro family of the dd engine (tag "dd_a").
#pragma once

#include "liblog/log2.h"

#define DD_LOG_TAG "dd_a"

#define DD_LOG(level_flags, ...) LOG2_TAG_PRINTF(DD_LOG_TAG, (level_flags), __VA_ARGS__)
#define DD_CRIT(...) DD_LOG(LOG2_CRIT, __VA_ARGS__)
#define DD_ERR(...) DD_LOG(LOG2_ERR, __VA_ARGS__)
#define DD_WARN(...) DD_LOG(LOG2_WARN, __VA_ARGS__)
#define DD_INFO(...) DD_LOG(LOG2_INFO, __VA_ARGS__)
#define DD_DBG(...) DD_LOG(LOG2_DBG, __VA_ARGS__)
#define DD_VERB(...) DD_LOG(LOG2_VERB, __VA_ARGS__)
// A line that reaches only the UDP log sink.
#define DD_SINK(...) DD_LOG(LOG2_INFO | LOG_F_RAW, __VA_ARGS__)
