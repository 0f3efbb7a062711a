// Helpers of the stream tests: the stream layer started once, a counting
// test driver over a string, streams over real files, python3 oracles.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../os/os_test_util.h"
#include "roreri/os/os_file2.h"
#include "roreri/os/os_file5.h"
#include "roreri/vfile/drv_file.h"
#include "roreri/vfile/zvfile.h"

// Runs the statements in a child process; failures of the EXPECTs inside show in
// the child's output and make the check fail.
#define IN_CHILD(...)                                   \
    EXPECT_EXIT(([&] {                                  \
                    __VA_ARGS__;                        \
                    exit(testing::Test::HasFailure() ? 1 : 0); \
                }()),                                   \
                testing::ExitedWithCode(0), "")

namespace vftest {

using ostest::py;
using test_files::read_file;
using test_files::temp_dir;
using test_files::write_file;

// Starts the descriptor table and the stream layer once per test process.
inline void start() {
    static bool done = [] {
        pl_fd_init();
        zvfile_init();
        return true;
    }();
    (void)done;
}

// A driver over a string that counts its calls; writes and reads follow a
// script of results when one is given.
struct counting {
    std::string data;
    int64_t pos = 0;
    std::vector<size_t> writes;   // lengths handed to write
    std::vector<int64_t> script;  // results of successive writes: >= 0 caps the count, -1 fails
    size_t script_at = 0;
    int reads = 0;
    int64_t read_fail_at = -1;  // reads at or past this position fail
    int seeks = 0, flushes = 0, closes = 0;

    static counting *of(uintptr_t h) { return reinterpret_cast<counting *>(h); }
    static int64_t write(uintptr_t h, const void *buf, uint32_t len) {
        counting *c = of(h);
        c->writes.push_back(len);
        int64_t n = len;
        if (c->script_at < c->script.size()) {
            int64_t s = c->script[c->script_at++];
            if (s < 0) return -1;
            n = std::min<int64_t>(s, len);
        }
        if ((size_t)c->pos > c->data.size()) c->data.resize(c->pos);
        c->data.replace(c->pos, std::min<size_t>(n, c->data.size() - c->pos), (const char *)buf, n);
        c->pos += n;
        return n;
    }
    static int64_t read(uintptr_t h, void *buf, uint32_t len) {
        counting *c = of(h);
        ++c->reads;
        if (c->read_fail_at >= 0 && c->pos + (int64_t)len > c->read_fail_at) {
            // Whatever lies before the failing place comes first.
            if (c->pos >= c->read_fail_at) return -1;
            len = (uint32_t)(c->read_fail_at - c->pos);
        }
        if ((size_t)c->pos >= c->data.size()) return 0;
        size_t n = std::min<size_t>(len, c->data.size() - c->pos);
        memcpy(buf, c->data.data() + c->pos, n);
        c->pos += n;
        return (int64_t)n;
    }
    static int64_t seek(uintptr_t h, int64_t off, int whence) {
        counting *c = of(h);
        ++c->seeks;
        int64_t base = whence == 0 ? 0 : whence == 1 ? c->pos : (int64_t)c->data.size();
        if (base + off < 0) return -1;
        c->pos = base + off;
        return c->pos;
    }
    static int64_t size(uintptr_t h) { return (int64_t)of(h)->data.size(); }
    static int flush(uintptr_t h) {
        ++of(h)->flushes;
        return 0;
    }
    static int close(uintptr_t h) {
        ++of(h)->closes;
        return 0;
    }
    static zvfile_drv *drv() {
        static zvfile_drv d = {.mount = nullptr,
                               .umount = nullptr,
                               .open = nullptr,
                               .close = close,
                               .size = size,
                               .seek = seek,
                               .read = read,
                               .write = write,
                               .flush = flush,
                               .context = 0};
        return &d;
    }
};

// A stream of the given mode over a counting driver (or another driver).
inline zvfile_ctx *over(counting *c, const char *mode, zvfile_drv *drv = counting::drv(),
                        uint32_t bsize = 262144) {
    start();
    uint32_t of = 0, fl = 0;
    if (zvfile_parse_mode(mode, 32, &of, &fl) != 0) return nullptr;
    zvfile_ctx *f = zvfile_new(fl, bsize);
    if (!f) return nullptr;
    f->drv = drv;
    f->handle = reinterpret_cast<uintptr_t>(c);
    return f;
}

// A stream over a file object of the path (file driver), opened with the
// mode's open flags.
inline zvfile_ctx *file_stream(const std::string &path, const char *mode) {
    start();
    uint32_t of = 0, fl = 0;
    if (zvfile_parse_mode(mode, 32, &of, &fl) != 0) return nullptr;
    os_file_ctx *o = os_file_open(path.c_str(), of);
    if (!o) return nullptr;
    zvfile_ctx *f = zvfile_wrap(reinterpret_cast<uintptr_t>(o), ZVFILE_DRV_FILE, 1, mode);
    if (!f) os_file_close(o);
    return f;
}

// Everything left in a stream, read with zvread in pieces.
inline std::string drain(zvfile_ctx *f, uint32_t piece = 7) {
    std::string out;
    std::vector<char> b(piece);
    for (;;) {
        uint32_t n = zvread(b.data(), 1, piece, f);
        out.append(b.data(), n);
        if (n < piece) break;
    }
    return out;
}

}  // namespace vftest
