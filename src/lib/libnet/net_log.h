// Log macro family of the network layer (tag "net").
#pragma once

#include "liblog/log2.h"

#define NET_LOG_TAG "net"

#define NET_LOG(level_flags, ...) LOG2_TAG_PRINTF(NET_LOG_TAG, (level_flags), __VA_ARGS__)
#define NET_ERR(...) NET_LOG(LOG2_ERR, __VA_ARGS__)
#define NET_WARN(...) NET_LOG(LOG2_WARN, __VA_ARGS__)
#define NET_DBG(...) NET_LOG(LOG2_DBG, __VA_ARGS__)
#define NET_VERB(...) NET_LOG(LOG2_VERB, __VA_ARGS__)
