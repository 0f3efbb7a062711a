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
#include <sstream>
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

std::string read_text(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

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
    EXPECT_STREQ(bd_probe_name("HTTP://127.0.0.1:1/disk.img"), "curl");
}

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
        curl_mask_line(c.in, strlen(c.in), out, sizeof(out));
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

class BdCurlHttp : public ::testing::Test {
protected:
    void SetUp() override
    {
        file_ = bd_test_path("curl_src.img");
        data_ = bd_test_bytes(size_, 21);
        bd_test_write_file(file_, data_);
        log_ = bd_test_path("curl_access.log");
        peer_ = std::make_unique<net_peer>(
            std::vector<std::string>{k_support + "/http_range_standin.py", file_, "--log", log_});
        ASSERT_GT(peer_->port(), 0);
        url_ = "http://127.0.0.1:" + std::to_string(peer_->port()) + "/disk.img";
    }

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
    ASSERT_EQ(bd_pread(dev, buf.data(), 4096, size_ - 100), 100);
    EXPECT_EQ(0, memcmp(buf.data(), data_.data() + size_ - 100, 100));
    std::string log = read_text(log_);
    EXPECT_NE(log.find("Range: bytes=69900-69999\n"), std::string::npos) << log;
    int requests = count_of(log, "GET ");
    EXPECT_EQ(bd_pread(dev, buf.data(), 4096, size_), 0);
    EXPECT_EQ(count_of(read_text(log_), "GET "), requests);  // no request at the end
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
        std::remove(log_.c_str());
        pl_err err;
        // each case names itself in the query: a read-ahead of the case before,
        // which the stand-in may log only now, is not counted here
        const std::string mark = "?case=" + std::to_string(ci);
        bd_dev *dev = open_dev(url_ + mark, BD_O_RDONLY, &err);
        ASSERT_NE(dev, nullptr) << errp_str(&err);
        std::vector<std::string> asked;
        for (const Read &r : cases[ci]) {
            std::vector<uint8_t> buf(r.len, 0xEE);
            uint64_t want = r.off < size_ ? std::min<uint64_t>(r.len, size_ - r.off) : 0;
            ASSERT_EQ(bd_pread(dev, buf.data(), r.len, r.off), (int32_t)want) << r.off;
            EXPECT_EQ(0, memcmp(buf.data(), data_.data() + r.off, want)) << r.off;
            if (want) asked.push_back(std::to_string(r.off) + "-" + std::to_string(r.off + want - 1));
        }
        bd_close(dev);
        std::string log = read_text(log_);
        std::vector<std::string> sent;
        for (size_t req = log.find("GET "); req != std::string::npos;) {
            size_t end = log.find("\nGET ", req);
            std::string one = log.substr(req, end == std::string::npos ? std::string::npos : end - req);
            req = end == std::string::npos ? end : end + 1;
            size_t p = one.find("Range: bytes=");
            if (one.substr(0, one.find('\n')).find(mark + " ") == std::string::npos || p == std::string::npos)
                continue;
            sent.push_back(one.substr(p + 13, one.find('\n', p) - p - 13));
        }
        for (const std::string &a : asked)
            EXPECT_EQ(std::count(asked.begin(), asked.end(), a), std::count(sent.begin(), sent.end(), a)) << a << log;
        // anything else is the block after an asked read, and never asked twice
        for (const std::string &s : sent) {
            if (std::count(asked.begin(), asked.end(), s)) continue;
            EXPECT_EQ(std::count(sent.begin(), sent.end(), s), 1) << s;
            uint64_t from = std::stoull(s);
            bool after = false;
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
    for (int i = 0; i < 200 && !seen; i++) {  // the stand-in logs as it reads the request
        seen = read_text(log_).find("Range: bytes=16384-24575\n") != std::string::npos;
        if (!seen) usleep(10000);
    }
    EXPECT_TRUE(seen) << read_text(log_);
    ASSERT_EQ(bd_pread(dev, buf.data(), 8192, 16384), 8192);
    EXPECT_EQ(0, memcmp(buf.data(), data_.data() + 16384, 8192));
    bd_close(dev);
}

// A read-ahead that outlived the transfer time-out while its reader was
// busy is asked again: the read still gets its own bytes.
TEST_F(BdCurlHttp, ReadAheadPastItsTimeOutIsAskedAgain)
{
    pl_err err;
    bd_dev *dev = open_dev(url_ + "?read_timeout=1", BD_O_RDONLY, &err);
    ASSERT_NE(dev, nullptr) << errp_str(&err);
    std::vector<uint8_t> buf(8192);
    ASSERT_EQ(bd_pread(dev, buf.data(), 8192, 0), 8192);
    ASSERT_EQ(bd_pread(dev, buf.data(), 8192, 8192), 8192);
    usleep(1500 * 1000);
    std::fill(buf.begin(), buf.end(), 0xEE);
    ASSERT_EQ(bd_pread(dev, buf.data(), 8192, 16384), 8192) << errp_str(&dev->err);
    EXPECT_EQ(0, memcmp(buf.data(), data_.data() + 16384, 8192));
    bd_close(dev);
    EXPECT_LE(count_of(read_text(log_), "Range: bytes=16384-24575\n"), 2);
}

TEST_F(BdCurlHttp, ReadOnlyDevice)
{
    pl_err err;
    EXPECT_EQ(open_dev(url_, BD_O_RDWR | BD_O_CREATE, &err), nullptr);
    EXPECT_STREQ(errp_str(&err), "Only read-only operations are supported");
    bd_dev *dev = open_dev(url_, BD_O_RDONLY, &err);
    ASSERT_NE(dev, nullptr) << errp_str(&err);
    std::vector<uint8_t> buf(512);
    EXPECT_EQ(bd_pwrite(dev, buf.data(), 512, 0), -1);
    EXPECT_EQ(dev->err.code, -37);
    EXPECT_EQ(bd_ioctl(dev, BLOCK_SYNC, nullptr, 0), -1);
    EXPECT_EQ(dev->err.code, -37);
    os_file_info info{};
    ASSERT_EQ(bd_ioctl(dev, BLOCK_GET_RAW_INFO, &info, sizeof(info)), 0);
    EXPECT_EQ(info.type, 6u);
    EXPECT_STREQ(info.model, "bd_type=curl");
    bd_close(dev);
}

TEST(BdCurl, ScpReadsAtAnOffsetAndWarnsOncePerOpen)
{
    std::string root = bd_test_path("scp_root");
    ASSERT_EQ(bd_test_run("mkdir -p '" + root + "'"), 0);
    std::vector<uint8_t> data = bd_test_bytes(100000, 33);
    bd_test_write_file(root + "/disk.img", data);
    std::string pub = bd_test_path("scp_host.pub");
    net_peer peer({k_support + "/ssh_standin.py", root, "u", "pw", "--pub", pub});
    ASSERT_GT(peer.port(), 0);
    std::string home = bd_test_path("scp_home");
    ASSERT_EQ(bd_test_run("mkdir -p '" + home + "/.ssh'"), 0);
    std::string key = read_text(pub);
    std::ofstream(home + "/.ssh/known_hosts") << "[127.0.0.1]:" << peer.port() << " " << key;
    const char *old_home = getenv("HOME");
    std::string saved = old_home ? old_home : "";
    setenv("HOME", home.c_str(), 1);

    log_capture cap;
    pl_err err;
    bd_dev *dev = open_dev("scp://u:pw@127.0.0.1:" + std::to_string(peer.port()) + "/disk.img", BD_O_RDONLY, &err);
    ASSERT_NE(dev, nullptr) << errp_str(&err);
    std::vector<uint8_t> buf(5000);
    for (uint64_t off : {uint64_t{70001}, uint64_t{0}, uint64_t{96000}}) {
        int32_t want = (int32_t)std::min<uint64_t>(5000, data.size() - off);
        ASSERT_EQ(bd_pread(dev, buf.data(), 5000, off), want) << off;
        EXPECT_EQ(0, memcmp(buf.data(), data.data() + off, (size_t)want)) << off;
    }
    bd_close(dev);
    int warns = 0;
    for (const auto &l : cap.take())
        if (l.text.find("use sftp:// for large files") != std::string::npos) warns++;
    EXPECT_EQ(warns, 1);
    setenv("HOME", saved.c_str(), 1);
}
