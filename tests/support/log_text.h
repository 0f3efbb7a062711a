#pragma once
// Accumulates what a log_capture collected, for repeated look-ups of texts.

#include <string>

#include "support/log_capture.h"

struct log_text {
    log_capture &cap;
    std::string all;

    bool has(const std::string &needle)
    {
        all += log_capture::join(cap.take());
        return all.find(needle) != std::string::npos;
    }
    const std::string &text() const { return all; }
};
