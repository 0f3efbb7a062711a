// Stop record handed down to blocking network calls of a device.
#pragma once

#include <cstdint>

struct net_abort {
    int32_t stop;                                // non-zero: waiting calls give up
    int (*check)(void *arg, int32_t timeout_ms);  // optional; non-zero: give up
    void *arg;                                   // argument of check
};
