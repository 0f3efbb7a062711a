// Helpers of the text-tool tests: captured log lines and external oracles
// (python3, bash, sort) fed through temporary files.
#pragma once

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "support/test_files.h"

namespace strtest {

// Captures every line logged through the default logger while alive.
class LogCapture {
public:
    LogCapture()
    {
        lines().clear();
        log2_set_forward(nullptr, &LogCapture::forward);
    }
    ~LogCapture() { log2_set_forward(nullptr, nullptr); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> v;
        return v;
    }
    // All lines joined, for substring checks.
    std::string text() const
    {
        std::string s;
        for (const auto &l : lines())
            s += l + "|";
        return s;
    }
    size_t count() const { return lines().size(); }

private:
    static int forward(uint32_t, const char *, const char *, int, const char *, int, const char *fmt, va_list ap)
    {
        char buf[8192];
        vsnprintf(buf, sizeof(buf), fmt, ap);
        lines().push_back(buf);
        return 0;
    }
};

// Runs cmd with input on its standard input; its standard output.
inline std::string run(const std::string &cmd, const std::string &input)
{
    const std::string path = test_files::temp_file("zv_str_oracle_", input);
    if (path.empty())
        return "";
    std::string full = cmd + " < " + path;
    FILE *f = popen(full.c_str(), "r");
    std::string out;
    if (f != nullptr) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            out.append(buf, n);
        pclose(f);
    }
    unlink(path.c_str());
    return out;
}

// Runs a python3 program (given as text) with input on standard input.
inline std::string python(const std::string &program, const std::string &input)
{
    const std::string path = test_files::temp_file("zv_str_py_", program);
    if (path.empty())
        return "";
    std::string out = run("python3 " + path, input);
    unlink(path.c_str());
    return out;
}

inline std::vector<std::string> split_lines(const std::string &s)
{
    std::vector<std::string> v;
    size_t b = 0;
    for (size_t e; (e = s.find('\n', b)) != std::string::npos; b = e + 1)
        v.push_back(s.substr(b, e - b));
    return v;
}

inline std::string to_hex(const std::string &s)
{
    static const char k[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += k[c >> 4];
        h += k[c & 15];
    }
    return h;
}

inline std::string from_hex(const std::string &h)
{
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
}

// Small deterministic generator for generated cases.
struct Rng {
    uint64_t x;
    explicit Rng(uint64_t seed) : x(seed * 2654435761u + 1) {}
    uint32_t next()
    {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return static_cast<uint32_t>(x >> 11);
    }
    std::string word(const std::string &alphabet, size_t max_len)
    {
        size_t n = next() % (max_len + 1);
        std::string s;
        for (size_t i = 0; i < n; i++)
            s += alphabet[next() % alphabet.size()];
        return s;
    }
};

}  // namespace strtest
