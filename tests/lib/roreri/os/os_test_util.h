// Helpers of the file-object tests: the shared temporary directory and file
// helpers (support/test_files.h), and running commands (python3 oracles,
// coreutils) with their output captured.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace ostest {

using test_files::file_size;
using test_files::read_file;
using test_files::temp_dir;
using test_files::write_file;

// Runs a shell command; its standard output, and the exit status in *status.
inline std::string run(const std::string &cmd, int *status = nullptr) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// The system's python3 when present (it starts fastest), else the first on PATH.
inline std::string python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// python3 -c with the program given in single quotes (the program must not
// hold a single quote).
inline std::string py(const std::string &prog, int *status = nullptr) {
    return run(python() + " -c '" + prog + "'", status);
}

// Bytes that are never all zero within 64 KiB, different for each seed.
inline std::string pattern(size_t n, unsigned seed) { return test_files::pattern(n, seed, test_files::form::lcg); }

// A child process with a pipe to its standard input and one from its
// standard output.
struct child {
    pid_t pid = -1;
    int to = -1;    // write end: the child's standard input
    int from = -1;  // read end: the child's standard output

    child() = default;
    child(const child &) = delete;
    child &operator=(const child &) = delete;

    bool start(const std::string &cmd) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return false;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to = in[1];
        from = out[0];
        return pid > 0;
    }
    // One line of the child's output (blocking).
    std::string line() {
        std::string s;
        char ch;
        while (read(from, &ch, 1) == 1 && ch != '\n') s += ch;
        return s;
    }
    int finish() {
        if (to >= 0) close(to);
        to = -1;
        int st = 0;
        if (pid > 0) waitpid(pid, &st, 0);
        if (from >= 0) close(from);
        from = -1;
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    ~child() { finish(); }
};

}  // namespace ostest
