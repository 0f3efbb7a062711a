// The "zvsd" driver through the block layer, against the python stand-in
// of the remote file service and its request log.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libblock/block/block.h"
#include "roreri/comm/verr.h"
#include "support/log_capture.h"
#include "support/zvsd_standin.h"

namespace {

struct remote_dev {
    pl_err err{};
    bd_dev *dev = nullptr;
    remote_dev(const std::string &url, uint32_t oflag = BD_O_RDWR)
    {
        dev = bd_open2s(url.c_str(), oflag, nullptr, &err);
    }
    ~remote_dev()
    {
        if (dev)
            bd_close(dev);
    }
};

// Adding i / 512 makes neighbouring sectors differ: offset 0 holds 0, offset 512 holds 1 and
// offset 8192 holds 16. Data read from a wrong sector therefore does not match.
std::string filled(size_t n)
{
    std::string d(n, '\0');
    for (size_t i = 0; i < n; i++)
        d[i] = char((i * 7 + i / 512) & 0xff);
    return d;
}

TEST(bd_zvsd, probe_takes_only_its_schemes)
{
    struct row {
        const char *path;
        bool zvsd;
    };
    // The scheme must match exactly, in lower case and at the start of the path.
    const row rows[] = {{"zvp://host/data/disk.img", true},
                        {"zvps://host/x", true},
                        {"ZVP://host/x", false},
                        {"zvpx://host", false},
                        {"/tmp/zvp://x", false}};
    for (const row &r : rows) {
        const char *name = bd_probe_name(r.path);
        // A path without any driver gives a null name, which counts here as not zvsd and must not
        // reach strcmp.
        EXPECT_EQ(name != nullptr && strcmp(name, "zvsd") == 0, r.zvsd) << r.path << " " << (name ? name : "");
    }
}

TEST(bd_zvsd, open_read_and_size)
{
    zvsd_standin sd;
    std::string data = filled(3 * 4096);
    sd.write_file("d.img", data);
    {
        remote_dev rd(sd.url("/d.img"), BD_O_RDONLY);
        ASSERT_NE(rd.dev, nullptr) << rd.err.msg;
        EXPECT_EQ(bd_size(rd.dev), int64_t(data.size()));
        EXPECT_EQ(rd.dev->sector_size, 512);
        EXPECT_EQ(bd_drv_type(rd.dev), uint32_t(BD_TYPE_ZVSD));
        std::vector<int> open_codes = sd.codes();
        // The three requests must all appear during the open; their order is not checked.
        for (int c : {10, 19, 15})
            EXPECT_NE(std::find(open_codes.begin(), open_codes.end(), c), open_codes.end()) << c;
        EXPECT_EQ(sd.find({"\"code\": 10,", "\"mode\": 131073"}).size(), 1u);  // read-only + size tracking
        char buf[4096];
        ASSERT_EQ(bd_read(rd.dev, buf, 4096), 4096);
        EXPECT_EQ(std::string(buf, 4096), data.substr(0, 4096));
        // A sequential read goes out as code 12, while the read at a given offset below uses code
        // 29 and carries the offset.
        EXPECT_EQ(sd.codes().back(), 12);
        ASSERT_EQ(bd_pread(rd.dev, buf, 4096, 8192), 4096);
        EXPECT_EQ(std::string(buf, 4096), data.substr(8192));
        EXPECT_EQ(sd.find({"\"code\": 29,", "\"offset\": 8192"}).size(), 1u);
    }
    // Without the parameter the sector size above was 512; the URL overrides it.
    remote_dev q(sd.url("/d.img?sector_size=4096"), BD_O_RDONLY);
    ASSERT_NE(q.dev, nullptr) << q.err.msg;
    EXPECT_EQ(q.dev->sector_size, 4096);
}

TEST(bd_zvsd, pattern_write_on_a_window_lands_at_the_absolute_offset)
{
    zvsd_standin sd;
    sd.write_file("w.img", std::string(8 * 512, 'a'));
    {
        remote_dev rd(sd.url("/w.img?sector_off=2"));
        ASSERT_NE(rd.dev, nullptr) << rd.err.msg;
        ASSERT_EQ(bd_pwritex_init(rd.dev, 'z', 512), 0) << rd.err.msg;
        // The window starts at sector 2, byte 1024, so offset 512 inside it is byte 1536 of the
        // file. That is the fourth sector, hence three sectors of 'a' before the 'z' and four
        // after it.
        ASSERT_EQ(bd_pwritex(rd.dev, 'z', 512, 512), 512) << rd.err.msg;
    }
    std::string got = sd.read_file("w.img");
    EXPECT_EQ(got, std::string(3 * 512, 'a') + std::string(512, 'z') + std::string(4 * 512, 'a'));
    // The whole pattern write is one server command whose text is the absolute offset, a tab and
    // the length.
    EXPECT_EQ(sd.find({"\"cmd\": 10108", "\"text\": \"1536\\t512\""}).size(), 1u);
}

TEST(bd_zvsd, driver_commands)
{
    // The two servers differ in version so that both answers to BLOCK_HAS_CHAIN_IO are seen: 0 for
    // 1.8.1 and 1 for 1.8.2. The old one also refuses truncation, which tests the failing path.
    zvsd_standin old_sd({"--ver", "1.8.1", "--refuse-truncate"});
    zvsd_standin new_sd({"--ver", "1.8.2"});
    old_sd.write_file("f", filled(4096));
    new_sd.write_file("f", filled(4096));
    remote_dev a(old_sd.url("/f"));
    remote_dev b(new_sd.url("/f?pack=none"));
    ASSERT_NE(a.dev, nullptr) << a.err.msg;
    ASSERT_NE(b.dev, nullptr) << b.err.msg;
    // Starts at -1 so that an answer of 0 or 1 must come from the driver.
    int32_t v = -1;
    EXPECT_EQ(bd_ioctl(a.dev, BLOCK_GET_PACK_TYPE, &v, 4), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(bd_ioctl(b.dev, BLOCK_GET_PACK_TYPE, &v, 4), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(bd_ioctl(a.dev, BLOCK_HAS_CHAIN_IO, &v, 4), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(bd_ioctl(b.dev, BLOCK_HAS_CHAIN_IO, &v, 4), 0);
    EXPECT_EQ(v, 1);
    // The number of logged requests is taken before BLOCK_FINISH and must be the same after it:
    // the command succeeds without asking the server.
    size_t n = old_sd.codes().size();
    EXPECT_EQ(bd_ioctl(a.dev, BLOCK_FINISH, nullptr, 0), 0);
    EXPECT_EQ(old_sd.codes().size(), n);
    uint64_t len = 100;
    EXPECT_EQ(bd_ioctl(a.dev, BLOCK_TRUNCATE, &len, 8), -1);
    EXPECT_EQ(bd_ioctl(b.dev, BLOCK_TRUNCATE, &len, 8), 0);
    EXPECT_EQ(new_sd.read_file("f").size(), 100u);
    uint64_t kinds = 0;
    EXPECT_EQ(bd_ioctl(b.dev, BLOCK_GET_HASH_ALGO, &kinds, 8), 0);
    EXPECT_EQ(kinds, 0xFFFu);
    // These commands go straight to the driver's ioctl, so the block layer cannot answer them
    // first. Each must fail with -37 and log its number; the text is compared whole, including its
    // spelling.
    for (int32_t cmd : {7, 9, 10, 13, 14, 15, 29, 30, 40}) {
        log_capture cap;
        uint8_t arg[256] = {0};
        EXPECT_EQ(b.dev->drv->ioctl(b.dev, b.dev->handle, cmd, arg, sizeof(arg)), -1) << cmd;
        EXPECT_EQ(b.dev->err.code, -37) << cmd;
        bool logged = false;
        for (const auto &l : cap.take())
            if (l.text == "invliad cmd_code=" + std::to_string(cmd) + "\n")
                logged = true;
        EXPECT_TRUE(logged) << cmd;
    }
}

TEST(bd_zvsd, server_steps_end_at_the_stated_size)
{
    // the server answers for any range it is asked: a step past the size
    // the open stated is refused before it is sent
    zvsd_standin sd;
    // With the window starting at 1024, 1976 of the 3000 bytes remain.
    sd.write_file("f", filled(3000));
    remote_dev rd(sd.url("/f?sector_off=2"), BD_O_RDONLY);
    ASSERT_NE(rd.dev, nullptr) << rd.err.msg;
    bd_hash_init_arg h{};
    h.kinds = 1;
    h.block_size = 4096;
    // Hashing and counting each need their init call before the first step.
    ASSERT_EQ(bd_hash_init(rd.dev, &h), 0) << rd.err.msg;
    bd_count_init_arg c{};
    c.block_size = 4096;
    ASSERT_EQ(bd_count_init(rd.dev, &c), 0) << rd.err.msg;
    char text[8192];
    // the window holds 3000 - 1024 bytes
    EXPECT_EQ(bd_hash_cal(rd.dev, 0, 1976, text, sizeof(text)), 1976) << rd.err.msg;
    EXPECT_EQ(bd_count_cal(rd.dev, 0, 1976, text, 4096), 1976) << rd.err.msg;
    // Taken after the two good steps, so any request sent by the refused ones would raise the
    // count.
    size_t n = sd.codes().size();
    struct row {
        uint64_t offset;
        uint32_t len;
    };
    // The rows are one byte too many, one byte starting at the end, a start beyond the end, and an
    // offset near the 64-bit limit. In the last, adding 1024 and 100 wraps round to 93, so a plain
    // sum compared with 3000 would let it through.
    for (const row &r : {row{0, 1977}, row{1976, 1}, row{5000, 10}, row{UINT64_MAX - 1030, 100}}) {
        SCOPED_TRACE(r.offset);
        EXPECT_EQ(bd_hash_cal(rd.dev, r.offset, r.len, text, sizeof(text)), -1);
        EXPECT_EQ(rd.dev->err.code, -1);
        EXPECT_NE(std::string(rd.dev->err.msg).find("reaches past the 3000 bytes of the file"), std::string::npos)
            << rd.dev->err.msg;
        EXPECT_EQ(bd_count_cal(rd.dev, r.offset, r.len, text, 4096), -1);
    }
    EXPECT_EQ(sd.codes().size(), n);
    // An empty step exactly at the end is still accepted and returns 0.
    EXPECT_EQ(bd_hash_cal(rd.dev, 1976, 0, text, sizeof(text)), 0);
}

TEST(bd_zvsd, failing_open_hides_the_secrets)
{
    // The server expects another password than the one in the URL, so the login fails.
    zvsd_standin sd({"--login", "key", "--user", "u", "--password", "right"});
    log_capture cap;
    remote_dev rd(sd.url("/x?key=00112233", "u:pw9"));
    EXPECT_EQ(rd.dev, nullptr);
    std::string all = log_capture::join(cap.take());
    // An empty log would pass the searches below without proving anything.
    EXPECT_FALSE(all.empty());
    EXPECT_EQ(all.find("pw9"), std::string::npos) << all;
    EXPECT_EQ(all.find("00112233"), std::string::npos) << all;
    EXPECT_EQ(std::string(rd.err.msg).find("pw9"), std::string::npos);
}

}  // namespace
