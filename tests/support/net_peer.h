#pragma once
// Starts tests/support/net_peer.py (a python3 peer on a loopback address) and reads the port it bound.

#include <cstdio>
#include <cstdlib>
#include <string>

class net_peer {
public:
    net_peer(const char *mode, const char *host)
    {
        std::string cmd = std::string("exec python3 ") + ZV_SUPPORT_DIR + "/net_peer.py " + mode + " " + host;
        pipe_ = popen(cmd.c_str(), "r");
        std::string line = read_line();
        port_ = line.empty() ? 0 : atoi(line.c_str());
    }
    ~net_peer() { finish(); }
    net_peer(const net_peer &) = delete;
    net_peer &operator=(const net_peer &) = delete;

    int port() const { return port_; }
    // The next line the peer prints (without the newline), empty at the end.
    std::string read_line()
    {
        char buf[1024];
        if (!pipe_ || !fgets(buf, sizeof(buf), pipe_))
            return "";
        std::string s(buf);
        while (!s.empty() && s.back() == '\n')
            s.pop_back();
        return s;
    }
    // Waits for the peer to end (it ends by itself within its time limit); its exit status.
    int finish()
    {
        int st = -1;
        if (pipe_)
            st = pclose(pipe_);
        pipe_ = nullptr;
        return st;
    }

private:
    FILE *pipe_ = nullptr;
    int port_ = 0;
};
