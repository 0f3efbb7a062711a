// Stop record handed down to blocking network calls: the network floor owns
// it; the block layer hands one per device to the calls it makes.
#pragma once

#include <cstdint>

struct net_abort {
    int32_t stop;                                // non-zero: waiting calls give up
    int (*check)(void *arg, int32_t timeout_ms);  // optional; non-zero: give up
    void *arg;                                   // argument of check
};
