// The minimal pcap writer's size cap.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "roreri/mpcap/mpcap.h"
#include "support/log_capture.h"
#include "support/test_files.h"

namespace {

class MpcapCap : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = test_files::temp_file("zvmpcap_", "");
        ASSERT_FALSE(path.empty());
        h = pcap_open_dead(147, 0x10000, 0);
        ASSERT_NE(h, nullptr);
        d = pcap_dump_open(h, path.c_str());
        ASSERT_NE(d, nullptr);
    }
    void TearDown() override
    {
        mpcap_dump_close(d);
        mpcap_close_dead(h);
        unlink(path.c_str());
    }
    // A packet of n bytes filled with its number; its offset in the file.
    long add(uint32_t n, uint8_t number)
    {
        fflush(d->file);
        const long at = ftell(d->file);
        std::vector<uint8_t> data(n, number);
        mpcap_pkthdr ph{number, 0, n, n};
        EXPECT_EQ(mpcap_write_packet(d, &ph, data.data()), 0);
        mpcap_dump_flush(d);
        return at;
    }
    std::string path;
    mpcap_header *h = nullptr;
    mpcap_dumper *d = nullptr;
};

TEST_F(MpcapCap, KeepsThePacketsFromHalfTheCap)
{
    std::vector<long> offsets;
    for (uint8_t i = 1; i <= 14; i++)
        offsets.push_back(add(284 + i, i));  // about 300 bytes each with the record header
    const std::string before = test_files::read_file(path);
    ASSERT_GE(before.size(), 4096u);
    ASSERT_EQ(pcap_dump_set_fsize(d, 4096), 0);
    add(10, 99);  // the stream stands at the end
    const std::string after = test_files::read_file(path);
    size_t first = 0;
    while (offsets[first] < 2048)
        first++;
    const std::string want = before.substr(0, 24) + before.substr(static_cast<size_t>(offsets[first]));
    ASSERT_GE(after.size(), want.size());
    EXPECT_EQ(after.substr(0, want.size()), want);
    EXPECT_EQ(after.size(), want.size() + 16 + 10);
    // Below the cap nothing changes.
    EXPECT_EQ(pcap_dump_set_fsize(d, 1 << 20), 0);
    EXPECT_EQ(test_files::read_file(path), after);
}

TEST_F(MpcapCap, CorruptFilesAreLeftUnchanged)
{
    struct {
        const char *what;
        uint32_t big;     // declared length of the last packet
        size_t keep;      // bytes of it kept in the file
        int64_t max;
        const char *text;
    } rows[] = {
        // The last packet's length leads past the end of the file.
        {"cut packet", 3000, 500, 800, "file error offset=3356 fsize=856\n"},
        // Only part of a record header is left: its length is never read.
        {"cut header", 0, 0, 30, "file error offset=24 fsize=30\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        mpcap_dump_close(d);
        d = pcap_dump_open(h, path.c_str());
        ASSERT_NE(d, nullptr);
        size_t cut = 30;
        if (r.big != 0) {
            add(300, 1);
            add(r.big, 2);
            cut = 24 + 316 + 16 + r.keep;
        }
        mpcap_dump_flush(d);
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(cut)), 0);
        const std::string before = test_files::read_file(path);
        log_capture cap;
        EXPECT_EQ(pcap_dump_set_fsize(d, r.max), -1);
        EXPECT_EQ(test_files::read_file(path), before);
        bool seen = false;
        for (const auto &l : cap.take())
            seen = seen || l.text == r.text;
        EXPECT_TRUE(seen);
    }
}

} // namespace
