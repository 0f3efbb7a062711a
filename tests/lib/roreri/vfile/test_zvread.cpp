// Reading: text and binary reads, lines against python3's own splitting,
// push-back, sticky end of file, growing lines.
#include <gtest/gtest.h>

#include <sstream>

#include "vfile_test_util.h"
#include "../../../support/alloc_hook.h"

using vftest::counting;
using vftest::file_stream;
using vftest::over;
using vftest::py;
using vftest::temp_dir;

// zvread turns "\r\n" into "\n" in text mode and keeps it in binary mode, so the same 6 bytes on
// disk read as 4 or as 6. zvgets drops the "\r" in both modes, which is why the line checks below
// share one set of strings.
TEST(ZvRead, TextAndBinaryOverCrLf) {
    temp_dir t;
    std::string p = t / "crlf";
    py("open(\"" + p + "\", \"wb\").write(b\"a\\r\\nb\\r\\n\")");
    struct Case {
        const char *mode;
        std::string read;
    } cases[] = {{"r", "a\nb\n"}, {"rb", "a\r\nb\r\n"}};
    for (const auto &c : cases) {
        zvfile_ctx *f = file_stream(p, c.mode);
        ASSERT_NE(f, nullptr);
        char b[32] = {};
        EXPECT_EQ(zvread(b, 1, sizeof(b), f), c.read.size()) << c.mode;
        EXPECT_EQ(std::string(b, c.read.size()), c.read) << c.mode;
        EXPECT_EQ(zveof(f), 1);
        // The 32-byte request above ran into the end of the file; seeking to 0 also clears that
        // state, so the lines can be read from the start.
        EXPECT_EQ(zvseek(f, 0, 0), 0);
        EXPECT_STREQ(zvgets(b, sizeof(b), f), "a\n") << c.mode;
        EXPECT_STREQ(zvgets(b, sizeof(b), f), "b\n") << c.mode;
        EXPECT_EQ(zvgets(b, sizeof(b), f), nullptr) << c.mode;
        zvclose(f);
    }
}

// Lines of many lengths (some longer than the stream buffer) split as
// python3 splits them with newline=''.
TEST(ZvRead, LinesAsPythonSplitsThem) {
    temp_dir t;
    std::string p = t / "lines";
    // The seed is fixed, so each run gets the same 309 lines: 8 chosen lengths, 300 random ones
    // and "tail" without a newline. A length of 262143 plus its "\n" makes exactly 262144 bytes,
    // and the next two lengths land just past that.
    std::string lens = py(
        "import random\n"
        "r = random.Random(7)\n"
        "lens = [0, 1, 2, 262143, 262144, 262145, 5, 300000] + [r.randrange(0, 3000) for _ in range(300)]\n"
        "data = b\"\".join(bytes(r.randrange(32, 127) for _ in range(n)) + b\"\\n\" for n in lens) + b\"tail\"\n"
        "open(\"" + p + "\", \"wb\").write(data)\n"
        "print(\" \".join(str(len(l)) for l in open(\"" + p + "\", newline=\"\").readlines()))");
    std::vector<size_t> want;
    std::istringstream in(lens);
    for (size_t v; in >> v;) want.push_back(v);
    ASSERT_GT(want.size(), 300u);
    std::string whole = ostest::read_file(p);
    for (const char *mode : {"r", "rb"}) {
        zvfile_ctx *f = file_stream(p, mode);
        ASSERT_NE(f, nullptr);
        // Must hold the longest line, 300000 bytes plus "\n" and the terminator; a smaller buffer
        // would split it and put i out of step with want.
        std::vector<char> buf(400000);
        size_t at = 0, i = 0;
        while (zvgets(buf.data(), (uint32_t)buf.size(), f)) {
            // strlen gives the true length because the data holds only bytes 32 to 126 and "\n",
            // never a NUL.
            size_t n = strlen(buf.data());
            ASSERT_LT(i, want.size());
            ASSERT_EQ(n, want[i]) << mode << " line " << i;
            ASSERT_EQ(std::string(buf.data(), n), whole.substr(at, n)) << mode << " line " << i;
            at += n;
            ++i;
        }
        EXPECT_EQ(i, want.size()) << mode;
        EXPECT_EQ(zveof(f), 1);
        EXPECT_EQ(zverror(f), 0);
        zvclose(f);
    }
}

TEST(ZvRead, GetsLimitsAndErrors) {
    counting d;
    d.data = "abc\ndef";
    zvfile_ctx *f = over(&d, "r");
    char b[8] = {'x', 'x', 0};
    EXPECT_EQ(zvgets(b, 0, f), nullptr);
    // Size 1 has room for the terminator alone: the "xx" becomes an empty string, the result is
    // not nullptr, and no byte is consumed, since the next call starts at 'a'.
    EXPECT_EQ(zvgets(b, 1, f), b);
    EXPECT_STREQ(b, "");
    EXPECT_STREQ(zvgets(b, 3, f), "ab");
    EXPECT_STREQ(zvgets(b, 8, f), "c\n");
    EXPECT_STREQ(zvgets(b, 8, f), "def");  // last line without "\n"
    EXPECT_EQ(zvgets(b, 8, f), nullptr);
    zvclose(f);

    // A read error in the middle of a line drops the partial line.
    counting e;
    e.data = "one\ntw" + std::string(300000, 'o');
    // The driver hands out the 6 bytes "one\ntw" and then returns -1, so the second line breaks
    // off after "tw".
    e.read_fail_at = 6;
    zvfile_ctx *g = over(&e, "r", counting::drv(), 4);
    EXPECT_STREQ(zvgets(b, 8, g), "one\n");
    EXPECT_EQ(zvgets(b, 8, g), nullptr);
    EXPECT_EQ(zverror(g), 1);
    EXPECT_EQ(zveof(g), 0);
    zvclose(g);
}

TEST(ZvRead, FailedTopUpKeepsTheCallersBytes) {
    counting d;
    d.data = std::string(100, 'z');
    d.read_fail_at = 50;  // the read into the caller's memory succeeds, the top-up fails
    zvfile_ctx *f = over(&d, "rb", counting::drv(), 64);
    char b[51] = {};
    // The driver cuts the request to the 50 bytes before the failing place, and the one byte still
    // wanted meets the -1. The count covers what arrived; only zverror tells why it is short.
    EXPECT_EQ(zvread(b, 1, 51, f), 50u);
    EXPECT_EQ(std::string(b, 50), std::string(50, 'z'));
    EXPECT_EQ(zverror(f), 1);
    zvclose(f);
}

TEST(ZvRead, PushBack) {
    counting d;
    d.data = "0123456789";
    zvfile_ctx *f = over(&d, "rb");
    EXPECT_EQ(zvgetc(f), '0');
    for (int i = 0; i < 9; ++i) EXPECT_EQ(zvungetc('a' + i, f), 'a' + i) << i;
    EXPECT_EQ(zvungetc('z', f), -1);
    EXPECT_EQ(zvungetc(-1, f), -1);
    std::string got;
    for (int i = 0; i < 10; ++i) got += (char)zvgetc(f);
    // The last byte pushed is the first read: 'i' back to 'a', then '1', which follows the '0'
    // taken at the start. The refused 'z' leaves no trace.
    EXPECT_EQ(got, "ihgfedcba1");
    zvclose(f);

    // On a neutral stream the byte lands at the end of an empty buffer.
    counting e;
    e.data = "xy";
    zvfile_ctx *g = over(&e, "rb");
    EXPECT_EQ(zvungetc('Q', g), 'Q');
    EXPECT_EQ(e.reads, 0);
    EXPECT_EQ(vftest::drain(g), "Qxy");
    zvclose(g);
}

TEST(ZvRead, EndOfFileStaysUntilCleared) {
    temp_dir t;
    std::string p = t / "grow";
    ostest::write_file(p, "ab");
    enum { SEEK, UNGET, CLEAR };
    for (int how : {SEEK, UNGET, CLEAR}) {
        // An earlier round appended "cd", so each round starts again from 2 bytes.
        ostest::write_file(p, "ab");
        zvfile_ctx *f = file_stream(p, "rb");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(vftest::drain(f), "ab");
        EXPECT_EQ(zvgetc(f), -1);
        py("open(\"" + p + "\", \"ab\").write(b\"cd\")");
        // The file now holds 4 bytes, yet zvgetc and zvread give nothing until one of the three
        // ways below clears the end of file.
        EXPECT_EQ(zvgetc(f), -1) << how;
        char b[4];
        EXPECT_EQ(zvread(b, 1, 2, f), 0u);
        std::string want = "cd";
        if (how == SEEK) {
            // Moving by 0 from the current place keeps offset 2 but clears the end of file.
            EXPECT_EQ(zvseek(f, 0, 1), 0);
        }
        if (how == UNGET) {
            EXPECT_EQ(zvungetc('b', f), 'b');
            want = "bcd";
        }
        if (how == CLEAR) zvclearerr(f);
        EXPECT_EQ(vftest::drain(f), want) << how;
        zvclose(f);
    }
}

TEST(ZvRead, GetlineGrows) {
    counting d;
    // Lengths include the "\n". 63 plus the terminator just fills a capacity of 64, and 64 is the
    // first length that does not fit in it.
    std::vector<size_t> lens = {1, 62, 63, 64, 65, 200, 5000, 100000};
    for (size_t n : lens) d.data += std::string(n - 1, 'k') + "\n";
    d.data += "end";
    zvfile_ctx *f = over(&d, "r");
    char *line = nullptr;
    size_t cap = 0;
    for (size_t n : lens) {
        ASSERT_EQ(zvgetline(&line, &cap, f), (int64_t)n);
        EXPECT_EQ(strlen(line), n);
        EXPECT_EQ(line[n - 1], '\n');
        EXPECT_GT(cap, n);
    }
    EXPECT_EQ(zvgetline(&line, &cap, f), 3);
    EXPECT_STREQ(line, "end");
    // At the end of the data the buffer and its capacity stay as they were and still belong to the
    // caller, who frees them once after the last call.
    char *keep = line;
    size_t keep_cap = cap;
    EXPECT_EQ(zvgetline(&line, &cap, f), -1);
    EXPECT_EQ(line, keep);
    EXPECT_EQ(cap, keep_cap);
    os_free(line);
    zvclose(f);
}

TEST(ZvRead, GetlineCapacitySteps) {
    counting d;
    d.data = std::string(300, 'g') + "\n";
    zvfile_ctx *f = over(&d, "r");
    char *line = nullptr;
    size_t cap = 0;
    EXPECT_EQ(zvgetline(&line, &cap, f), 301);
    // Each step adds a quarter of the old capacity and 64: 0 gives 64, then 64+16+64=144,
    // 144+36+64=244, 244+61+64=369. The line needs 302 bytes with its terminator, so 244 is too
    // small and 369 is enough.
    EXPECT_EQ(cap, 64u + 16 + 64 + 36 + 64 + 61 + 64);  // 64, 144, 244, 369
    os_free(line);
    zvclose(f);
}

TEST(ZvRead, GetlineWhenGrowingFails) {
    counting d;
    d.data = std::string(100, 'h') + "\n";
    zvfile_ctx *f = over(&d, "r");
    char *line = static_cast<char *>(os_malloc(10));
    size_t cap = 10;
    {
        // Every allocation fails inside this block only. The 10-byte buffer then takes 9
        // characters and the terminator, and the call returns that part instead of -1; the next
        // call, with the allocator restored, gets the other 92 of 101.
        alloc_hook hook(0);
        EXPECT_EQ(zvgetline(&line, &cap, f), 9);
    }
    EXPECT_EQ(cap, 10u);
    EXPECT_EQ(std::string(line), std::string(9, 'h'));
    // The byte that did not fit is read next.
    EXPECT_EQ(zvgetline(&line, &cap, f), 92);
    os_free(line);
    zvclose(f);
}

TEST(ZvRead, NoReadStream) {
    counting d;
    d.data = "abc";
    zvfile_ctx *f = over(&d, "w");
    char b[4];
    EXPECT_EQ(zvread(b, 1, 3, f), 0u);
    EXPECT_EQ(zvgetc(f), -1);
    EXPECT_EQ(zvgets(b, 4, f), nullptr);
    EXPECT_EQ(zverror(f), 1);
    // The mode is refused before the driver is asked for anything.
    EXPECT_EQ(d.reads, 0);
    zvclose(f);
}

TEST(ZvRead, Utf8OnlyLines) {
    // Needed here because zvopen_str is called directly; over() and file_stream() do this
    // themselves.
    vftest::start();
    zvfile_ctx *f = zvopen_str("line\n");
    ASSERT_NE(f, nullptr);
    char b[16];
    EXPECT_EQ(zvgets_to_utf8(b, sizeof(b), f), nullptr);  // code page 0 converts nothing
    zvclose(f);
    counting d;
    d.data = "\xEF\xBB\xBFline\n";
    zvfile_ctx *g = over(&d, "r");
    zvfile_skip_bom(g);
    // Skipping the UTF-8 byte order mark also records its code page, and that is what lets
    // zvgets_to_utf8 return the line it refused above.
    EXPECT_EQ(g->code_page, 65001u);
    EXPECT_STREQ(zvgets_to_utf8(b, sizeof(b), g), "line\n");
    zvclose(g);
}
