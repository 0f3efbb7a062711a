// Structured records in pcap files, checked with tcpdump and a python3
// struct reader; the log file target's pcap form.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libbsv/bsv_log.h"
#include "libbsvf/pcap.h"
#include "liblog/log2.h"
#include "support/log_capture.h"
#include "support/test_files.h"

namespace {

// Writes log records to pcap files and has other readers confirm the bytes: tcpdump for times and
// payloads, a python3 reader for the raw packet headers. The shell helper returns a command's
// output and adds an exit mark when the command fails, so one string carries both. Each test works
// in a fresh directory of the fixture and closes the writer before it reads the file back. The
// last test reaches the same format through the log's file target.
std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    // This is the raw wait status, not the exit code: a command that exits with 1 shows as [exit
    // 256].
    const int st = pclose(p);
    return out + (st == 0 ? "" : "\n[exit " + std::to_string(st) + "]");
}

std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    // Two hex digits and the NUL.
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

// Gives each test its own directory and removes it with its contents afterwards.
class BsvfPcap : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = test_files::temp_dir::make("zvpcap_");
        // A fatal failure here keeps the test body from running, so no test writes with an empty
        // directory prefix.
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override
    {
        ASSERT_TRUE(test_files::temp_dir::remove_tree(dir));
    }
    std::string dir;
};

// Types 1 and 15 map to 147 and 161, which is 146 plus the type; 0 and 16 lie just outside the
// range.
TEST_F(BsvfPcap, LinkTypes)
{
    log_capture cap;
    EXPECT_EQ(bsvf_type_2_dlt(0), -1);
    EXPECT_EQ(bsvf_type_2_dlt(15), 161);
    EXPECT_EQ(bsvf_type_2_dlt(16), -1);
    EXPECT_EQ(bsvf_type_2_dlt(1), 147);
    EXPECT_EQ(bsvf_pcap_create((dir + "/x.pcap").c_str(), 4), nullptr);  // no layout for type 4
}

TEST_F(BsvfPcap, RecordsAsPacketsCheckedByTcpdump)
{
    const std::string path = dir + "/a.pcap";
    bsvf_pcap *h = bsvf_pcap_create(path.c_str(), 1);
    ASSERT_NE(h, nullptr);
    std::vector<std::vector<uint8_t>> recs;
    const char *msgs[] = {"first", "a second message", "3"};
    for (const char *m : msgs) {
        std::vector<uint8_t> r(BSV_LOG_BLOCK);
        const int n = bsv_log_pack(r.data(), 4, "tg", "f.cpp", 12, "fn", m);
        // The fixed fields take 21 bytes, so a record that holds any string is longer than that.
        ASSERT_GT(n, 21);
        r.resize(static_cast<size_t>(n));
        ASSERT_EQ(bsvf_pcap_write(h, r.data(), n), 0);
        recs.push_back(r);
    }
    // Closed before the file is read, so that all records have reached it.
    bsvf_pcap_close(h);
    const std::string data = test_files::read_file(path);
    // The little-endian file header: magic a1b2c3d4, version 2.4, zone and accuracy 0, snap length
    // 0x00010000 = 65536 and link type 0x93 = 147.
    const uint8_t head[] = {0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0x93, 0, 0, 0};
    ASSERT_GE(data.size(), 24u);
    EXPECT_EQ(data.substr(0, 24), std::string(reinterpret_cast<const char *>(head), 24));

    // With -tt the times are plain seconds that can be compared as text. Standard error is joined
    // in because the link type line may go there.
    const std::string out = run("tcpdump -r '" + path + "' -tt -n 2>&1");
    EXPECT_NE(out.find("link-type 147"), std::string::npos) << out;
    EXPECT_EQ(out.find("[exit"), std::string::npos) << out;
    // One time line per record with its time, then the hex dump of the packet.
    std::vector<std::string> times;
    std::vector<std::string> dumps;
    std::stringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("reading from", 0) == 0)
            continue;
        if (!line.empty() && line[0] == '\t') {
            // "\t0x0000:  hhhh hhhh ...", maybe followed by two blanks and text.
            std::string part = line.substr(line.find(':') + 3);
            // Two blanks separate the hex groups from the text column, which must not get into the
            // digits.
            part = part.substr(0, part.find("  "));
            std::string h;
            for (char c : part)
                if (c != ' ')
                    h += c;
            // A packet's dump may span several lines; they all join the entry that its time line
            // opened.
            dumps.back() += h;
        } else if (!line.empty()) {
            times.push_back(line);
            // One dump per time line keeps both lists at the same index.
            dumps.emplace_back();
        }
    }
    ASSERT_EQ(times.size(), recs.size()) << out;
    for (size_t i = 0; i < recs.size(); i++) {
        uint64_t sec = 0;
        uint32_t usec = 0;
        memcpy(&sec, recs[i].data(), 8);
        memcpy(&usec, recs[i].data() + 8, 4);
        char stamp[64];
        // Microseconds are padded to six digits: 1700000000 and 64 give 1700000000.000064.
        snprintf(stamp, sizeof(stamp), "%llu.%06u", static_cast<unsigned long long>(sec), usec);
        EXPECT_EQ(times[i].rfind(stamp, 0), 0u) << times[i] << " / " << stamp;
        // The first 12 bytes, 8 of seconds and 4 of microseconds, move into the packet header; the
        // payload is the rest of the record.
        EXPECT_EQ(dumps[i], hex(recs[i].data() + 12, recs[i].size() - 12)) << i;
    }
}

TEST_F(BsvfPcap, FortyByteRecordAndAppending)
{
    const std::string path = dir + "/b.pcap";
    // The first 12 bytes become the time, which leaves a payload of 28.
    std::vector<uint8_t> rec(40, 'x');
    for (int i = 0; i < 12; i++)
        rec[i] = static_cast<uint8_t>(i + 1);
    // Appending to an empty file writes the header first.
    { std::ofstream(path).flush(); }
    bsvf_pcap *h = bsvf_pcap_append(path.c_str(), 1);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(bsvf_pcap_write(h, rec.data(), 40), 0);
    // An empty record still gets a packet header, with no payload behind it.
    ASSERT_EQ(bsvf_pcap_write(h, rec.data(), 0), 0);
    bsvf_pcap_close(h);
    // Appending to a non-empty file adds no second header.
    h = bsvf_pcap_append(path.c_str(), 1);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(bsvf_pcap_write(h, rec.data(), 40), 0);
    bsvf_pcap_close(h);
    // 24 for one file header, 44 for each full packet and 16 for the empty one: 128 bytes. A
    // second file header would make it 152.
    EXPECT_EQ(test_files::read_file(path).size(), 24u + (16 + 28) + 16 + (16 + 28));
    const std::string py = "python3 -c \"import sys; sys.path.insert(0, '" ZV_SUPPORT_DIR
                           "'); import log_peer; h, p = log_peer.read_pcap(open('" +
                           path + "', 'rb').read()); print(h[0] == 0xa1b2c3d4, h[6], [x[:4] for x in p])\"";
    // Bytes 1 to 4 read as 0x04030201 = 67305985, and bytes 9 to 12 as 0x0c0b0a09 = 202050057.
    // Bytes 5 to 8 do not show, as the packet header holds only the low 32 bits of the seconds.
    // The empty record is all zeros.
    EXPECT_EQ(run(py), "True 147 [(67305985, 202050057, 28, 28), (0, 0, 0, 0), (67305985, 202050057, 28, 28)]\n");
}

TEST_F(BsvfPcap, LogFileTargetWritesPcap)
{
    log2_ctx *c = log2_new();
    log2_ioctl(c, LOG2_SHELL_ENABLE, LOG2_ARG(0), 0);
    const std::string path = dir + "/log.pcap";
    log2_set_file(c, path.c_str());
    // With a .pcap name the target is expected to report no plain file descriptor.
    EXPECT_EQ(log2_get_file(c), -1);
    log2_printf(c, LOG2_WARN, "tg", "f.cpp", 3, "fn", "to the capture\n");
    log2_printf(c, LOG2_INFO, "tg", "f.cpp", 4, "fn", "again\n");
    // The context is closed first, so that the file is complete when it is read.
    log2_exit(c);
    const std::string data = test_files::read_file(path);
    // The link type sits at offset 20. The explicit length of 4 keeps the NUL bytes in the
    // expected string.
    EXPECT_EQ(data.compare(20, 4, std::string("\x93\0\0\0", 4)), 0);
    EXPECT_NE(data.find("to the capture"), std::string::npos);
    const std::string out = run("tcpdump -r '" + path + "' -tt -n 2>&1");
    size_t lines = 0;
    std::stringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines += !line.empty() && line[0] != '\t' && line.rfind("reading from", 0) != 0;
    EXPECT_EQ(lines, 2u) << out;  // one time line per record
    EXPECT_EQ(test_files::read_file(path).find("WARN"), std::string::npos);  // no text lines
}

} // namespace
