// Log macro family and error codes of the zvz container library (tag "zvz").
#pragma once

#include <cstdint>

#include "liblog/log2.h"

#define ZVZ_LOG_TAG "zvz"

#define ZVZ_LOG(level_flags, ...) LOG2_TAG_PRINTF(ZVZ_LOG_TAG, (level_flags), __VA_ARGS__)
#define ZVZ_ERR(...) ZVZ_LOG(LOG2_ERR, __VA_ARGS__)
#define ZVZ_WARN(...) ZVZ_LOG(LOG2_WARN, __VA_ARGS__)
#define ZVZ_DBG(...) ZVZ_LOG(LOG2_DBG, __VA_ARGS__)
#define ZVZ_VERB(...) ZVZ_LOG(LOG2_VERB, __VA_ARGS__)

// Error codes the library reports.
enum : int32_t {
    ZVZ_E_FAIL = -1,
    ZVZ_E_INVALID = -2,          // "Invalid parameter."
    ZVZ_E_MAGIC = -3,            // "Invalid magic or cookie."
    ZVZ_E_NO_MEMORY = -8,        // "Memory allocation failed."
    ZVZ_E_NOT_IMPLEMENTED = -12, // "The request function is not implemented."
    ZVZ_E_WRITE_PROTECT = -113,  // "Write protect error."
    ZVZ_E_HEAD = -147,           // "Invalid file head data."
    ZVZ_E_BODY = -148,           // "Invalid file baby data."
    ZVZ_E_IO = -250,             // "Device i/o error."
};
