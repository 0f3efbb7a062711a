#pragma once
// Runs a test body in a child process: process-wide logger state stays there.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

// The body's result is the list of mismatches it found; empty passes.
inline void in_child(const std::function<std::string()> &body)
{
    EXPECT_EXIT(
        {
            const std::string errors = body();
            fputs(errors.c_str(), stderr);
            fflush(stderr);
            _exit(errors.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
