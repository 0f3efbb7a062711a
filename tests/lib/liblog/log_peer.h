/*
 * Runs a Python receiver as a child process and reads its output through a pipe. The constructor
 * takes the first printed line as the port, so read_line hands out only what follows it. finish
 * closes the pipe, waits for the child and returns its wait status; the destructor calls it too. A
 * separate helper turns hex text into bytes.
 */
#pragma once
// Starts tests/support/log_peer.py (a python3 receiver on 127.0.0.1) and reads the port it bound.

#include <cstdio>
#include <cstdlib>
#include <string>

class log_peer {
public:
    log_peer(const char *mode, int count, const char *key_hex = "")
    {
        // With exec the shell is replaced by python3, so pclose waits for the receiver itself.
        std::string cmd = std::string("exec python3 ") + ZV_SUPPORT_DIR + "/log_peer.py " + mode + " 127.0.0.1 " +
                          std::to_string(count) + " " + key_hex;
        pipe_ = popen(cmd.c_str(), "r");
        const std::string line = read_line();
        port_ = line.empty() ? 0 : atoi(line.c_str());
    }
    ~log_peer() { finish(); }
    log_peer(const log_peer &) = delete;
    log_peer &operator=(const log_peer &) = delete;

    int port() const { return port_; }
    // The next line the receiver prints (without the newline), empty at its end.
    std::string read_line()
    {
        std::string s;
        char buf[8192];
        while (pipe_ && fgets(buf, sizeof(buf), pipe_)) {
            s += buf;
            if (!s.empty() && s.back() == '\n')
                break;
        }
        while (!s.empty() && s.back() == '\n')
            s.pop_back();
        return s;
    }
    int finish()
    {
        int st = -1;
        if (pipe_)
            st = pclose(pipe_);
        // Clearing the pointer makes a second finish, such as the destructor's, return -1 instead
        // of closing twice.
        pipe_ = nullptr;
        return st;
    }

private:
    FILE *pipe_ = nullptr;
    int port_ = 0;
};

inline std::string from_hex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}
