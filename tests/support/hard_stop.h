// Runs a statement in a death-test child with the crash handling installed,
// so that a hard assertion ends the child with status 254.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "roreri/os/os_panic.h"

#define EXPECT_HARD_STOP(stmt, regex)  \
    EXPECT_EXIT(                       \
        {                              \
            os_panic_install();        \
            stmt;                      \
            exit(5);                   \
        },                             \
        testing::ExitedWithCode(254), regex)
