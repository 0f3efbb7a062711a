// Log macro family of the configuration library (tag "conf").
#pragma once

#include "liblog/log2.h"

#define CONF_LOG_TAG "conf"

#define CONF_LOG(level_flags, ...) LOG2_TAG_PRINTF(CONF_LOG_TAG, (level_flags), __VA_ARGS__)
#define CONF_ERR(...) CONF_LOG(LOG2_ERR, __VA_ARGS__)
#define CONF_WARN(...) CONF_LOG(LOG2_WARN, __VA_ARGS__)
#define CONF_INFO(...) CONF_LOG(LOG2_INFO, __VA_ARGS__)
#define CONF_DBG(...) CONF_LOG(LOG2_DBG, __VA_ARGS__)
