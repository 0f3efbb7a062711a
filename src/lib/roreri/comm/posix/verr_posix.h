// Translation between program error codes and system error numbers.
#pragma once

#include <cstdint>

// errno for a program error code: 0 for 0, EPERM (and a warn line) for a
// code without an equivalent.
int verr_2_posix(int32_t code);
// Program error code for an errno value: 0 for 0, -1 (and a warn line) for
// a value without an equivalent.
int32_t os_verr_get(int eno);
