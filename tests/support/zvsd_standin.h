// The python stand-in of the remote file service for the client tests: a
// fresh root directory, the request log, and a zvp:// URL to it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/net_peer.h"
#include "support/test_files.h"

class zvsd_standin {
public:
    explicit zvsd_standin(const std::vector<std::string> &extra = {})
    {
        dir_ = test_files::temp_dir::make("zv_sd_test.");
        root_ = dir_ + "/root";
        mkdir(root_.c_str(), 0755);
        log_ = dir_ + "/log.jsonl";
        std::vector<std::string> args = {std::string(ZV_SUPPORT_DIR) + "/zvsd_standin.py", "--root", root_, "--log",
                                         log_, "--time-cap", "120"};
        args.insert(args.end(), extra.begin(), extra.end());
        peer_ = std::make_unique<net_peer>(args);
    }
    ~zvsd_standin()
    {
        peer_.reset();
        if (!test_files::temp_dir::remove_tree(dir_))
            perror("rm");
    }
    int port() const { return peer_->port(); }
    std::string url(const std::string &path = "/", const std::string &cred = "") const
    {
        return "zvp://" + cred + (cred.empty() ? "" : "@") + "127.0.0.1:" + std::to_string(port()) + path;
    }
    std::string root_file(const std::string &name) const { return root_ + "/" + name; }
    void write_file(const std::string &name, const std::string &data) const
    {
        test_files::write_file(root_file(name), data);
    }
    std::string read_file(const std::string &name) const { return test_files::read_file(root_file(name)); }
    // The request log lines (connection events included).
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        std::ifstream f(log_);
        std::string l;
        while (std::getline(f, l))
            out.push_back(l);
        return out;
    }
    // The request codes in order.
    std::vector<int> codes() const
    {
        std::vector<int> out;
        for (const std::string &l : lines())
            if (l.rfind("{\"code\": ", 0) == 0)
                out.push_back(atoi(l.c_str() + 9));
        return out;
    }
    // Request lines whose text holds every piece.
    std::vector<std::string> find(const std::vector<std::string> &pieces) const
    {
        std::vector<std::string> out;
        for (const std::string &l : lines()) {
            bool all = true;
            for (const std::string &p : pieces)
                all = all && l.find(p) != std::string::npos;
            if (all)
                out.push_back(l);
        }
        return out;
    }
    // Waits (at most 5 s) until a line holding every piece is logged.
    bool wait_for(const std::vector<std::string> &pieces) const
    {
        for (int i = 0; i < 500; i++) {
            if (!find(pieces).empty())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    std::string dir_, root_, log_;
    std::unique_ptr<net_peer> peer_;
};
