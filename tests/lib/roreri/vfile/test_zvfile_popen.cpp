// Command output: real shell commands, their two outputs, large outputs,
// positions and exit statuses.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <string>

#include "vfile_test_util.h"

namespace {

std::string read_all(zvfile_ctx *f) { return vftest::drain(f, 4096); }

}  // namespace

TEST(ZvPopen, OutputsAndStatuses) {
    vftest::start();
    struct Case {
        const char *cmd;
        const char *mode;
        std::string want;
    } cases[] = {
        {"printf 'out'", "rb", "out"},
        {"printf 'err' >&2", "rb", "err"},                          // only stderr: its text
        {"printf 'out'; printf 'err' >&2", "rb", "out"},            // both: only stdout
        {"printf 'err' >&2; printf 'out'", "rb", "out"},
        {"true", "rb", ""},                                         // runs, writes nothing
        {"printf 'x'; exit 3", "rb", "x"},                          // a failing command still gives its output
        {"printf 'e' >&2; exit 9", "rb", "e"},
        {"printf 'a\\r\\nb\\r\\n'", "r", "a\nb\n"},                 // text mode drops "\r"
        {"printf 'a\\r\\nb\\r\\n'", "rb", "a\r\nb\r\n"},
        {"printf '\\357\\273\\277mark'", "r", "mark"},              // byte-order mark skipped
        {"printf '\\357\\273\\277mark'", "rb", "\xEF\xBB\xBFmark"},
    };
    for (const auto &c : cases) {
        zvfile_ctx *f = zvpopen(c.cmd, c.mode);
        ASSERT_NE(f, nullptr) << c.cmd;
        std::string got = read_all(f);
        EXPECT_EQ(got, c.want) << c.cmd;
        if (f->flags & ZVFILE_F_BINARY) {
            EXPECT_EQ(zvfile_size(f), (int64_t)c.want.size()) << c.cmd;
        }
        EXPECT_EQ(zvclose(f), 0) << c.cmd;  // the exit status is collected, not reported
    }
}

// A command that is not found is run by the shell, which says so on stderr.
TEST(ZvPopen, UnknownCommandGivesTheShellsMessage) {
    vftest::start();
    zvfile_ctx *f = zvpopen("zv_no_such_command_here", "r");
    ASSERT_NE(f, nullptr);
    std::string got = read_all(f);
    EXPECT_NE(got.find("zv_no_such_command_here"), std::string::npos) << got;
    EXPECT_NE(got.find("not found"), std::string::npos) << got;
    EXPECT_EQ(zvclose(f), 0);
}

// Outputs far larger than a pipe, on either stream and on both at once.
TEST(ZvPopen, LargeOutputs) {
    vftest::start();
    std::string seq;
    for (int i = 1; i <= 200000; ++i) seq += std::to_string(i) + "\n";
    std::string e200k(200 * 1024, 'e');
    struct Case {
        const char *cmd;
        const std::string &want;
    } cases[] = {
        {"seq 1 200000", seq},
        {"head -c 204800 /dev/zero | tr '\\0' e >&2", e200k},
        // 200 KiB on stderr before stdout is written: no hang.
        {"head -c 204800 /dev/zero | tr '\\0' e >&2; seq 1 200000", seq},
        {"seq 1 200000; head -c 204800 /dev/zero | tr '\\0' e >&2", seq},
    };
    for (const auto &c : cases) {
        zvfile_ctx *f = zvpopen(c.cmd, "rb");
        ASSERT_NE(f, nullptr) << c.cmd;
        EXPECT_EQ(zvfile_size(f), (int64_t)c.want.size()) << c.cmd;
        std::string got = read_all(f);
        EXPECT_EQ(got.size(), c.want.size()) << c.cmd;
        EXPECT_TRUE(got == c.want) << c.cmd;
        EXPECT_EQ(zvclose(f), 0);
    }
    // The oracle agrees on the bytes of the first case.
    std::string md5 = vftest::py("import hashlib,sys; sys.stdout.write(hashlib.md5(b\"\".join(b\"%d\\n\" % i for i "
                                 "in range(1, 200001))).hexdigest())");
    EXPECT_EQ(md5, ostest::run("seq 1 200000 | md5sum | cut -c1-32 | tr -d '\\n'"));
}

// Positions stay inside the text; the stream cannot be written.
TEST(ZvPopen, PositionsAndNoWrites) {
    vftest::start();
    zvfile_ctx *f = zvpopen("printf abc", "r+b");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(zvfile_size(f), 3);
    struct Case {
        int64_t off;
        int whence;
        std::string want;
    } cases[] = {{1, 0, "bc"}, {-1, 2, "c"}, {0, 0, "abc"}, {10, 0, ""}, {3, 0, ""}, {1, 2, ""}, {-2, 2, "bc"}};
    for (const auto &c : cases) {
        EXPECT_EQ(zvseek(f, c.off, c.whence), 0);
        char b[8] = {};
        uint32_t n = zvread(b, 1, 8, f);
        EXPECT_EQ(std::string(b, n), c.want) << c.off << " " << c.whence;
    }
    EXPECT_EQ(zvwrite("x", 1, 1, f), 0u);
    EXPECT_EQ(zverror(f), 1);
    EXPECT_EQ(zvputc('x', f), -1);
    EXPECT_EQ(zvclose(f), 0);
}

// The command's exit is collected when the stream closes: no child is left.
TEST(ZvPopen, CloseCollectsTheChild) {
    vftest::start();
    IN_CHILD({
        for (const char *cmd : {"exit 3", "printf x; exit 0", "kill -9 $$"}) {
            zvfile_ctx *f = zvpopen(cmd, "r");
            ASSERT_NE(f, nullptr) << cmd;
            EXPECT_EQ(zvclose(f), 0) << cmd;
            errno = 0;
            EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << cmd;
            EXPECT_EQ(errno, ECHILD) << cmd;
        }
    });
}
