// The file object: table choice and path normalisation, the dispatchers'
// answers for empty slots, information and size probes, time-out clamps.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>

#include "os_test_util.h"
#include "roreri/comm/verr.h"
#include "roreri/os/os_file.h"
#include "roreri/os/os_file2.h"
#include "roreri/os/posix/os_file2.h"
#include "support/log_capture.h"

using ostest::temp_dir;

namespace {

// Only the table choice is looked at: no device path is ever opened here.
TEST(OsFileTable, PathSelectsTable) {
    // The /dev/ prefix matches in either case and with backslashes, but the device name after it
    // is case-sensitive: /DEV/null picks "null" while /dev/Null falls back to "file". The name
    // must also match whole, so null2 is a plain file, and without the leading slash dev/null is
    // one too.
    const struct {
        const char *path;
        const char *table;
    } cases[] = {
        {"/dev/null", "null"},     {"/DEV/null", "null"},     {"\\dev\\zero", "zero"},
        {"/dev/zero", "zero"},     {"/dev/random", "random"}, {"/dev/stdin", "stdin"},
        {"/dev/stdout", "stdout"}, {"/dev/stderr", "stderr"}, {"/Dev/stderr", "stderr"},
        {"/dev/Null", "file"},     {"/dev/urandom", "file"},  {"/dev/null2", "file"},
        {"/dev/sda", "file"},      {"/dev/file", "file"},     {"/dev/", "file"},
        {"/tmp/x", "file"},        {"dev/null", "file"},
    };
    for (const auto &c : cases) EXPECT_STREQ(os_file_ops_find(c.path)->name, c.table) << c.path;
}

TEST(OsFileTable, Normalisation) {
    // OS_FILE_RAW_PATH does not switch everything off: the file: prefix is still removed and
    // backslashes still become slashes, as in a\b giving a/b. The doubled slash in /a//b is kept.
    const struct {
        const char *in;
        uint32_t oflag;
        const char *out;
    } cases[] = {
        {"file:///tmp/x", 0, "/tmp/x"},
        {"C:\\dir\\x.img", 0, "C:/dir/x.img"},
        {"file:///tmp/x", OS_FILE_RAW_PATH, "/tmp/x"},
        {"file:\\\\\\?\\C:\\a", OS_FILE_RAW_PATH, "C:/a"},
        {"\\\\.\\PhysicalMemory", 0, "/dev/pmem"},
        {"/a//b", OS_FILE_RAW_PATH, "/a//b"},
        {"a\\b", OS_FILE_RAW_PATH, "a/b"},
    };
    for (const auto &c : cases) {
        char out[4096];
        EXPECT_STREQ(os_file_path_normalize(c.in, c.oflag, out, sizeof(out)), c.out) << c.in;
        // The returned text was compared above; this looks at the caller's buffer, which must hold
        // no backslash either.
        EXPECT_EQ(strchr(out, '\\'), nullptr);
    }
}

TEST(OsFileTable, OpenKeepsPlainPath) {
    temp_dir d;
    std::string p = d / "x";
    ASSERT_TRUE(ostest::write_file(p, "abc"));
    for (const std::string &in : {"file://" + p, std::string(p).insert(0, "  ")}) {
        os_file_ctx *f = os_file_open(in.c_str(), OS_FILE_RDONLY);
        ASSERT_NE(f, nullptr) << in;
        EXPECT_STREQ(os_file_get_path(f), p.c_str());
        EXPECT_STREQ(f->ops->name, "file");
        // Zeroed and larger than the three bytes in the file, so the text is terminated for the
        // comparison below.
        char buf[8] = {};
        EXPECT_EQ(os_file_read(f, buf, sizeof(buf)), 3);
        EXPECT_STREQ(buf, "abc");
        EXPECT_EQ(os_file_close(f), 1);
    }
}

// An operation whose slot in the table is empty must not be called through. The dispatcher logs a
// failed check and answers by itself: -1 for transfers, 0 for sync and truncate.
TEST(OsFileTable, EmptySlotsAnswerAndLog) {
    os_file_ctx *in = os_file_open("/dev/stdin", OS_FILE_RDONLY);
    os_file_ctx *zero = os_file_open("/dev/zero", OS_FILE_RDONLY);
    os_file_ctx *null = os_file_open("/dev/null", OS_FILE_WRONLY);
    os_file_ctx *out = os_file_open("/dev/stdout", OS_FILE_WRONLY);
    ASSERT_TRUE(in && zero && null && out);
    char buf[16] = {};
    struct iovec iov = {buf, sizeof(buf)};
    // One capture per call, to see its own lines.
    struct call {
        // The slot's name as it appears in the logged expression, so "writ" expects
        // expr[ctx->ops->writ].
        const char *slot;
        std::function<int64_t()> fn;
        int64_t want;
    };
    // The lambdas hold the four objects and the buffer by reference, so the objects have to stay
    // open until the loop has finished.
    const call calls[] = {
        {"writ", [&] { return os_file_write(in, buf, 4); }, -1},
        {"pwrit", [&] { return os_file_pwrit(in, buf, 4, 0); }, -1},
        {"read", [&] { return os_file_read(out, buf, 4); }, -1},
        {"readv", [&] { return os_file_readv(zero, &iov, 1); }, -1},
        {"writv", [&] { return os_file_writv(null, &iov, 1); }, -1},
        {"preadv", [&] { return os_file_preadv(zero, &iov, 1, 0); }, -1},
        {"pwritv", [&] { return os_file_pwritv(null, &iov, 1, 0); }, -1},
        {"sync", [&] { return os_file_fsync(zero); }, 0},
        {"truncate", [&] { return os_file_ftruncate(zero, 0); }, 0},
    };
    for (const auto &c : calls) {
        log_capture cap;
        EXPECT_EQ(c.fn(), c.want) << c.slot;
        auto lines = cap.take();
        // Stops the test before lines[0] and lines[1] are indexed if the count is wrong.
        ASSERT_EQ(lines.size(), 2u) << c.slot << log_capture::join(lines);
        EXPECT_EQ(lines[0].text, std::string("expr[ctx->ops->") + c.slot + "]: chk_assert failed\n");
        EXPECT_EQ(lines[0].level, 3);
        EXPECT_EQ(lines[0].tag, "pal");
        EXPECT_NE(lines[1].text.find("release no stack info"), std::string::npos);
    }
    // Filled slots of the virtual devices.
    char z[4096];
    // Filled with a non-zero byte first, so the zeros found afterwards can only have come from the
    // read.
    memset(z, 0x55, sizeof(z));
    EXPECT_EQ(os_file_read(zero, z, sizeof(z)), 4096);
    // Both strings are built with an explicit length. A plain C string comparison would stop at
    // the first zero byte and check nothing.
    EXPECT_EQ(std::string(z, sizeof(z)), std::string(sizeof(z), '\0'));
    EXPECT_EQ(os_file_size(zero), 0);
    // The zero device keeps no position: a seek to 100 succeeds with 0.
    EXPECT_EQ(os_file_seek(zero, 100, SEEK_SET), 0);
    EXPECT_EQ(os_file_write(null, z, 100), 100);
    EXPECT_EQ(os_file_read(null, z, 100), 0);  // the null device reads as empty
    EXPECT_EQ(os_file_fsync(null), 1);
    os_file_info info;
    // Cleared first, so a field the call leaves alone reads as zero and not as stack contents.
    memset(&info, 0, sizeof(info));
    EXPECT_EQ(os_file_ioctl(null, OS_FILE_GET_INFO, &info, sizeof(info)), 1);
    // The information type is 3 for this device; the tests below expect 2 for regular files and 1
    // for a directory.
    EXPECT_EQ(info.type, 3u);
    EXPECT_EQ(info.sector_size, 512u);
    EXPECT_STREQ(info.model, "");
    EXPECT_EQ(os_file_close(in), 1);
    EXPECT_EQ(os_file_close(zero), 1);
    EXPECT_EQ(os_file_close(null), 1);
    EXPECT_EQ(os_file_close(out), 1);
}

TEST(OsFileTable, NullObjectAndTimeouts) {
    {
        // A null object is answered with 0 and without a log line, unlike an empty slot. The inner
        // scope ends this capture before the loop below starts its own.
        log_capture cap;
        EXPECT_EQ(os_file_ioctl(nullptr, OS_FILE_GET_INFO, nullptr, 0), 0);
        EXPECT_TRUE(cap.take().empty());
    }
    os_file_ctx *f = os_file_open("/dev/null", OS_FILE_WRONLY);
    ASSERT_NE(f, nullptr);
    // The limits work on whole seconds. 500 ms divides down to 0 s and is raised to 1 s; 15 * 60 *
    // 1000 ms is 900 s and is cut to 600 s; 5000 ms is 5 s, lies inside the range and logs
    // nothing.
    const struct {
        int ms;
        const char *line;
    } cases[] = {
        {500, "timeout=0s fix=1s error: too short\n"},
        {15 * 60 * 1000, "timeout=900s fix=600s error: too long\n"},
        {5000, nullptr},
    };
    for (const auto &c : cases) {
        log_capture cap;
        // The result is 0 for all three rows, so the clamp can be seen only in the log.
        EXPECT_EQ(os_file_read_timeout(f, c.ms), 0);  // refused by the null device
        auto lines = cap.take();
        if (c.line) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].text, c.line);
            EXPECT_EQ(lines[0].level, 4);
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
    os_file_close(f);
}

TEST(OsFileTable, ZzPathErrors) {
    // These paths are lists of zero-terminated parts, so each string is built with an explicit
    // length that keeps the embedded zeros. The 7 in the first row counts the literal's own
    // terminator, which ends the list with an empty part.
    const struct {
        std::string path;
        int type;
        int verr_code;
    } cases[] = {
        {std::string("a\0S\0n\0", 7), 1, -37},
        {std::string("a\0A\0n\0", 7), 2, -37},
        {std::string("a\0Q\0\0", 6), -1, -37},
        {std::string("\0\0", 2), -1, -2},
        {std::string("a\0X\0n\0m\0\0", 10), -1, -2},
    };
    for (const auto &c : cases) {
        log_capture cap;
        // The type comes from the second part: S gives 1, A gives 2, and Q or X gives -1. A type
        // of -1 does not settle the error, since Q ends in -37 and X in -2.
        EXPECT_EQ(os_file_zz_type(c.path.c_str()), c.type);
        // Cleared so that the value compared below was set by this open.
        errno = 0;
        EXPECT_EQ(os_file_open(c.path.c_str(), OS_FILE_ZZ_PATH | OS_FILE_RDONLY), nullptr);
        EXPECT_EQ(errno, verr_2_posix(c.verr_code));
    }
    // An ordinary path with no second part has type 0, which sets it apart from the refused forms.
    EXPECT_EQ(os_file_zz_type(std::string("/p\0\0", 4).c_str()), 0);
}

TEST(OsFileInfo, RegularFiles) {
    temp_dir d;
    // The probe finds sizes in steps of 4096 and rounds down: 5000 gives 4096, 12289 gives 3 *
    // 4096 = 12288, and 8192 is met exactly. It therefore differs from the true size unless that
    // is a multiple of 4096.
    const struct {
        size_t size;
        int64_t probe;
    } cases[] = {{5000, 4096}, {0, 0}, {8192, 8192}, {12289, 12288}};
    for (const auto &c : cases) {
        std::string p = d / ("f" + std::to_string(c.size));
        ASSERT_TRUE(ostest::write_file(p, ostest::pattern(c.size, 1)));
        os_file_ctx *f = os_file_open(p.c_str(), OS_FILE_RDONLY);
        ASSERT_NE(f, nullptr);
        // Moves off the start so that the later offset checks can tell a restored offset from one
        // that was reset to 0. In the empty file this lies past the end, which a seek allows.
        EXPECT_EQ(os_file_seek(f, 7, SEEK_SET), 7);
        os_file_info info;
        memset(&info, 0, sizeof(info));
        EXPECT_EQ(os_file_ioctl(f, OS_FILE_GET_INFO, &info, sizeof(info)), 1);
        EXPECT_EQ(info.type, 2u);
        EXPECT_EQ(info.size, (int64_t)c.size);
        EXPECT_EQ(info.sector_size, 512u);
        EXPECT_EQ(info.offset, 7);
        EXPECT_STREQ(info.model, "");
        EXPECT_EQ(os_file_size(f), (int64_t)c.size);
        EXPECT_EQ(os_local_file_probe_size(f->handle), c.probe) << c.size;
        EXPECT_EQ(os_file_offset(f), 7);  // the probes restore the offset
        os_file_close(f);
    }
    // A directory.
    os_file_info info;
    memset(&info, 0, sizeof(info));
    EXPECT_EQ(os_file_get_info_path(d.path().c_str(), &info), 1);
    EXPECT_EQ(info.type, 1u);
    EXPECT_EQ(info.sector_size, 512u);
    // A missing path answers 0, the same failure value as the ioctl form gives.
    EXPECT_EQ(os_file_get_info_path((d / "missing").c_str(), &info), 0);
}

// GET_INFO and the size must not eat bytes of a FIFO.
TEST(OsFileInfo, FifoLosesNoByte) {
    temp_dir d;
    std::string p = d / "fifo";
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    // More than one 4096-byte read, so the loop below must run several times, yet below the usual
    // Linux pipe capacity of 65536. The writer can thus finish before anything has been read.
    const std::string data = ostest::pattern(10000, 7);
    ASSERT_TRUE(ostest::write_file(d / "data", data));
    // The writer opens (and blocks) before the reader exists, so the reader
    // never sees an end before the data.
    FILE *w = popen((ostest::python() + " -c 'open(\"" + p + "\", \"wb\").write(open(\"" + d / "data" +
                     "\", \"rb\").read())'")
                        .c_str(),
                    "r");
    ASSERT_NE(w, nullptr);
    os_file_ctx *f = os_file_open(p.c_str(), OS_FILE_RDONLY);
    ASSERT_NE(f, nullptr);
    // Waiting here comes before any read. The descriptor is non-blocking, so a read made before
    // the writer had opened its end would return 0 and look like the end of the data.
    ASSERT_EQ(pclose(w), 0);  // all written and closed
    os_file_info info;
    memset(&info, 0, sizeof(info));
    // Information and size are asked for while all 10000 bytes are waiting in the pipe; a probe
    // that read from it would shorten what the loop collects.
    EXPECT_EQ(os_file_ioctl(f, OS_FILE_GET_INFO, &info, sizeof(info)), 1);
    EXPECT_EQ(info.size, 0);
    EXPECT_EQ(info.sector_size, 512u);
    EXPECT_EQ(os_file_size(f), 0);
    std::string got;
    char buf[4096];
    int64_t n;
    while ((n = os_file_read(f, buf, sizeof(buf))) > 0) got.append(buf, (size_t)n);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    os_file_close(f);
}

TEST(OsFileInfo, EndlessDeviceSizeIsZero) {
    os_file_ctx *f = os_file_open("/dev/urandom", OS_FILE_RDONLY);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->ops->name, "file");
    // A device that never ends has no size to find, so the answer must be 0 and the call must
    // return.
    EXPECT_EQ(os_file_size(f), 0);
    os_file_close(f);
}

TEST(OsFileErrors, ClassesAndCodes) {
    // The kind decides how a code is read: code 5 is class 3 under kind 1 but class 1 under kind
    // 2, and code 2 is class 2 or class 3. Code 0 is class 0 under both, and kind 0 is tried with
    // an errno value.
    const struct {
        int kind, code, cls;
    } cases[] = {
        {1, 0, 0}, {1, 2, 2}, {1, 5, 3}, {1, 6, 3}, {1, 23, 1}, {1, 55, 2}, {1, 1117, 1}, {1, 99, 3},
        {2, 0, 0}, {2, 2, 3}, {2, 5, 1}, {2, 6, 2}, {2, 23, 3}, {2, 55, 3}, {2, 1117, 3}, {0, EIO, 1},
    };
    for (const auto &c : cases) EXPECT_EQ(os_file_err_class(c.kind, c.code), c.cls) << c.kind << " " << c.code;

    errno = ENOENT;
    EXPECT_EQ(os_last_verr(), -102);
    pl_err e;
    memset(&e, 0, sizeof(e));
    // The call below takes its error from errno, so this must be set directly before it; the
    // memset could otherwise come between.
    errno = EACCES;
    EXPECT_EQ(os_file_last_vperror(nullptr, &e), 0);
    EXPECT_EQ(e.code, -38);
    EXPECT_STREQ(errp_str(&e), strerror(EACCES));
    // Cleared to show that ENOENT comes from the failed open and survives whatever clean-up
    // follows it.
    errno = 0;
    EXPECT_EQ(os_file_open("/nonexistent-dir-zv/x", OS_FILE_RDONLY), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace

namespace {

// Access bits, creation of missing parents, the other open forms, and
// close-on-exec for every descriptor.
TEST(OsLocalOpen, FlagsAndForms) {
    temp_dir d;
    ASSERT_TRUE(ostest::write_file(d / "f", "data"));
    // When both low bits are set, as in 0x3, reading wins, and no access bit at all also means
    // read-only. 0xA is 0x2 with 0x8 added: with 0x8 the file and its missing parents are created,
    // while 0x2 alone fails below a missing directory.
    const struct {
        const char *name;
        std::function<os_file_ctx *()> open;
        int accmode;  // -1: the open fails
    } cases[] = {
        {"0x3 is read-only", [&] { return os_file_open((d / "f").c_str(), 0x3); }, O_RDONLY},
        {"0x6 is write-only", [&] { return os_file_open((d / "f").c_str(), 0x6); }, O_WRONLY},
        {"no access bit", [&] { return os_file_open((d / "f").c_str(), 0); }, O_RDONLY},
        {"create below missing dirs", [&] { return os_file_open((d / "a/b/new").c_str(), 0xA); }, O_WRONLY},
        {"no create", [&] { return os_file_open((d / "c/d/new").c_str(), 0x2); }, -1},
        {"portable flags", [&] { return os_file_open_mode((d / "m").c_str(), 0x2 | 0x4, 0600); }, O_RDWR},
        {"create new on existing", [&] { return os_file_open_access((d / "f").c_str(), 0x80000000u, 0, nullptr, 1, 0); }, -1},
        {"open always", [&] { return os_file_open_access((d / "w").c_str(), 0xC0000000u, 0, nullptr, 4, 0); }, O_RDWR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        os_file_ctx *f = c.open();
        // A refused open must leave a reason in errno. There is no descriptor to inspect, so the
        // row ends here.
        if (c.accmode < 0) {
            EXPECT_EQ(f, nullptr);
            EXPECT_NE(errno, 0);
            continue;
        }
        ASSERT_NE(f, nullptr);
        int fl = fcntl(os_file_get_fd(f), F_GETFL);
        // The access mode has to be masked out and compared as a value, because O_RDONLY is 0 on
        // Linux and cannot be tested as a bit.
        EXPECT_EQ(fl & O_ACCMODE, c.accmode);
        // Opens by oflag add O_NONBLOCK; portable flags are passed as given.
        EXPECT_EQ((fl & O_NONBLOCK) != 0, std::string(c.name) != "portable flags");
        EXPECT_TRUE(fcntl(os_file_get_fd(f), F_GETFD) & FD_CLOEXEC);
        EXPECT_EQ(os_file_close(f), 1);
    }
    struct stat st;
    ASSERT_EQ(stat((d / "m").c_str(), &st), 0);
    // Shows that the mode argument reached the creating open, here for the file made by the
    // "portable flags" row.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(OsLocalOpen, Commands) {
    temp_dir d;
    const std::string p = d / "f";
    ASSERT_TRUE(ostest::write_file(p, "data"));
    // Gives the file known times, 111 s for access and 222 s for modification, so the checks below
    // can tell a changed time from one left alone.
    ASSERT_EQ(ostest::py("import os; os.utime(\"" + p + "\", ns=(111000000000, 222000000000))"), "");
    os_file_ctx *f = os_file_open(p.c_str(), OS_FILE_RDWR);
    ASSERT_NE(f, nullptr);
    // The zero first entry leaves the access time at 111 s. The second becomes the modification
    // time, 333 s and 5000 ns. The 999 s of the third shows up in neither.
    os_file_time t[3] = {{0, 0}, {333, 5000}, {999, 0}};
    EXPECT_EQ(os_file_set_times(f, t), 1);
    EXPECT_EQ(os_file_chmod(f, 0604), 1);
    errno = 0;
    EXPECT_EQ(os_file_reserved_10(f, 1, 2), 0);
    EXPECT_EQ(errno, EPERM);
    // An unknown command number is answered with 0, as a failure.
    EXPECT_EQ(os_file_ioctl(f, 99, nullptr, 0), 0);
    EXPECT_EQ(os_file_read_timeout(f, 5000), 1);
    EXPECT_EQ(os_file_can_track_size(f), 1);
    {
        log_capture cap;
        EXPECT_EQ(os_file_get_sparse_ranges(f, nullptr), 0);
        auto l = cap.take();
        ASSERT_EQ(l.size(), 1u);
        EXPECT_EQ(l[0].text, "OS_FILE_GET_SPARSE_RANGES not imp!");
    }
    os_stat_info info;
    EXPECT_EQ(os_file_stat(f, &info), 1);
    EXPECT_EQ(info.size, 4);
    // The mask drops the file type bits and leaves the permissions that the chmod above set.
    EXPECT_EQ(info.mode & 0777, 0604u);
    EXPECT_EQ(info.atime_sec, 111);
    EXPECT_EQ(info.mtime_sec, 333);
    EXPECT_EQ(info.mtime_nsec, 5000u);
    // Vector transfers at an offset leave the shared offset alone.
    ASSERT_EQ(os_file_seek(f, 1, SEEK_SET), 1);
    char a[2] = {}, b[2] = {};
    // Two buffers of two bytes split "data" into "da" and "ta". Writing them back at offset 4
    // doubles the file to 8 bytes.
    struct iovec iov[2] = {{a, 2}, {b, 2}};
    EXPECT_EQ(os_file_preadv(f, iov, 2, 0), 4);
    EXPECT_EQ(std::string(a, 2) + std::string(b, 2), "data");
    EXPECT_EQ(os_file_pwritv(f, iov, 2, 4), 4);
    EXPECT_EQ(os_file_offset(f), 1);
    EXPECT_EQ(os_file_size(f), 8);
    os_file_close(f);
    // Read back after the close and by path, so the contents are checked independently of the
    // object's own read functions.
    EXPECT_EQ(ostest::read_file(p), "datadata");
}

}  // namespace
