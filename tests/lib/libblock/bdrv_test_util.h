// Helpers of the driver tests: python3 oracles run from script files in the
// suite's scratch directory, and the pattern those oracles rebuild.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bd_test_env.h"
#include "libblock/block/block.h"
#include "support/test_files.h"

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
    if (!test_files::write_file(script, prog)) {
        if (status) *status = -1;
        return "";
    }
    std::string cmd = python() + " '" + script + "'";
    for (const auto &a : args) cmd += " '" + a + "'";
    std::string out;
    int st = bd_test_run(cmd + " 2>&1", &out);
    if (status) *status = st;
    unlink(script.c_str());
    return out;
}

using test_files::file_size;
using test_files::read_file;

// Bytes i of a test pattern with a seed: reproduced by the python oracles
// (k_py_pattern) as (seed * 131 + i * 7 + (i >> 9)) % 251 + 1 (never zero).
inline std::string pattern(unsigned seed, size_t len) {
    return test_files::pattern(len, seed, test_files::form::step251);
}
constexpr const char *k_py_pattern = test_files::py_step251;

}  // namespace bdrv_test
