// Helpers of the file-object tests: a private temporary directory, small
// file I/O, and running commands (python3 oracles, coreutils) with their
// output captured.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace ostest {

// A directory of its own below /tmp, removed with everything in it.
class temp_dir {
public:
    temp_dir() {
        char tmpl[] = "/tmp/zvos_XXXXXX";
        const char *d = mkdtemp(tmpl);
        path_ = d ? d : "";
    }
    ~temp_dir() {
        if (!path_.empty()) run("rm -rf '" + path_ + "'");
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

    // Runs a shell command; its standard output, and the exit status in *status.
    static std::string run(const std::string &cmd, int *status = nullptr) {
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

private:
    std::string path_;
};

inline std::string run(const std::string &cmd, int *status = nullptr) { return temp_dir::run(cmd, status); }

// The system's python3 when present (it starts fastest), else the first on PATH.
inline std::string python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// python3 -c with the program given in single quotes (the program must not
// hold a single quote).
inline std::string py(const std::string &prog, int *status = nullptr) {
    return run(python() + " -c '" + prog + "'", status);
}

inline bool write_file(const std::string &path, const std::string &data) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

inline std::string read_file(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

inline long long file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

// Bytes that are never all zero within 64 KiB, different for each seed.
inline std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)((x >> 16) | 1);
    }
    return s;
}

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
