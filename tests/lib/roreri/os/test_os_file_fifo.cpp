// FIFOs and character devices through the "file" table: opens wait for the
// other end of a FIFO, and reads and writes wait for data instead of
// reporting the end or an error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "os_test_util.h"
#include "roreri/os/os_file2.h"

using ostest::temp_dir;

namespace {

int fl_of(os_file_ctx *f) { return fcntl(os_file_get_fd(f), F_GETFL); }

}  // namespace

// The reader is there first; the writer comes later and pauses between its
// two halves.  Without waiting, the reader would see the end at once.
TEST(OsFileFifo, ReaderBeforeWriter) {
    temp_dir d;
    std::string p = d / "fifo";
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    const std::string data = ostest::pattern(200000, 11);
    ASSERT_TRUE(ostest::write_file(d / "data", data));
    FILE *w = popen((ostest::python() + " -c 'import time; d = open(\"" + d / "data" +
                     "\", \"rb\").read(); time.sleep(0.1); f = open(\"" + p +
                     "\", \"wb\"); f.write(d[:1000]); f.flush(); time.sleep(0.05); f.write(d[1000:]); f.close()'")
                        .c_str(),
                    "r");
    ASSERT_NE(w, nullptr);
    os_file_ctx *f = os_file_open(p.c_str(), OS_FILE_RDONLY);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fl_of(f) & O_NONBLOCK, 0);
    std::string got;
    char buf[65536];
    int64_t n;
    while ((n = os_file_read(f, buf, sizeof(buf))) > 0) got.append(buf, (size_t)n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_EQ(pclose(w), 0);
}

// The writer is there first and writes far more than the pipe holds; the
// reader comes later.  Without waiting, the open would fail or the writes
// would stop when the pipe is full.
TEST(OsFileFifo, WriterBeforeReader) {
    temp_dir d;
    std::string p = d / "fifo";
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    const std::string data = ostest::pattern(1 << 20, 12);
    ASSERT_TRUE(ostest::write_file(d / "data", data));
    FILE *r = popen((ostest::python() + " -c 'import time, hashlib, sys; time.sleep(0.1); d = open(\"" + p +
                     "\", \"rb\").read(); sys.stdout.write(hashlib.md5(d).hexdigest())'")
                        .c_str(),
                    "r");
    ASSERT_NE(r, nullptr);
    os_file_ctx *f = os_file_open(p.c_str(), OS_FILE_WRONLY);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fl_of(f) & O_NONBLOCK, 0);
    size_t off = 0;
    while (off < data.size()) {
        int64_t n = os_file_write(f, data.data() + off, (uint32_t)std::min<size_t>(300000, data.size() - off));
        ASSERT_GT(n, 0) << off;
        off += (size_t)n;
    }
    EXPECT_EQ(os_file_close(f), 1);
    char md5[64] = {};
    size_t got = fread(md5, 1, sizeof(md5) - 1, r);
    EXPECT_EQ(pclose(r), 0);
    EXPECT_EQ(std::string(md5, got), ostest::run("md5sum '" + d / "data" + "' | cut -c1-32 | tr -d '\\n'"));
}

// A terminal opens without waiting and then reads blocking; regular files
// keep their non-blocking open.
TEST(OsFileFifo, CharacterDeviceReadsWait) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminal here";
    std::string slave = ptsname(master);
    os_file_ctx *f = os_file_open(slave.c_str(), OS_FILE_RDWR);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fl_of(f) & O_NONBLOCK, 0);
    std::thread later([&] {
        usleep(50 * 1000);
        (void)!write(master, "line\n", 5);
    });
    char buf[16] = {};
    EXPECT_EQ(os_file_read(f, buf, sizeof(buf)), 5);
    EXPECT_STREQ(buf, "line\n");
    later.join();
    EXPECT_EQ(os_file_close(f), 1);
    close(master);

    temp_dir d;
    ASSERT_TRUE(ostest::write_file(d / "reg", "x"));
    os_file_ctx *g = os_file_open((d / "reg").c_str(), OS_FILE_RDONLY);
    ASSERT_NE(g, nullptr);
    EXPECT_NE(fl_of(g) & O_NONBLOCK, 0);
    os_file_close(g);
}
