// The URL driver through the block layer against loopback stand-ins: the
// bytes a read asks for, reads at the end, the refusals of a read-only
// device, scp reads at an offset, and the masking of verbose lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bd_test_env.h"
#include "libblock/bd_curl/bd_curl.h"
#include "libblock/block/block.h"
#include "support/log_capture.h"
#include "support/net_peer.h"
#include "roreri/os/os_file2.h"

// libssh2 keeps two small blocks when a transfer is cut short (scp reads
// end once their range has arrived); they are the library's, not ours.
extern "C" const char *__lsan_default_suppressions() { return "leak:libssh2.so\n"; }

namespace {

const std::string k_support = ZV_SUPPORT_DIR;

int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

// Clears the error record before the open, so that text printed after a failed open belongs to
// that open and not to an earlier one.
bd_dev *open_dev(const std::string &path, uint32_t oflag, pl_err *err)
{
    memset(err, 0, sizeof(*err));
    return bd_open2s(path.c_str(), oflag, nullptr, err);
}

}  // namespace

TEST(BdCurl, ProbeTakesTheUrlSchemesInAnyCase)
{
    struct {
        const char *path;
        int bit;
    } cases[] = {
        {"http://h/x", 1},  {"HTTPS://h/x", 2}, {"ftp://h/x", 4},      {"Ftps://h/x", 8},
        {"scp://h/x", 16},  {"SFTP://h/x", 32}, {"zvp://h/x", -1},     {"/tmp/http://x", -1},
        {"file:///x", -1},  {"httpx://h", -1},
    };
    for (const auto &c : cases) EXPECT_EQ(curl_url_proto(c.path), c.bit) << c.path;
    // The layer's own choice of driver has to follow the same match, here with the scheme in upper
    // case.
    EXPECT_STREQ(bd_probe_name("HTTP://127.0.0.1:1/disk.img"), "curl");
}

// A secret value becomes a single "_" while the name in front stays readable. Header names keep
// their case, but the "pass" command comes back as "PASS". "Passive mode" must pass unchanged, so
// matching the four letters alone is not enough, and a user name on its own is not hidden.
TEST(BdCurl, VerboseLinesHideCredentials)
{
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"Authorization: Basic dTpw", "Authorization: _"},
        {"proxy-authorization: Basic eDp5", "proxy-authorization: _"},
        {"Cookie: session=abc", "Cookie: _"},
        {"PASS s3cret", "PASS _"},
        {"pass s3cret", "PASS _"},
        {"USER u", "USER u"},
        {"Range: bytes=0-9", "Range: bytes=0-9"},
        {"Passive mode", "Passive mode"},
    };
    for (const auto &c : cases) {
        char out[256];
        // The line goes in with an explicit length and comes out in a bounded buffer that is then
        // compared as a terminated string.
        curl_mask_line(c.in, strlen(c.in), out, sizeof(out));
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

// The header of an answer as the transfer library hands it over, line by
// line, and the verdict on it for a range request.
TEST(BdCurlAnswer, RangeVerdicts)
{
    // 2^62, which is the total 4611686018427387904 spelled out in the Content-Range row below; it
    // still fits a signed 64-bit total.
    const uint64_t k_huge = uint64_t{1} << 62;
    struct {
        std::vector<std::string> lines;
        // The range asked, with both ends inclusive, and the size known beforehand. The asked end
        // may lie past the size: for 900-1099 of 1000 the answer 900-999/1000 is taken because 999
        // is the last byte there is, while 900-949/1000 stops too early and is refused.
        uint64_t first, last, size;
        // Nonzero lets a plain 200 stand for the range, as when bytes 0-999 of 1000 are asked;
        // with 0 the same status is refused whatever its length.
        int whole_ok;
        const char *why;  // nullptr: taken
    } cases[] = {
        {{"HTTP/1.1 206 Partial Content\r\n", "Content-Range: bytes 100-199/1000\r\n", "Content-Length: 100\r\n",
          "\r\n"}, 100, 199, 1000, 0, nullptr},
        // names and the unit in any case, blanks around the value
        {{"HTTP/2 206\r\n", "content-range:  BYTES 100-199/1000 \r\n", "\r\n"}, 100, 199, 1000, 0, nullptr},
        // the last block clipped at the end with the true total
        {{"HTTP/1.1 206 x\r\n", "Content-Range: bytes 900-999/1000\r\n", "Content-Length: 100\r\n", "\r\n"},
         900, 1099, 1000, 0, nullptr},
        {{"HTTP/1.1 206 x\r\n", "Content-Range: bytes 100-199/*\r\n", "\r\n"}, 100, 199, 1000, 0, nullptr},
        {{"HTTP/1.1 206 x\r\n", "Content-Range: bytes 0-99/4611686018427387904\r\n", "\r\n"}, 0, 99, k_huge, 0,
         nullptr},
        // another range of the same length
        {{"HTTP/1.1 206 x\r\n", "Content-Range: bytes 88-187/1000\r\n", "Content-Length: 100\r\n", "\r\n"},
         100, 199, 1000, 0, "asked bytes 100-199 of 1000, answered bytes 88-187/1000"},
        {{"HTTP/1.1 206 x\r\n", "Content-Range: bytes 100-149/1000\r\n", "\r\n"}, 100, 199, 1000, 0,
         "answered bytes 100-149/1000"},
        {{"HTTP/1.1 206 x\r\n", "Content-Range: bytes 100-199/1001\r\n", "\r\n"}, 100, 199, 1000, 0,
         "answered bytes 100-199/1001"},
        // clipped, but not at the end the total names
        {{"HTTP/1.1 206 x\r\n", "Content-Range: bytes 900-949/1000\r\n", "\r\n"}, 900, 1099, 1000, 0,
         "answered bytes 900-949/1000"},
        {{"HTTP/1.1 206 x\r\n", "Content-Range: bytes 100-199/*\r\n", "\r\n"}, 100, 299, 1000, 0,
         "answered bytes 100-199/*"},
        {{"HTTP/1.1 206 x\r\n", "Content-Range: bytes 100-199/1000\r\n", "Content-Length: 1100\r\n", "\r\n"},
         100, 199, 1000, 0, "Content-Length 1100 for Content-Range bytes 100-199/1000"},
        {{"HTTP/1.1 206 x\r\n", "Content-Type: Multipart/byteranges; boundary=b\r\n", "Content-Length: 300\r\n",
          "\r\n"}, 100, 199, 1000, 0, "a multipart answer"},
        {{"HTTP/1.1 206 x\r\n", "Content-Range: bytes */1000\r\n", "\r\n"}, 100, 199, 1000, 0,
         "Content-Range bytes */1000 with a 206"},
        // a body in an encoding is not the resource's bytes; identity is none
        {{"HTTP/1.1 206 x\r\n", "Content-Range: bytes 100-199/1000\r\n", "Content-Encoding: gzip\r\n", "\r\n"},
         100, 199, 1000, 0, "Content-Encoding gzip"},
        {{"HTTP/1.1 206 x\r\n", "Content-Encoding: identity\r\n", "content-encoding: BR, x\x1b\r\n",
          "Content-Range: bytes 100-199/1000\r\n", "\r\n"}, 100, 199, 1000, 0, "Content-Encoding BR, x?"},
        {{"HTTP/1.1 206 x\r\n", "Content-Range: bytes 100-199/1000\r\n", "Content-Encoding: Identity\r\n",
          "\r\n"}, 100, 199, 1000, 0, nullptr},
        {{"HTTP/1.1 206 x\r\n", "Content-Length: 100\r\n", "\r\n"}, 100, 199, 1000, 0,
         "a 206 without a readable Content-Range"},
        {{"HTTP/1.1 206 x\r\n", "Content-Range: bytes 100-199/9223372036854775808\r\n", "\r\n"}, 100, 199, 1000, 0,
         "a 206 without a readable Content-Range"},
        {{"HTTP/1.1 206 x\r\n", "Content-Range: bytes 100-199/1000\r\n", "Content-Range: bytes 0-99/1000\r\n",
          "\r\n"}, 100, 199, 1000, 0, "given twice"},
        {{"HTTP/1.1 206 x\r\n", "Content-Range: bytes 100-199/1000\r\n", "Content-Length: 100\r\n",
          "Content-Length: 100\r\n", "\r\n"}, 100, 199, 1000, 0, nullptr},
        {{"HTTP/1.1 206 x\r\n", "Content-Range: bytes 100-199/1000\r\n", "Content-Length: 1e2\r\n", "\r\n"},
         100, 199, 1000, 0, "unreadable"},
        {{"HTTP/1.1 206 x\r\n", "Content-Range: bytes 100-199/1000\r\n"}, 100, 199, 1000, 0,
         "an incomplete header"},
        // a 200 only for the whole resource, and then of its size
        {{"HTTP/1.1 200 OK\r\n", "Content-Length: 1000\r\n", "\r\n"}, 0, 999, 1000, 1, nullptr},
        {{"HTTP/1.1 200 OK\r\n", "Content-Length: 1001\r\n", "\r\n"}, 0, 999, 1000, 1,
         "Content-Length 1001 for a size of 1000"},
        {{"HTTP/1.1 200 OK\r\n", "Content-Length: 1000\r\n", "\r\n"}, 0, 99, 1000, 0, "HTTP 200 for a range request"},
        // each answer of a redirect has its own fields; trailers do not count
        {{"HTTP/1.1 302 Found\r\n", "Location: /b\r\n", "Content-Range: bytes 0-9/10\r\n", "\r\n",
          "HTTP/1.1 206 x\r\n", "Content-Range: bytes 100-199/1000\r\n", "Transfer-Encoding: chunked\r\n", "\r\n",
          "Content-Range: bytes 0-9/10\r\n"}, 100, 199, 1000, 0, nullptr},
    };
    for (const auto &c : cases) {
        // Collects the header text for the failure messages only; the verdict is built from the
        // single lines.
        std::string all;
        curl_answer_head h;
        // The parsed state builds up line by line, so it must be reset before the first line or
        // fields of the previous case would count in this one.
        curl_head_reset(&h);
        for (const std::string &l : c.lines) {
            all += l;
            // Lines are passed with their CRLF, and the bare CRLF that ends a header is passed as
            // well. Without that last line the header counts as incomplete and the range is
            // refused, even if its fields are right.
            curl_head_line(&h, l.data(), l.size());
        }
        char why[256] = "";
        int r = curl_check_range(&h, c.first, c.last, c.size, c.whole_ok, why, sizeof(why));
        // A taken answer returns 0. A refused one must return -1 and also give the expected
        // reason, so a case cannot pass by being refused for something else. The reason is
        // searched as a part of the text, which lets a row quote only the telling piece.
        if (c.why == nullptr) {
            EXPECT_EQ(r, 0) << all << why;
        } else {
            EXPECT_EQ(r, -1) << all;
            EXPECT_NE(std::string(why).find(c.why), std::string::npos) << all << "\n" << why;
        }
    }
}

TEST(BdCurlAnswer, ContentRangeForms)
{
    struct {
        const char *value;
        int kind;
        uint64_t first, last;
        // -1 stands for a total given as "*", that is, one the server does not know.
        int64_t total;
    } cases[] = {
        {"bytes 0-9/10", 1, 0, 9, 10},
        {"bytes 5-5/*", 1, 5, 5, -1},
        {"bytes */10", 2, 0, 0, 10},
        {"bytes 9223372036854775806-9223372036854775806/9223372036854775807", 1, 9223372036854775806ull,
         9223372036854775806ull, INT64_MAX},
        {"bytes 0-10/10", -1, 0, 0, 0},  // the last byte past the total
        {"bytes 5-4/10", -1, 0, 0, 0},
        {"bytes 0-9/9223372036854775808", -1, 0, 0, 0},
        {"bytes=0-9/10", -1, 0, 0, 0},
        {"bytes 0-9/10x", -1, 0, 0, 0},
        {"bytes -9/10", -1, 0, 0, 0},
        {"items 0-9/10", -1, 0, 0, 0},
        {"bytes 0-9", -1, 0, 0, 0},
        {"", -1, 0, 0, 0},
    };
    for (const auto &c : cases) {
        // 77 matches no expected value, so an output the parser forgot to set shows up as a
        // mismatch.
        uint64_t a = 77, b = 77;
        int64_t t = 77;
        int kind = curl_parse_content_range(c.value, strlen(c.value), &a, &b, &t);
        EXPECT_EQ(kind, c.kind) << c.value;
        if (kind > 0) {
            EXPECT_EQ(a, c.first) << c.value;
            EXPECT_EQ(b, c.last) << c.value;
            EXPECT_EQ(t, c.total) << c.value;
        }
    }
}

// What the first answer tells about the size: a length of 0 or more, -1 when it is not known, -2
// when the answer is refused with a reason. In a 206 the size is the total of Content-Range and
// not Content-Length, which covers only the part sent: "0-99/1000" with a length of 100 gives
// 1000.
TEST(BdCurlAnswer, ProbeLength)
{
    struct {
        std::vector<std::string> lines;
        int64_t len;
        // nullptr where no reason is expected. That includes the -1 rows, since an unknown length
        // is not a refusal.
        const char *why;
    } cases[] = {
        {{"HTTP/1.1 200 OK\r\n", "Content-Length: 1000\r\n", "\r\n"}, 1000, nullptr},
        {{"HTTP/1.1 200 OK\r\n", "\r\n"}, -1, nullptr},
        {{"HTTP/1.1 206 x\r\n", "Content-Range: bytes 0-99/1000\r\n", "Content-Length: 100\r\n", "\r\n"}, 1000,
         nullptr},
        {{"HTTP/1.1 206 x\r\n", "Content-Range: bytes 0-99/*\r\n", "\r\n"}, -1, nullptr},
        {{"HTTP/1.1 206 x\r\n", "Content-Range: bytes 0-999/1000\r\n", "Content-Length: 2000\r\n", "\r\n"}, -2,
         "Content-Length 2000 for Content-Range bytes 0-999/1000"},
        {{"HTTP/1.1 206 x\r\n", "Content-Length: 2000\r\n", "\r\n"}, -2, "without a readable Content-Range"},
        {{"HTTP/1.1 200 OK\r\n", "Content-Type: multipart/mixed\r\n", "Content-Length: 5\r\n", "\r\n"}, -2,
         "a multipart answer"},
        {{"HTTP/1.1 200 OK\r\n", "Content-Encoding: gzip\r\n", "Content-Length: 5\r\n", "\r\n"}, -2,
         "Content-Encoding gzip"},
        {{"HTTP/1.1 200 OK\r\n", "Content-Length: 1000\r\n"}, -1, nullptr},  // cut short: asked again
    };
    for (const auto &c : cases) {
        curl_answer_head h;
        curl_head_reset(&h);
        for (const std::string &l : c.lines) curl_head_line(&h, l.data(), l.size());
        char why[256] = "";
        // The failure message prints the first two lines, so a row must have at least two; a
        // header without fields still has its empty line.
        EXPECT_EQ(curl_check_probe(&h, why, sizeof(why)), c.len) << c.lines[0] << c.lines[1];
        if (c.why) {
            EXPECT_NE(std::string(why).find(c.why), std::string::npos) << why;
        }
    }
}

class BdCurlHttp : public ::testing::Test {
protected:
    void SetUp() override
    {
        file_ = bd_test_path("curl_src.img");
        data_ = bd_test_bytes(size_, 21);
        test_files::write_file(file_, data_);
        log_ = bd_test_path("curl_access.log");
        peer_ = std::make_unique<net_peer>(
            std::vector<std::string>{k_support + "/http_range_standin.py", file_, "--log", log_});
        ASSERT_GT(peer_->port(), 0);
        url_ = "http://127.0.0.1:" + std::to_string(peer_->port()) + "/disk.img";
    }

    // Not a multiple of 4096, on purpose for the reads at the end: 17 blocks make 69632 bytes and
    // leave a last block of 368.
    const size_t size_ = 70000;
    std::string file_, log_, url_;
    std::vector<uint8_t> data_;
    std::unique_ptr<net_peer> peer_;
};

TEST_F(BdCurlHttp, ReadsAskForExactlyTheBytesBeforeTheEnd)
{
    pl_err err;
    bd_dev *dev = open_dev(url_, BD_O_RDONLY, &err);
    ASSERT_NE(dev, nullptr) << errp_str(&err);
    std::vector<uint8_t> buf(4096);
    // 4096 bytes are wanted at 69900 but only 100 are left, so the request must name 69900-69999
    // and the read must return 100. The driver clips the range itself instead of leaving that to
    // the server.
    ASSERT_EQ(bd_pread(dev, buf.data(), 4096, size_ - 100), 100);
    EXPECT_EQ(0, memcmp(buf.data(), data_.data() + size_ - 100, 100));
    std::string log = test_files::read_file(log_);
    EXPECT_NE(log.find("Range: bytes=69900-69999\n"), std::string::npos) << log;
    // Counted after the first read, so requests made by the open are part of the base and only the
    // read at the end can change the number.
    int requests = count_of(log, "GET ");
    EXPECT_EQ(bd_pread(dev, buf.data(), 4096, size_), 0);
    EXPECT_EQ(count_of(test_files::read_file(log_), "GET "), requests);  // no request at the end
    // a read in the middle lands at its own offset
    ASSERT_EQ(bd_pread(dev, buf.data(), 4096, 12345), 4096);
    EXPECT_EQ(0, memcmp(buf.data(), data_.data() + 12345, 4096));
    bd_close(dev);
}

// After two reads in a row the next block is asked ahead; a read of exactly
// that range takes it over, any other read drops it.  Every read gets its
// own bytes, every range the caller asked goes out once, and nothing is
// asked beyond the block after the last read.
TEST_F(BdCurlHttp, ReadAheadIsExactAndBounded)
{
    struct Read {
        uint64_t off;
        uint32_t len;
    };
    const std::vector<std::vector<Read>> cases = {
        {{0, 4096}, {4096, 4096}, {8192, 4096}, {12288, 4096}},         // in a row
        {{0, 4096}, {4096, 4096}, {30000, 4096}, {34096, 4096}, {38192, 4096}},  // a jump drops it
        {{0, 4096}, {4096, 4096}, {4096, 4096}, {8192, 8192}, {0, 4096}},  // again, longer, back
        {{61440, 4096}, {65536, 4096}, {69632, 4096}, {70000, 4096}},   // the short last block
        {{12345, 100}, {12445, 100}, {12545, 100}, {12645, 100}},       // unaligned and small
    };
    for (size_t ci = 0; ci < cases.size(); ci++) {
        SCOPED_TRACE("case " + std::to_string(ci));
        // Starts the case with an empty log, so the ranges listed below come from few requests.
        std::remove(log_.c_str());
        pl_err err;
        // each case names itself in the query: a read-ahead of the case before,
        // which the stand-in may log only now, is not counted here
        const std::string mark = "?case=" + std::to_string(ci);
        bd_dev *dev = open_dev(url_ + mark, BD_O_RDONLY, &err);
        ASSERT_NE(dev, nullptr) << errp_str(&err);
        std::vector<std::string> asked;
        for (const Read &r : cases[ci]) {
            // Filled with 0xEE so that bytes the read reports but never stored do not pass as old
            // data.
            std::vector<uint8_t> buf(r.len, 0xEE);
            // What a correct read returns: at 69632 it is min(4096, 70000 - 69632) = 368, and at
            // 70000 it is 0.
            uint64_t want = r.off < size_ ? std::min<uint64_t>(r.len, size_ - r.off) : 0;
            ASSERT_EQ(bd_pread(dev, buf.data(), r.len, r.off), (int32_t)want) << r.off;
            EXPECT_EQ(0, memcmp(buf.data(), data_.data() + r.off, want)) << r.off;
            // Written the way a Range header names it, first and last byte, so the read at 69632
            // is noted as "69632-69999". A read at the end is not noted, because it must not cause
            // a request.
            if (want) asked.push_back(std::to_string(r.off) + "-" + std::to_string(r.off + want - 1));
        }
        bd_close(dev);
        std::string log = test_files::read_file(log_);
        std::vector<std::string> sent;
        // Cuts the log into requests. Each begins with "GET " and runs up to the next line that
        // starts the same way; stepping over the newline puts req on that next "GET ".
        for (size_t req = log.find("GET "); req != std::string::npos;) {
            size_t end = log.find("\nGET ", req);
            std::string one = log.substr(req, end == std::string::npos ? std::string::npos : end - req);
            req = end == std::string::npos ? end : end + 1;
            size_t p = one.find("Range: bytes=");
            // Only requests of this case that carry a Range count. The blank after the mark ends
            // the query in the request line, so "?case=1" would not also match "?case=10".
            if (one.substr(0, one.find('\n')).find(mark + " ") == std::string::npos || p == std::string::npos)
                continue;
            // 13 is the length of "Range: bytes=", which leaves just the two numbers up to the end
            // of the line.
            sent.push_back(one.substr(p + 13, one.find('\n', p) - p - 13));
        }
        // Compares how often a range was asked with how often it was sent. In the third case
        // 4096-8191 is read twice and must go out twice, while a block that was read ahead and
        // then taken over appears once, which proves it was not fetched again.
        for (const std::string &a : asked)
            EXPECT_EQ(std::count(asked.begin(), asked.end(), a), std::count(sent.begin(), sent.end(), a)) << a << log;
        // anything else is the block after an asked read, and never asked twice
        for (const std::string &s : sent) {
            // Ranges the caller asked for were settled by the loop above; what remains can only be
            // a read-ahead that was dropped.
            if (std::count(asked.begin(), asked.end(), s)) continue;
            EXPECT_EQ(std::count(sent.begin(), sent.end(), s), 1) << s;
            // stoull stops at the dash, so "8192-12287" gives the first byte, 8192.
            uint64_t from = std::stoull(s);
            bool after = false;
            // A read-ahead must start exactly where one of the case's reads ended, and inside the
            // file. After the read at 69632 that place would be 73728, past 70000, so nothing may
            // be asked there.
            for (size_t i = 0; i < cases[ci].size(); i++)
                after |= from == cases[ci][i].off + cases[ci][i].len && from < size_;
            EXPECT_TRUE(after) << s << " was asked ahead of no read\n" << log;
        }
    }
}

// The read-ahead goes out while the caller is busy with the block it got.
TEST_F(BdCurlHttp, ReadAheadIsSentAfterTwoReadsInARow)
{
    pl_err err;
    bd_dev *dev = open_dev(url_, BD_O_RDONLY, &err);
    ASSERT_NE(dev, nullptr) << errp_str(&err);
    std::vector<uint8_t> buf(8192);
    ASSERT_EQ(bd_pread(dev, buf.data(), 8192, 0), 8192);
    ASSERT_EQ(bd_pread(dev, buf.data(), 8192, 8192), 8192);
    bool seen = false;
    // The request is sent on its own time, so the log is polled for up to 200 rounds of 10 ms,
    // about two seconds, instead of being read once. No read is made meanwhile: the request has to
    // go out without the caller's next call.
    for (int i = 0; i < 200 && !seen; i++) {  // the stand-in logs as it reads the request
        // The two reads end at 16384, and a block of the same 8192 bytes from there ends at 16384
        // + 8192 - 1 = 24575.
        seen = test_files::read_file(log_).find("Range: bytes=16384-24575\n") != std::string::npos;
        if (!seen) usleep(10000);
    }
    EXPECT_TRUE(seen) << test_files::read_file(log_);
    ASSERT_EQ(bd_pread(dev, buf.data(), 8192, 16384), 8192);
    EXPECT_EQ(0, memcmp(buf.data(), data_.data() + 16384, 8192));
    bd_close(dev);
}

// A read-ahead that outlived the transfer time-out while its reader was
// busy is asked again: the read still gets its own bytes.
TEST_F(BdCurlHttp, ReadAheadPastItsTimeOutIsAskedAgain)
{
    pl_err err;
    // The time-out is set to one second in the path, so the sleep of one and a half seconds below
    // is certain to outlast it.
    bd_dev *dev = open_dev(url_ + "?read_timeout=1", BD_O_RDONLY, &err);
    ASSERT_NE(dev, nullptr) << errp_str(&err);
    std::vector<uint8_t> buf(8192);
    ASSERT_EQ(bd_pread(dev, buf.data(), 8192, 0), 8192);
    ASSERT_EQ(bd_pread(dev, buf.data(), 8192, 8192), 8192);
    usleep(1500 * 1000);
    // The buffer still holds the block before; wiping it makes sure the comparison sees only what
    // the next read stores.
    std::fill(buf.begin(), buf.end(), 0xEE);
    ASSERT_EQ(bd_pread(dev, buf.data(), 8192, 16384), 8192) << errp_str(&dev->err);
    EXPECT_EQ(0, memcmp(buf.data(), data_.data() + 16384, 8192));
    bd_close(dev);
    // At most two: the read-ahead that timed out and one repeat for the read itself.
    EXPECT_LE(count_of(test_files::read_file(log_), "Range: bytes=16384-24575\n"), 2);
}

TEST_F(BdCurlHttp, ReadOnlyDevice)
{
    pl_err err;
    // Flags that ask for writing are refused when the device is opened, before any write is tried,
    // and the reason is left in the caller's record since there is no device to hold it.
    EXPECT_EQ(open_dev(url_, BD_O_RDWR | BD_O_CREATE, &err), nullptr);
    EXPECT_STREQ(errp_str(&err), "Only read-only operations are supported");
    bd_dev *dev = open_dev(url_, BD_O_RDONLY, &err);
    ASSERT_NE(dev, nullptr) << errp_str(&err);
    std::vector<uint8_t> buf(512);
    // On a device opened for reading, a write and a sync both fail with -37 and leave the code in
    // the device's own error record.
    EXPECT_EQ(bd_pwrite(dev, buf.data(), 512, 0), -1);
    EXPECT_EQ(dev->err.code, -37);
    EXPECT_EQ(bd_ioctl(dev, BLOCK_SYNC, nullptr, 0), -1);
    EXPECT_EQ(dev->err.code, -37);
    os_file_info info{};
    ASSERT_EQ(bd_ioctl(dev, BLOCK_GET_RAW_INFO, &info, sizeof(info)), 0);
    // The raw information has no hardware model to give for a URL; the model text names the driver
    // instead.
    EXPECT_EQ(info.type, 6u);
    EXPECT_STREQ(info.model, "bd_type=curl");
    bd_close(dev);
}

// Hostile servers that lie from the block at 16384 on (or about the size):
// each read either gets its own bytes or fails naming the URL and what
// differed; no byte of another range is ever delivered.
TEST(BdCurlHostile, LiesAreRefusedNeverTaken)
{
    const std::string file = bd_test_path("curl_hostile.img");
    const size_t size = 70000;
    const std::vector<uint8_t> data = bd_test_bytes(size, 5);
    test_files::write_file(file, data);
    const std::string huge = "asked bytes 69632-73727 of 4611686018427387904, answered bytes 69632-69999/4611686018427387904";
    struct {
        const char *mode;
        std::string why;  // empty: either outcome is sound
    } cases[] = {
        {"shift", "asked bytes 16384-20479 of 70000, answered bytes 15872-19967/70000"},
        {"short-range", "asked bytes 16384-20479 of 70000, answered bytes 16384-20379/70000"},
        {"multipart", "a multipart answer"},
        {"star-range", "Content-Range bytes */70000 with a 206"},
        {"long-body", "Content-Length 4196 for Content-Range bytes 16384-20479/70000"},
        {"long-chunked", "a body longer than its range"},
        {"growing-total", "asked bytes 16384-20479 of 70000, answered bytes 16384-20479/700"},
        {"probe-length", "Content-Length 71000 for Content-Range bytes 0-69999/70000"},
        {"huge-total", huge},
        {"huge-length", huge},
        {"garbage-after", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        net_peer peer({k_support + "/http_range_standin.py", file, "--lie", c.mode, "--lie-at", "16384"});
        ASSERT_GT(peer.port(), 0);
        pl_err err;
        bd_dev *dev = open_dev("http://127.0.0.1:" + std::to_string(peer.port()) + "/disk.img", BD_O_RDONLY, &err);
        std::string failure;
        uint64_t off = 0;
        // A lie about the size may already stop the open, and then the reason is in err. One that
        // shows up later is in the device's record; both end up in the same string for the check
        // below.
        if (dev == nullptr) {
            failure = errp_str(&err);
        } else {
            std::vector<uint8_t> buf(4096);
            while (off < size + 4096) {
                std::fill(buf.begin(), buf.end(), 0xEE);
                int32_t r = bd_pread(dev, buf.data(), 4096, off);
                if (r < 0) {
                    failure = errp_str(&dev->err);
                    break;
                }
                // Fatal and placed before the comparison, because a read reaching past the real
                // size would make memcmp run off the end of data.
                ASSERT_LE(off + (uint64_t)r, size);
                EXPECT_EQ(0, memcmp(buf.data(), data.data() + off, (size_t)r)) << off;
                if (r == 0) break;
                off += (uint64_t)r;
            }
            bd_close(dev);
        }
        if (c.why.empty()) {
            if (failure.empty()) {
                EXPECT_EQ(off, size);  // a failure is sound too: nothing wrong was taken
            }
        } else {
            // The reason must follow the prefix directly, but the text may go on after it: the
            // growing-total row gives only the first digits of the total.
            EXPECT_NE(failure.find("url [http://host:port/disk.img] answer refused: " + c.why), std::string::npos)
                << failure;
        }
    }
}

TEST(BdCurl, ScpReadsAtAnOffsetAndWarnsOncePerOpen)
{
    std::string root = bd_test_path("scp_root");
    ASSERT_EQ(bd_test_run("mkdir -p '" + root + "'"), 0);
    std::vector<uint8_t> data = bd_test_bytes(100000, 33);
    test_files::write_file(root + "/disk.img", data);
    std::string pub = bd_test_path("scp_host.pub");
    net_peer peer({k_support + "/ssh_standin.py", root, "u", "pw", "--pub", pub});
    ASSERT_GT(peer.port(), 0);
    std::string home = bd_test_path("scp_home");
    ASSERT_EQ(bd_test_run("mkdir -p '" + home + "/.ssh'"), 0);
    std::string key = test_files::read_file(pub);
    // An entry for a port other than 22 has the host in brackets followed by the port. The stream
    // is a temporary, so the file is written and closed before the device is opened.
    std::ofstream(home + "/.ssh/known_hosts") << "[127.0.0.1]:" << peer.port() << " " << key;
    const char *old_home = getenv("HOME");
    // Copied at once, because the pointer from getenv may not stay valid after setenv changes the
    // same variable.
    std::string saved = old_home ? old_home : "";
    // Set before the open so that the host key is looked up in the scratch home and the user's own
    // known_hosts plays no part.
    setenv("HOME", home.c_str(), 1);

    log_capture cap;
    pl_err err;
    bd_dev *dev = open_dev("scp://u:pw@127.0.0.1:" + std::to_string(peer.port()) + "/disk.img", BD_O_RDONLY, &err);
    ASSERT_NE(dev, nullptr) << errp_str(&err);
    std::vector<uint8_t> buf(5000);
    // The offsets go forward, back to the start and then near the end. scp sends a file from its
    // beginning, so an offset is not something the protocol offers, and going back from 70001 to 0
    // cannot continue an earlier transfer. The last read gets 100000 - 96000 = 4000 bytes.
    for (uint64_t off : {uint64_t{70001}, uint64_t{0}, uint64_t{96000}}) {
        int32_t want = (int32_t)std::min<uint64_t>(5000, data.size() - off);
        ASSERT_EQ(bd_pread(dev, buf.data(), 5000, off), want) << off;
        EXPECT_EQ(0, memcmp(buf.data(), data.data() + off, (size_t)want)) << off;
    }
    bd_close(dev);
    int warns = 0;
    for (const auto &l : cap.take())
        if (l.text.find("use sftp:// for large files") != std::string::npos) warns++;
    // Three reads through one open give one warning: it belongs to the open and is not repeated by
    // the reads.
    EXPECT_EQ(warns, 1);
    setenv("HOME", saved.c_str(), 1);
}
