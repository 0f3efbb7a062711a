// Shared helpers of the container tests: a scratch directory, containers
// made through the library, and the python layout parser as the oracle;
// whole files through support/test_files.h.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libzvz/libzvz.h"
#include "libzvz/zvz_inter.h"
#include "roreri/comm/verr.h"
#include "support/test_files.h"

namespace zt {

// The scratch directory of the process (removed when it ends).
inline const std::string &dir() {
    static const std::string *d = new std::string(test_files::temp_dir::make_for_process("zv_zvz_test."));
    return *d;
}

inline std::string path(const std::string &name) {
    static int seq = 0;
    return dir() + "/" + std::to_string(++seq) + "_" + name;
}

inline bool exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

using test_files::file_size;
using test_files::read_file;
using test_files::write_file;

inline void patch(const std::string &p, long long off, const void *data, size_t n) {
    FILE *f = fopen(p.c_str(), "r+b");
    fseeko(f, off, SEEK_SET);
    fwrite(data, 1, n, f);
    fclose(f);
}

inline void patch32(const std::string &p, long long off, uint32_t v) {
    uint8_t b[4];
    zvz_put32(b, v, 0);
    patch(p, off, b, 4);
}
inline void patch64(const std::string &p, long long off, uint64_t v) {
    uint8_t b[8];
    zvz_put64(b, v, 0);
    patch(p, off, b, 8);
}
inline uint64_t get64(const std::string &p, long long off) {
    std::string s = read_file(p);
    return zvz_get64(reinterpret_cast<const uint8_t *>(s.data()) + off, 0);
}

// Content: runs of a counter pattern and of zeros, so blocks pack to
// differing lengths; byte i depends on seed and i only.
inline std::string content(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        if ((i / 3000) % 3 == 1) continue;
        x = x * 1103515245u + 12345u;
        s[i] = (char)((i % 7 == 0) ? (x >> 16) : (i >> 4));
    }
    return s;
}

// A new container at p with the given codec and block length.
inline zvz_ctx *create(const std::string &p, uint32_t block_len, pl_err *err, uint32_t codec = 1) {
    unlink(p.c_str());
    zvz_ctx *c = zvz_open(p.c_str(), 4 | 8, err);
    if (c && zvz_set_pack_info(c, codec, 512, block_len) != 0) {
        zvz_close(c);
        return nullptr;
    }
    return c;
}

// Appends data in blocks (the last may be short).
inline bool append(zvz_ctx *c, const std::string &data) {
    const uint32_t bl = zvz_get_block_len(c);
    for (size_t off = 0; off < data.size(); off += bl) {
        uint32_t n = (uint32_t)std::min<size_t>(bl, data.size() - off);
        if (zvz_pwrite(c, ZVZ_OFF_CUR, data.data() + off, n) != (int32_t)n) return false;
    }
    return true;
}

// The whole content read back through a read-only open.
inline std::string read_back(const std::string &p, int *status = nullptr) {
    pl_err err = {};
    zvz_ctx *c = zvz_open(p.c_str(), 1, &err);
    if (!c) {
        if (status) *status = err.code;
        return "<open failed>";
    }
    std::string out((size_t)zvz_size(c), '\0');
    int32_t n = out.empty() ? 0 : zvz_pread(c, 0, &out[0], (uint32_t)out.size());
    if (status) *status = n == (int32_t)out.size() ? 0 : -1;
    zvz_close(c);
    return out;
}

// The python layout parser: "check <path> <step>" prints the trailer's
// byte length after checking every record and the trailer's checkpoints.
inline std::string layout(const std::string &cmd, int *status = nullptr) {
    const char *py = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::string full = std::string(py) + " " ZV_SUPPORT_DIR "/zvz_layout.py " + cmd + " 2>&1";
    FILE *f = popen(full.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (f && (n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    int st = f ? pclose(f) : -1;
    if (status) *status = st;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace zt
