// Shared helpers of the network channel tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "libnet/libnet.h"

inline uint64_t ms_since(std::chrono::steady_clock::time_point t0)
{
    return uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

// Opens url with 1 s time-outs (appended to its query); the open result,
// the error in err.
inline int open_url(net_ctx *net, const std::string &url, pl_err *err)
{
    std::string u = url + (url.find('?') == std::string::npos ? "?" : "&") + "connect_timeout=1&read_timeout=1";
    *err = pl_err{};
    return net_open3(net, u.c_str(), nullptr, err);
}

// Writes text and reads it back (an echo at the other end).
inline std::string echo_through(net_ctx *net, const std::string &text)
{
    if (net_write(net, text.data(), int64_t(text.size())) != int64_t(text.size()))
        return "<write failed>";
    std::string back(text.size(), '\0');
    int64_t n = net_read(net, back.data(), int64_t(back.size()));
    back.resize(n > 0 ? size_t(n) : 0);
    return back;
}
