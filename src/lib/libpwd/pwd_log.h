// Log macro family of the account functions (tag "pwd").
#pragma once

#include "liblog/log2.h"

#define PWD_LOG_TAG "pwd"

#define PWD_LOG(level_flags, ...) LOG2_TAG_PRINTF(PWD_LOG_TAG, (level_flags), __VA_ARGS__)
#define PWD_ERR(...) PWD_LOG(LOG2_ERR, __VA_ARGS__)
#define PWD_WARN(...) PWD_LOG(LOG2_WARN, __VA_ARGS__)
#define PWD_DBG(...) PWD_LOG(LOG2_DBG, __VA_ARGS__)
#define PWD_VERB(...) PWD_LOG(LOG2_VERB, __VA_ARGS__)
