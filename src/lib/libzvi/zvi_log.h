// Log macro family of the write cache (tag "zvi").
#pragma once

#include "liblog/log2.h"

#define ZVI_LOG_TAG "zvi"
#define ZVI_LOG(level_flags, ...) LOG2_TAG_PRINTF(ZVI_LOG_TAG, (level_flags), __VA_ARGS__)
#define ZVI_ERR(...) ZVI_LOG(LOG2_ERR, __VA_ARGS__)
#define ZVI_WARN(...) ZVI_LOG(LOG2_WARN, __VA_ARGS__)
#define ZVI_DBG(...) ZVI_LOG(LOG2_DBG, __VA_ARGS__)
