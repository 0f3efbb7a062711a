// Opening by driver id and handle: byte-order marks, FIFOs, memory text,
// temporary files, descriptors, the replaceable file driver, the standard
// streams, and the checks that end the process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "vfile_test_util.h"
#include "../../../support/hard_stop.h"

using vftest::file_stream;
using vftest::py;
using vftest::temp_dir;

TEST(ZvOpen, ByteOrderMark) {
    temp_dir t;
    struct Case {
        std::string bytes;
        std::string first;
        // 65001 is the UTF-8 code page, set here only when all three mark bytes are present; an
        // incomplete mark stays in the data, so EF BB X is read back whole.
        uint32_t code_page;
    } cases[] = {
        {"\xEF\xBB\xBFhello\n", "hello\n", 65001},
        {"hello\n", "hello\n", 0},
        {"\xEF\xBB", "\xEF\xBB", 0},
        {"\xEF\xBBX\r\n", "\xEF\xBBX\n", 0},
        {"", "", 0},
    };
    for (const auto &c : cases) {
        std::string p = t / "bom";
        ostest::write_file(p, c.bytes);
        zvfile_ctx *f = file_stream(p, "r");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->code_page, c.code_page);
        EXPECT_EQ(vftest::drain(f), c.first);
        zvclose(f);
    }
}

// A FIFO cannot seek back: the bytes taken for the check are given back.
TEST(ZvOpen, FifoLosesNoByte) {
    vftest::start();
    temp_dir t;
    std::string p = t / "fifo";
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    struct Case {
        // Python source for a bytes literal, hence the doubled backslashes: the C++ string keeps
        // the escapes as text for Python to decode. It sits inside a single-quoted shell argument,
        // so it can't contain a single quote.
        std::string prefix;
        std::string want;
        uint32_t code_page;
    } cases[] = {
        {"b\"\\xef\\xbb\\xbf\"", "", 65001},
        {"b\"\"", "", 0},
        {"b\"\\r\\r\"", "\r\r", 0},
        {"b\"ab\"", "ab", 0},
    };
    for (int by_path = 0; by_path < 2; ++by_path) {
        for (const auto &c : cases) {
            // The writer has to run in the background, since opening a FIFO for writing blocks
            // until a reader opens it. Its output goes to /dev/null so that it does not share the
            // output of the shell.
            std::string writer = ostest::run(
                "(" + ostest::python() + " -c 'import sys; f = open(\"" + p + "\", \"wb\"); f.write(" + c.prefix +
                " + bytes(range(256)) * 1000); f.close()' >/dev/null 2>&1 &) ; echo started");
            ASSERT_EQ(writer, "started\n");
            // By path the open waits for the writer, as a blocking descriptor does.
            zvfile_ctx *f = nullptr;
            if (by_path) {
                f = zvopen(p.c_str(), "r");
            } else {
                int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                f = zvdopen(fd, "r");
            }
            ASSERT_NE(f, nullptr);
            // Path opens are UTF-8 from the start.
            EXPECT_EQ(f->code_page, by_path ? 65001u : c.code_page);
            // The stream is opened as text and made binary only now, so that carriage returns and
            // newlines in the 256000-byte body are compared unchanged.
            f->flags |= ZVFILE_F_BINARY;
            std::string got = vftest::drain(f, 65536);
            std::string body;
            for (int i = 0; i < 1000; ++i)
                for (int b = 0; b < 256; ++b) body += (char)b;
            EXPECT_EQ(got.size(), c.want.size() + body.size());
            EXPECT_TRUE(got == c.want + body) << c.prefix << " by_path=" << by_path;
            zvclose(f);
        }
    }
}

TEST(ZvOpen, MemoryText) {
    vftest::start();
    static const char text[] = "abc";
    zvfile_ctx *f = zvopen_str(text);
    ASSERT_NE(f, nullptr);
    // The terminating null is not counted.
    EXPECT_EQ(zvfile_size(f), 3);
    struct Case {
        int64_t off;
        int whence;
        std::string want;
    } cases[] = {{1, 0, "bc"}, {-1, 2, "c"}, {0, 0, "abc"}, {10, 0, ""}, {3, 0, ""}, {1, 2, ""}};
    // Seeking past the end succeeds and the read then yields nothing; whence 2 counts from the
    // end, so -1 gives "c". Each read asks for five bytes, more than the text holds, so the count
    // must stop at the end.
    for (const auto &c : cases) {
        EXPECT_EQ(zvseek(f, c.off, c.whence), 0);
        char b[5] = {};
        uint32_t n = zvread(b, 1, 5, f);
        EXPECT_EQ(std::string(b, n), c.want) << c.off << " " << c.whence;
    }
    EXPECT_EQ(zvwrite("x", 1, 1, f), 0u);
    EXPECT_EQ(zvclose(f), 0);
    EXPECT_STREQ(text, "abc");
}

TEST(ZvOpen, TemporaryFileRoundTrip) {
    vftest::start();
    zvfile_ctx *f = zvtmpfile();
    ASSERT_NE(f, nullptr);
    std::string data;
    for (int i = 0; i < 300000; ++i) data += (char)(i * 7);
    EXPECT_EQ(zvwrite(data.data(), 1, (uint32_t)data.size(), f), data.size());
    EXPECT_EQ(zvseek(f, 0, 0), 0);
    EXPECT_EQ(vftest::drain(f, 4096), data);
    // The size stays 0 for this stream even after 300000 bytes; seeking to 8 GiB is refused.
    EXPECT_EQ(zvfile_size(f), 0);
    EXPECT_EQ(zvseek(f, (int64_t)1 << 33, 0), -1);
    EXPECT_EQ(zvclose(f), 0);
}

TEST(ZvOpen, RawDescriptors) {
    vftest::start();
    // Descriptor 0 gets no size, and closing its stream leaves the descriptor open, unlike the
    // ordinary file descriptor below, which zvclose closes.
    zvfile_ctx *z = zvdopen(0, "w");
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(zvfile_size(z), -1);
    EXPECT_EQ(zvclose(z), 0);
    EXPECT_NE(fcntl(0, F_GETFD), -1);

    temp_dir t;
    std::string p = t / "fd";
    int fd = open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    zvfile_ctx *f = zvdopen(fd, "w+b");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(zvfileno(f), fd);
    // The newline is added by zvputs and is also its return value, so "hi" takes 3 bytes.
    EXPECT_EQ(zvputs("hi", f), '\n');
    EXPECT_EQ(zvfile_size(f), 0);  // still buffered
    EXPECT_EQ(zvflush(f), 0);
    EXPECT_EQ(zvfile_size(f), 3);
    EXPECT_EQ(zvclose(f), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(ostest::read_file(p), "hi\n");
}

namespace {
std::atomic<int> g_opens;
uintptr_t counted_open(uintptr_t, const char *, uint32_t) {
    ++g_opens;
    return 0;
}
}  // namespace

TEST(ZvOpen, FileDriverReplacedAndRestored) {
    vftest::start();
    zvfile_drv *fd = zvfile_get_file_drv();
    // A copy by value is needed: zvfile_set_file_drv changes the shared record in place, so fd
    // would show only the new callbacks.
    const zvfile_drv saved = *fd;
    zvfile_drv other = *vftest::counting::drv();
    other.open = counted_open;
    // Left null so that a copied size would show.
    other.size = nullptr;
    other.context = 77;
    EXPECT_EQ(zvfile_set_file_drv(&other), fd);
    EXPECT_EQ(fd->open, &counted_open);
    EXPECT_EQ(fd->read, other.read);
    EXPECT_EQ(fd->write, other.write);
    EXPECT_EQ(fd->context, 77u);
    EXPECT_EQ(fd->size, saved.size);  // size is not copied
    // Null puts the earlier callbacks back, which also keeps the replacement from reaching later
    // tests in this process.
    EXPECT_EQ(zvfile_set_file_drv(nullptr), fd);
    EXPECT_EQ(fd->open, saved.open);
    EXPECT_EQ(fd->read, saved.read);
    EXPECT_EQ(fd->close, saved.close);
    EXPECT_EQ(fd->context, 0u);
}

// Steps that close or re-point a standard stream run in an EXPECT_EXIT child, so the parent's
// streams survive. A child exits with 7 when its conditions held and 8 otherwise.
TEST(ZvOpen, StandardStreams) {
    vftest::start();
    ASSERT_NE(zv_stdin, nullptr);
    ASSERT_NE(zv_stdout, nullptr);
    ASSERT_NE(zv_stderr, nullptr);
    EXPECT_EQ(zv_stdout->own, 0u);
    EXPECT_EQ(zvfileno(zv_stdout), 1);
    EXPECT_EQ(zvfileno(zv_stderr), 2);
    EXPECT_EQ(zvfile_set_std(3, nullptr), -1);
    // Closing the standard output leaves descriptor 1 open; the global is gone.
    EXPECT_EXIT(
        {
            zv_printf("zz");
            int r = zvclose(zv_stdout);
            bool open1 = fcntl(1, F_GETFD) != -1;
            exit(r == 0 && open1 && zv_stdout == nullptr ? 7 : 8);
        },
        testing::ExitedWithCode(7), "");
    // zvfile_set_std re-points the stream at another file object.
    EXPECT_EXIT(
        {
            temp_dir t;
            std::string p = t / "out";
            os_file_ctx *o = os_file_open(p.c_str(), OS_FILE_WRONLY | OS_FILE_CREATE | OS_FILE_TRUNC);
            zvfile_set_std(1, o);
            zv_puts("redirected");
            zvflush(nullptr);
            exit(ostest::read_file(p) == "redirected\n" ? 7 : 8);
        },
        testing::ExitedWithCode(7), "");
}

TEST(ZvOpen, LockChecksStopTheProcess) {
    vftest::start();
    zvfile_ctx bad{};
    bad.magic = 0x12345678;
    // The expected text is the condition that failed; a wrong magic and a null stream are told
    // apart by it.
    EXPECT_HARD_STOP(zvtell(&bad), "f->magic==VFILE_MAGIC");
    EXPECT_HARD_STOP(zveof(nullptr), "f!=NULL");
}

TEST(ZvOpen, ThreadsWriteWhileAllAreFlushed) {
    vftest::start();
    std::atomic<bool> stop{false};
    std::thread flusher([&] {
        while (!stop) zvflush(nullptr);
    });
    std::vector<std::thread> workers;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on to change it while this thread runs.
        workers.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                zvfile_ctx *f = zvtmpfile();
                // A failed open is not retried, so it shows as a count below 160 at the end.
                if (!f) continue;
                // Sizes run from 1000 to 1069 bytes, written five times, and only the total length
                // read back is compared.
                std::string s(1000 + t * 10 + i, (char)('a' + t));
                for (int k = 0; k < 5; ++k) zvwrite(s.data(), 1, (uint32_t)s.size(), f);
                zvseek(f, 0, 0);
                std::string back = vftest::drain(f, 8192);
                if (back.size() == s.size() * 5) ++good;
                zvclose(f);
            }
        });
    }
    for (auto &w : workers) w.join();
    // Set only after the workers are joined, so that flushing can overlap all of their work.
    stop = true;
    flusher.join();
    EXPECT_EQ(good.load(), 160);
}
