#pragma once
#include <cstdint>

// Seconds since the epoch at which the system started: the real-time clock
// now minus the uptime; 0 when the uptime cannot be read.
int64_t os_boot_time();
