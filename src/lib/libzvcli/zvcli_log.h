// Log macro family of the client settings (tag "zvcli").
#pragma once

#include "liblog/log2.h"

#define ZVCLI_LOG_TAG "zvcli"

#define ZVCLI_LOG(level_flags, ...) LOG2_TAG_PRINTF(ZVCLI_LOG_TAG, (level_flags), __VA_ARGS__)
#define ZVCLI_ERR(...) ZVCLI_LOG(LOG2_ERR, __VA_ARGS__)
#define ZVCLI_WARN(...) ZVCLI_LOG(LOG2_WARN, __VA_ARGS__)
#define ZVCLI_DBG(...) ZVCLI_LOG(LOG2_DBG, __VA_ARGS__)
#define ZVCLI_VERB(...) ZVCLI_LOG(LOG2_VERB, __VA_ARGS__)
