// Captures the records of the default logger through its forward callback,
// formatted, for checks on what a function logged.  One capture at a time.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "liblog/log2.h"

struct captured_line {
    int level;
    std::string tag;
    std::string func;
    std::string text;
};

class log_capture {
public:
    log_capture() {
        lines().clear();
        log2_set_forward(nullptr, &log_capture::forward);
    }
    ~log_capture() { log2_set_forward(nullptr, nullptr); }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    std::vector<captured_line> take() {
        std::lock_guard<std::mutex> g(mu());
        std::vector<captured_line> out;
        out.swap(lines());
        return out;
    }

    // All texts joined, for a quick look in failure messages.
    static std::string join(const std::vector<captured_line> &v) {
        std::string s;
        for (const auto &l : v) {
            s.append("[").append(std::to_string(l.level)).append("] ");
            s.append(l.func).append(": ").append(l.text);
        }
        return s;
    }

private:
    static std::vector<captured_line> &lines() {
        static auto *v = new std::vector<captured_line>();
        return *v;
    }
    static std::mutex &mu() {
        static auto *m = new std::mutex();
        return *m;
    }
    static int forward(uint32_t level_flags, const char *tag, const char *, int, const char *func, int,
                       const char *fmt, va_list ap) {
        char buf[LOG2_LINE_SIZE];
        vsnprintf(buf, sizeof(buf), fmt, ap);
        std::lock_guard<std::mutex> g(mu());
        lines().push_back({static_cast<int>(level_flags & LOG_LEVEL_MASK), tag ? tag : "", func ? func : "", buf});
        return 0;
    }
};
