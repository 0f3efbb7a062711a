// Log macro family of the TLS client wrapper (tag "sslcli").
#pragma once

#include "liblog/log2.h"

#define SSLCLI_LOG_TAG "sslcli"

#define SSLCLI_LOG(level_flags, ...) LOG2_TAG_PRINTF(SSLCLI_LOG_TAG, (level_flags), __VA_ARGS__)
#define SSLCLI_ERR(...) SSLCLI_LOG(LOG2_ERR, __VA_ARGS__)
#define SSLCLI_WARN(...) SSLCLI_LOG(LOG2_WARN, __VA_ARGS__)
#define SSLCLI_DBG(...) SSLCLI_LOG(LOG2_DBG, __VA_ARGS__)
#define SSLCLI_VERB(...) SSLCLI_LOG(LOG2_VERB, __VA_ARGS__)
