#pragma once
// Starts a stand-in (a python3 script of tests/support, or any program) on
// a loopback address and reads the port it bound.  The child's standard
// input is a pipe held here: a stand-in ends when it closes.  The
// destructor closes that pipe, then kills and reaps the child.
//
// The interpreter is the one the CLI tests use (ZV_PYTHON3, a compile
// definition from the test folder's extra.cmake).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef ZV_PYTHON3
#define ZV_PYTHON3 "python3"
#endif

class net_peer {
public:
    // tests/support/net_peer.py MODE HOST
    net_peer(const char *mode, const char *host)
        : net_peer(std::vector<std::string>{std::string(ZV_SUPPORT_DIR) + "/net_peer.py", mode, host})
    {
    }
    // A python script of tests/support (args[0] is its path) with its
    // arguments.  The first line it prints is the port.
    explicit net_peer(const std::vector<std::string> &args) { start(args, true, ""); }
    // Any program; the port is taken from the first output line that starts
    // with port_prefix (after its last ':'), or from the first line when the
    // prefix is empty.
    net_peer(const std::vector<std::string> &argv, const char *port_prefix) { start(argv, false, port_prefix); }
    ~net_peer()
    {
        close_input();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }
    net_peer(const net_peer &) = delete;
    net_peer &operator=(const net_peer &) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // The next line the peer prints (without the newline); empty at the end
    // or after 10 s without a line.
    std::string read_line(int timeout_ms = 10000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string s = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                if (!s.empty() && s.back() == '\r')
                    s.pop_back();
                return s;
            }
            if (out_ < 0)
                break;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, int(left.count())) <= 0)
                break;
            char tmp[4096];
            ssize_t n = read(out_, tmp, sizeof(tmp));
            if (n <= 0) {
                close(out_);
                out_ = -1;
                break;
            }
            buf_.append(tmp, size_t(n));
        }
        std::string s = buf_;
        buf_.clear();
        return s;
    }
    // Writes to the child's standard input.
    bool write_input(const std::string &s)
    {
        return in_ >= 0 && write(in_, s.data(), s.size()) == ssize_t(s.size());
    }
    void close_input()
    {
        if (in_ >= 0)
            close(in_);
        in_ = -1;
    }
    // Closes the child's input and waits for it to end; its wait status.
    int finish()
    {
        close_input();
        int st = -1;
        if (pid_ > 0 && waitpid(pid_, &st, 0) == pid_)
            pid_ = -1;
        return st;
    }

private:
    void start(const std::vector<std::string> &args, bool python, const char *port_prefix)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        std::vector<std::string> all;
        if (python)
            all.push_back(ZV_PYTHON3);
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : all)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            for (int fd = 3; fd < 1024; fd++)
                close(fd);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        if (pid_ < 0) {
            close_input();
            return;
        }
        for (int i = 0; i < 50; i++) {
            std::string line = read_line();
            if (line.empty())
                break;
            if (!*port_prefix) {
                port_ = atoi(line.c_str());
                break;
            }
            if (line.rfind(port_prefix, 0) == 0) {
                size_t c = line.rfind(':');
                port_ = c == std::string::npos ? 0 : atoi(line.c_str() + c + 1);
                break;
            }
        }
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int port_ = 0;
    std::string buf_;
};
