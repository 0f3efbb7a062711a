// Log macro family of the remote file service client (tag "zvsd").
#pragma once

#include "liblog/log2.h"

#define ZVSD_LOG_TAG "zvsd"

#define ZVSD_LOG(level_flags, ...) LOG2_TAG_PRINTF(ZVSD_LOG_TAG, (level_flags), __VA_ARGS__)
#define ZVSD_ERR(...) ZVSD_LOG(LOG2_ERR, __VA_ARGS__)
#define ZVSD_WARN(...) ZVSD_LOG(LOG2_WARN, __VA_ARGS__)
#define ZVSD_DBG(...) ZVSD_LOG(LOG2_DBG, __VA_ARGS__)
#define ZVSD_VERB(...) ZVSD_LOG(LOG2_VERB, __VA_ARGS__)
