// Open-flag conversions, the descriptor table and the standard-stream and
// virtual-device tables.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "os_test_util.h"
#include "roreri/os/os_file2.h"
#include "roreri/os/os_file5.h"
#include "roreri/os/os_file_flag.h"
#include "roreri/os/posix/os_file_stdout.h"
#include "support/log_capture.h"

using ostest::temp_dir;

namespace {

TEST(OsFileFlag, Words) {
    const struct {
        const char *text;
        uint32_t flags;
        const char *warned;
    } cases[] = {
        {"direct,sync", 0x840, nullptr}, {"rw-direct", 0x44, nullptr}, {"readonly,rw", 0x4, nullptr},
        {"RW", 0x4, nullptr},            {"rw,readonly", 0x1, nullptr}, {"vss.Direct", 0x10040, nullptr},
        {"fast", 0, "fast"},             {",,sync,", 0x800, nullptr},  {"", 0, nullptr},
    };
    for (const auto &c : cases) {
        char text[64];
        strcpy(text, c.text);
        log_capture cap;
        EXPECT_EQ(os_sflag2pf(text), c.flags) << c.text;
        auto lines = cap.take();
        if (c.warned) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].text, std::string("flags=[") + c.warned + "] not support\n");
            EXPECT_EQ(lines[0].level, 4);
        } else {
            EXPECT_TRUE(lines.empty()) << c.text;
        }
    }
}

TEST(OsFileFlag, Conversions) {
    const struct {
        uint32_t pl, pf;
    } to_pf[] = {{0x15, 0xAA}, {0x0, 0x81}, {0x2, 0x84}, {0x3, 0x80}, {0x8 | 0x20 | 0x200, 0x8d1}};
    for (const auto &c : to_pf) EXPECT_EQ(pl_oflag_2_pf(c.pl), c.pf) << std::hex << c.pl;

    const struct {
        uint32_t access, creation, pf;
    } win[] = {
        {PL_GENERIC_READ, 2, 0x29},  {PL_GENERIC_WRITE, 5, 0x22},
        {0, 3, 0},                   {PL_GENERIC_READ | PL_GENERIC_WRITE, 1, 0xC},
        {PL_GENERIC_EXECUTE, 4, 0x9}, {PL_GENERIC_WRITE, 3, 0x2},
    };
    for (const auto &c : win) EXPECT_EQ(win_access_2_pf(c.access, c.creation), c.pf);

    const struct {
        uint32_t pl;
        int os;
    } both[] = {
        {PL_O_RDONLY, O_RDONLY},
        {PL_O_WRONLY | PL_O_CREAT | PL_O_TRUNC, O_WRONLY | O_CREAT | O_TRUNC},
        {PL_O_RDWR | PL_O_APPEND | PL_O_EXCL, O_RDWR | O_APPEND | O_EXCL},
        {PL_O_DIRECT | PL_O_NOFOLLOW | PL_O_NONBLOCK, O_DIRECT | O_NOFOLLOW | O_NONBLOCK},
        {PL_O_SYNC | PL_O_DIRECTORY | PL_O_CLOEXEC, O_SYNC | O_DIRECTORY | O_CLOEXEC},
    };
    for (const auto &c : both) {
        EXPECT_EQ(pl_oflag_2_os(c.pl), c.os) << std::hex << c.pl;
        EXPECT_EQ(os_oflag_2_pl(c.os), c.pl) << std::hex << c.os;
    }
    EXPECT_EQ(pl_oflag_2_os(PL_O_ACCMODE), O_RDONLY);
    EXPECT_EQ(os_oflag_2_pl(O_DSYNC), PL_O_SYNC);
    EXPECT_EQ(os_oflag_2_pl(pl_oflag_2_os(PL_O_LARGEFILE)) & PL_O_LARGEFILE, 0u);
}

// The descriptor table changes descriptors 0 to 2 of the process, so the
// scenario runs in a child.
TEST(OsFileFd, Scenario) {
    temp_dir d;
    const std::string p = d / "out";
    EXPECT_EXIT(
        {
            int step = 1;
            auto check = [&](bool ok) {
                if (!ok) _exit(step);
                ++step;
            };
            check(pl_fd_init() == 0);
            check(pl_write(1, "x", 1) == 1);
            check(pl_close(1) == 0);
            check(pl_write(1, "x", 1) == -1);
            check(pl_close(1) == 0);  // empty slot
            int fd = pl_open(p.c_str(), PL_O_WRONLY | PL_O_CREAT, 0600);
            check(fd == 1);
            check(pl_write(1, "abc", 3) == 3);
            check(pl_dup2(1, 9) == -1);  // free target
            check(pl_dup2(1, 1) == 1);
            check(pl_write(1, "d", 1) == 1);
            check(pl_dup2(2, 1) == 1);  // the file object is closed, stderr moves
            check(pl_fd_get(2) == nullptr);
            check(pl_write(1, "", 0) == 0);
            check(pl_close(1) == 0);  // a standard object in another slot stays open
            check(pl_open("/dev/stderr", PL_O_WRONLY, 0) == 1);
            check(pl_dup2(1, 0) == 0);
            check(pl_read(7, nullptr, 0) == -1);
            check(pl_stat(p.c_str(), nullptr) == -1);
            check(pl_fd_exit() == 0);
            struct stat st;
            check(stat(p.c_str(), &st) == 0 && st.st_size == 4 && (st.st_mode & 0777) == 0600);
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// Standard input through a pipe: a positional read reads on.
TEST(OsFileStd, StdinPreadThroughPipe) {
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "hello world", 11), 11);
    close(fds[1]);
    ASSERT_EQ(dup2(fds[0], 0), 0);
    close(fds[0]);
    os_file_ctx *f = os_file_open("/dev/stdin", OS_FILE_RDONLY);
    char buf[16] = {};
    int64_t a = f ? os_file_pread(f, buf, 5, 1000) : -2;
    int64_t b = f ? os_file_pread(f, buf + 5, 6, 0) : -2;
    os_file_info info;
    memset(&info, 0, sizeof(info));
    int r = f ? os_file_ioctl(f, OS_FILE_GET_INFO, &info, sizeof(info)) : -2;
    if (f) os_file_close(f);
    dup2(saved, 0);
    close(saved);
    EXPECT_EQ(a, 5);
    EXPECT_EQ(b, 6);
    EXPECT_STREQ(buf, "hello world");
    EXPECT_EQ(r, 1);
    EXPECT_EQ(info.type, 3u);
    EXPECT_EQ(info.sector_size, 512u);
}

struct redirect_capture {
    static std::string data;
    static int64_t writ(uintptr_t h, const void *buf, uint32_t len) {
        data.append((const char *)buf, len);
        data += "@" + std::to_string(h);
        return len;
    }
};
std::string redirect_capture::data;

class OsFileStdRedirect : public testing::Test {
protected:
    void TearDown() override {
        // Whatever the test did, the table gets its own procedure back.
        os_stdout_file_ops.writ = os_stdout_file_writ;
    }
};

TEST_F(OsFileStdRedirect, ProceduresBelongToTheTable) {
    os_file_ctx *a = os_file_open("/dev/stdout", OS_FILE_WRONLY);
    os_file_ctx *b = os_file_open("/dev/stdout", OS_FILE_WRONLY);
    ASSERT_TRUE(a && b);
    redirect_capture::data.clear();
    EXPECT_EQ(os_file_set_std_fd_proc(a, 42, nullptr, redirect_capture::writ), 1);
    EXPECT_EQ(os_file_write(a, "one", 3), 3);
    EXPECT_EQ(os_file_write(b, "two", 3), 3);
    EXPECT_EQ(redirect_capture::data, "one@42two@2");

    temp_dir d;
    ASSERT_TRUE(ostest::write_file(d / "f", ""));
    os_file_ctx *local = os_file_open((d / "f").c_str(), OS_FILE_RDWR);
    ASSERT_NE(local, nullptr);
    {
        log_capture cap;
        EXPECT_EQ(os_file_set_std_fd_proc(local, 9, nullptr, redirect_capture::writ), 0);
        auto lines = cap.take();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].text, "error: only support stdin|stdout|stderr");
    }
    EXPECT_STREQ(local->ops->name, "file");
    EXPECT_EQ(os_file_write(local, "z", 1), 1);
    os_file_close(local);
    os_file_close(a);
    os_file_close(b);
}

TEST(OsFileStd, VirtualDevices) {
    os_file_ctx *rnd = os_file_open("/dev/random", OS_FILE_RDONLY);
    os_file_ctx *null = os_file_open("/dev/null", OS_FILE_RDWR);
    ASSERT_TRUE(rnd && null);
    std::string a(4096, '\0'), b(4096, '\0');
    EXPECT_EQ(os_file_read(rnd, a.data(), 4096), 4096);
    EXPECT_EQ(os_file_pread(rnd, b.data(), 4096, 0), 4096);
    EXPECT_NE(a, std::string(4096, '\0'));
    EXPECT_NE(a, b);
    EXPECT_EQ(os_file_read(rnd, a.data(), 0), 0);
    {
        log_capture cap;
        EXPECT_EQ(os_file_fsync(rnd), 0);
        auto lines = cap.take();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].text, "expr[ctx->ops->sync]: chk_assert failed\n");
    }
    {
        log_capture cap;
        EXPECT_EQ(os_file_read(rnd, nullptr, 4), -1);
        auto lines = cap.take();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].text, "expr[file && buf]: chk_assert failed\n");
    }
    EXPECT_EQ(os_file_pwrit(null, a.data(), 100, 1 << 30), 100);
    EXPECT_EQ(os_file_ftruncate(null, 5), 1);
    EXPECT_EQ(os_file_offset(null), 0);
    uint32_t cls = 7;
    EXPECT_EQ(os_file_ioctl(null, OS_FILE_GET_ERR_CLASS, &cls, 4), 1);
    EXPECT_EQ(cls, 0u);
    EXPECT_EQ(os_file_ioctl(null, OS_FILE_LOCK, &cls, 4), 0);
    os_file_close(rnd);
    os_file_close(null);
}

}  // namespace
