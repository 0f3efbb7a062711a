// Helpers of the driver tests: python3 oracles run from script files, and
// small file helpers, in the suite's scratch directory.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bd_test_env.h"
#include "libblock/block/block.h"

namespace bdrv_test {

// The run's scratch directory (also the settings and working directory; the
// layer is initialised by the suite's environment).
struct work_dir {
    static const std::string &path() { return bd_test_dir(); }
    static std::string file(const std::string &name) { return path() + "/" + name; }
};

// The system's python3 when present (it starts fastest), else the first on PATH.
inline std::string python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// Runs a python3 program (written to a script file) with arguments; its
// standard output and exit status.
inline std::string py(const std::string &prog, const std::vector<std::string> &args, int *status = nullptr) {
    static int seq = 0;
    std::string script = work_dir::file("oracle_" + std::to_string(++seq) + ".py");
    FILE *f = fopen(script.c_str(), "w");
    if (!f) {
        if (status) *status = -1;
        return "";
    }
    fwrite(prog.data(), 1, prog.size(), f);
    fclose(f);
    std::string cmd = python() + " '" + script + "'";
    for (const auto &a : args) cmd += " '" + a + "'";
    std::string out;
    int st = bd_test_run(cmd + " 2>&1", &out);
    if (status) *status = st;
    unlink(script.c_str());
    return out;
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
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return -1;
    fseeko(f, 0, SEEK_END);
    long long n = ftello(f);
    fclose(f);
    return n;
}

// Bytes i of a test pattern with a seed: reproduced by the python oracles as
// (seed * 131 + i * 7 + (i >> 9)) % 251 + 1 (never zero).
inline std::string pattern(unsigned seed, size_t len) {
    std::string s(len, '\0');
    for (size_t i = 0; i < len; ++i) s[i] = (char)((seed * 131u + i * 7u + (i >> 9)) % 251u + 1u);
    return s;
}
constexpr const char *k_py_pattern =
    "def pattern(seed, n):\n"
    "    return bytes((seed * 131 + i * 7 + (i >> 9)) % 251 + 1 for i in range(n))\n";

}  // namespace bdrv_test
