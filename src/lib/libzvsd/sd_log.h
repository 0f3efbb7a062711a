// Log macro family of the remote file service client (tag "sdcli").
#pragma once

#include "liblog/log2.h"

#define SDCLI_LOG_TAG "sdcli"

#define SDCLI_LOG(level_flags, ...) LOG2_TAG_PRINTF(SDCLI_LOG_TAG, (level_flags), __VA_ARGS__)
#define SDCLI_ERR(...) SDCLI_LOG(LOG2_ERR, __VA_ARGS__)
#define SDCLI_WARN(...) SDCLI_LOG(LOG2_WARN, __VA_ARGS__)
#define SDCLI_DBG(...) SDCLI_LOG(LOG2_DBG, __VA_ARGS__)
#define SDCLI_VERB(...) SDCLI_LOG(LOG2_VERB, __VA_ARGS__)
