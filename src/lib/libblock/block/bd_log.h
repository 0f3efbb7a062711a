// Log macro family of the block layer and its drivers (tag "block2").
#pragma once

#include "liblog/log2.h"

#define BD_LOG_TAG "block2"

#define BD_LOG(level_flags, ...) LOG2_TAG_PRINTF(BD_LOG_TAG, (level_flags), __VA_ARGS__)
#define BD_CRIT(...) BD_LOG(LOG2_CRIT, __VA_ARGS__)
#define BD_ERR(...) BD_LOG(LOG2_ERR, __VA_ARGS__)
#define BD_WARN(...) BD_LOG(LOG2_WARN, __VA_ARGS__)
#define BD_NOTI(...) BD_LOG(LOG2_NOTI, __VA_ARGS__)
#define BD_INFO(...) BD_LOG(LOG2_INFO, __VA_ARGS__)
#define BD_DBG(...) BD_LOG(LOG2_DBG, __VA_ARGS__)
#define BD_VERB(...) BD_LOG(LOG2_VERB, __VA_ARGS__)

// Error codes the layer and its drivers report.
enum : int32_t {
    BD_E_FAIL = -1,
    BD_E_INVALID = -2,           // "Invalid parameter."
    BD_E_NO_MEMORY = -8,         // "Memory allocation failed."
    BD_E_NOT_IMPLEMENTED = -12,  // "The request function is not implemented."
    BD_E_NOT_SUPPORTED = -37,    // "Not supported."
    BD_E_HEAD = -147,            // "Invalid file head data."
};
