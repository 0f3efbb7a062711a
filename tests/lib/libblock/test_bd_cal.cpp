// Pack-mode decision, hashing and counting of device ranges (local and
// remote dispatch), the growth test and the pattern writer commands.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bd_test_env.h"
#include "libblock/block/block.h"
#include "roreri/string/str_hex.h"
#include "roreri/tframe/file_hash.h"
#include "support/fake_bdrv.h"
#include "support/fake_pack_bdrv.h"

namespace {

// Two lower-case digits for each byte without separators, the form of Python's hexdigest(), so
// that digests can be compared as text.
std::string hex(const void *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", static_cast<const uint8_t *>(p)[i]);
        s += b;
    }
    return s;
}

// Starts with '&' because it is appended to a path that already ends in "?x=1".
const char *kKey = "&alg=aes&key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Each test starts from a cleared driver log and an image of 1348576 bytes: 1 MiB plus 300000. A
// window opened with sector_off=2048 begins at 2048 * 512 = 1048576 and so holds the last 300000
// bytes, the figure behind the counts expected below.
class BdCal : public testing::Test {
protected:
    void SetUp() override
    {
        fake_pack_register();
        fake_bdrv_stats_reset();
        fake_pack_log().cmds.clear();
        fake_pack_log().set_info = {};
        fake_pack_log().cal = {};
        fake_pack_log().answer_len = 0;
        img_ = bd_test_path("cal");
        data_ = bd_test_bytes(1048576 + 300000, 7);
        test_files::write_file(img_, data_);
    }
    // The fixed "?x=1" lets query be empty or a run of "&name=value" parts. A failed open is
    // recorded as a test failure and still returns null, so callers check the pointer before using
    // it; they also close the device.
    bd_dev *open(const std::string &scheme, const std::string &query, uint32_t oflag = BD_O_RDWR)
    {
        pl_err err = {};
        bd_dev *dev = bd_open2s((scheme + img_ + "?x=1" + query).c_str(), oflag, nullptr, &err);
        EXPECT_NE(dev, nullptr) << scheme << query << ": " << err.msg;
        return dev;
    }
    std::string img_;
    std::vector<uint8_t> data_;
};

struct pack_case {
    const char *name;
    const char *in;   // scheme and query
    const char *out;
    // Expected in pm.on and equally in the input's readz_on and the output's writez_on.
    uint32_t on;
    uint32_t block_len;       // record's block length afterwards (it starts at 4096)
    // The value -2 stands for a row whose command log is not checked at all.
    int set_codec;            // codec SET_PACK_INFO carried, -1 for none
    uint32_t set_block_len;
    // With a result other than 0 the row's on and block_len are not compared.
    int result;
};

}  // namespace

TEST_F(BdCal, PackDecisionTable)
{
    // The command is expected just where the output is settable, and it carries the input's codec
    // and block length: codec 1 with 65536 in the first row. A plain input has no codec, so the
    // second row keeps the output's 3 and the length of 4096, and packing stays off. With a
    // finished output nothing is sent; block_len becomes the output's own length, 32768, even when
    // packing is off.
    const pack_case cases[] = {
        {"zvz1 to new zvz", "fakezvz://|&codec=1&blen=65536", "fakezvz://|&settable=1&codec=3", 1, 65536, 1, 65536, 0},
        {"plain to new zvz", "fake://|", "fakezvz://|&settable=1&codec=3", 0, 4096, 3, 4096, 0},
        {"remote1 to new zvz", "fakeremote://|&codec=2", "fakezvz://|&settable=1&codec=3", 1, 4096, 2, 4096, 0},
        {"zvz0 to new zvz", "fakezvz://|&codec=0&blen=8192", "fakezvz://|&settable=1&codec=3", 1, 8192, 0, 8192, 0},
        {"zvz1 to plain", "fakezvz://|&codec=1&blen=65536", "fake://|", 0, 65536, -1, 0, 0},
        {"plain to plain", "fake://|", "fake://|", 0, 4096, -1, 0, 0},
        {"remote1 to remote1", "fakeremote://|&codec=1", "fakeremote://|&codec=1", 1, 4096, -1, 0, 0},
        {"remote1 to remote2", "fakeremote://|&codec=1", "fakeremote://|&codec=2", 0, 4096, -1, 0, 0},
        {"zvz1 to finished zvz1", "fakezvz://|&codec=1&blen=32768", "fakezvz://|&codec=1&blen=32768", 1, 32768, -1, 0, 0},
        {"zvz0 to finished zvz0", "fakezvz://|&codec=0&blen=32768", "fakezvz://|&codec=0&blen=32768", 1, 32768, -1, 0, 0},
        // a finished container takes only records of its own length
        {"zvz1 to finished zvz1 of other records", "fakezvz://|&codec=1&blen=65536", "fakezvz://|&codec=1&blen=32768",
         0, 32768, -1, 0, 0},
        {"remote1 to finished zvz1", "fakeremote://|&codec=1", "fakezvz://|&codec=1&blen=32768", 1, 32768, -1, 0, 0},
        {"plain to finished zvz0", "fake://|", "fakezvz://|&codec=0&blen=32768", 0, 32768, -1, 0, 0},
        {"cipher on the output", "fakezvz://|&codec=1&blen=65536", "fakezvz://|&settable=1&codec=3|k", 0, 65536, 1, 65536, 0},
        {"cipher on the input", "fakeremote://|&codec=1|k", "fakeremote://|&codec=1", 0, 4096, -1, 0, 0},
        {"refused set", "fakezvz://|&codec=1&blen=65536", "fakezvz://|&settable=1&refuse_set=1", 0, 65536, -2, 0, -1},
        {"failed query", "fake://|", "fakeremote://|&fail_pack=1", 0, 4096, -1, 0, -1},
    };
    auto split = [](const char *desc, std::string *scheme, std::string *query) {
        std::string s = desc;
        size_t bar = s.find('|');
        *scheme = s.substr(0, bar);
        std::string rest = s.substr(bar + 1);
        *query = rest.substr(0, rest.find("|k"));
        return rest.find("|k") != std::string::npos;
    };
    // the decision only asks whether an end has a cipher
    auto *some_cipher = reinterpret_cast<cipher_bs_ctx *>(&fake_pack_log());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp() runs once for the whole table, so commands of the previous row would otherwise
        // be counted in this one.
        fake_pack_log().cmds.clear();
        fake_pack_log().set_info = {};
        std::string s1, q1, s2, q2;
        bool in_cipher = split(c.in, &s1, &q1);
        bool out_cipher = split(c.out, &s2, &q2);
        bd_dev *in = open(s1, q1, BD_O_RDONLY);
        bd_dev *out = open(s2, q2);
        // One end may have opened although the other failed; it is closed here and the table goes
        // on with the next row.
        if (!in || !out) {
            if (in) bd_close(in);
            if (out) bd_close(out);
            continue;
        }
        if (in_cipher) in->cipher = some_cipher;
        if (out_cipher) out->cipher = some_cipher;
        // The 7s, and the 9 in pm, are values that no row expects, so a match afterwards shows
        // that the call really stored its decision.
        in->readz_on = 7;
        out->writez_on = 7;
        bd_pack_mode pm = {9, 4096, 4096};
        EXPECT_EQ(bd_set_best_pack_mode(in, out, &pm), c.result);
        if (c.result == 0) {
            EXPECT_EQ(pm.on, c.on);
            EXPECT_EQ(pm.block_len, c.block_len);
            EXPECT_EQ(in->readz_on, c.on);
            EXPECT_EQ(out->writez_on, c.on);
        }
        // A row with -2 passes both branches: the set command may have been logged there, but it
        // was refused.
        if (c.set_codec >= 0) {
            ASSERT_EQ(fake_pack_log().cmds.size(), 1u);
            EXPECT_EQ(fake_pack_log().set_info.codec_id, static_cast<uint32_t>(c.set_codec));
            EXPECT_EQ(fake_pack_log().set_info.sector_size, 4096u);
            EXPECT_EQ(fake_pack_log().set_info.block_len, c.set_block_len);
        } else if (c.set_codec == -1) {
            EXPECT_TRUE(fake_pack_log().cmds.empty());
        }
        // Checked after failed rows too: clearing must leave both flags at 0 whatever the decision
        // was.
        EXPECT_EQ(bd_clear_pack_mode(in, out), 0);
        EXPECT_EQ(in->readz_on, 0);
        EXPECT_EQ(out->writez_on, 0);
        // The borrowed address is no cipher object, so both pointers are reset before bd_close()
        // gets the devices.
        in->cipher = nullptr;
        out->cipher = nullptr;
        bd_close(in);
        bd_close(out);
    }
}

// A window that starts at 1 MiB: the local engine reads the window's bytes,
// also on a remote device told force_local; the count is the bytes hashed.
TEST_F(BdCal, HashWindowEqualsHashlib)
{
    // Python hashes the same bytes independently, from 1048576 to the end of the file, and prints
    // both digests on one line. The newline that print() adds is why the comparison below appends
    // "\n".
    std::string oracle;
    ASSERT_EQ(bd_test_run("/usr/bin/python3 -c \"import hashlib;d=open('" + img_ +
                              "','rb').read()[1048576:];print(hashlib.md5(d).hexdigest()+' '+hashlib.sha256(d).hexdigest())\"",
                          &oracle),
              0);
    const char *schemes[] = {"fake://", "fakeremote://", "fakefile://"};
    for (const char *scheme : schemes) {
        for (uint8_t pool : {0, 1}) {
            SCOPED_TRACE(std::string(scheme) + (pool ? " pool" : ""));
            fake_pack_log().cmds.clear();
            bd_dev *dev = open(scheme, "&sector_off=2048", BD_O_RDONLY);
            ASSERT_NE(dev, nullptr);
            // Being static, arg still holds the values of the previous round, hence the memset
            // before it is filled.
            static bd_hash_init_arg arg;
            memset(&arg, 0, sizeof(arg));
            arg.kinds = FILE_HASH_MD5 | FILE_HASH_SHA256 | FILE_HASH_PMD5;
            arg.block_size = 65536;
            arg.use_pool = pool;
            arg.force_local = 1;
            ASSERT_EQ(bd_hash_init(dev, &arg), 0) << dev->err.msg;
            char text[8192];
            // two steps of 256 KiB, then a step that finds only 300000 - 524288 bytes
            EXPECT_EQ(bd_hash_cal(dev, 0, 262144, text, sizeof(text)), 262144);
            // Of the 300000 bytes in the window 300000 - 262144 = 37856 are left, so the step
            // reports fewer bytes than it was asked for.
            EXPECT_EQ(bd_hash_cal(dev, 262144, 262144, text, sizeof(text)), 37856);
            EXPECT_NE(strstr(text, "md5 "), nullptr);
            // A step that starts exactly at the window's end has nothing to read and fails. The
            // digests are fetched after it and must still equal the oracle, so the failure may not
            // disturb the hash state.
            EXPECT_LT(bd_hash_cal(dev, 300000, 262144, text, sizeof(text)), 0);
            uint8_t md5[16], sha[32];
            EXPECT_EQ(bd_hash_get(dev, FILE_HASH_MD5, md5, sizeof(md5)), 0);
            EXPECT_EQ(bd_hash_get(dev, FILE_HASH_SHA256, sha, sizeof(sha)), 0);
            EXPECT_EQ(hex(md5, 16) + " " + hex(sha, 32) + "\n", oracle);
            // A null buffer of size 0 is accepted and is no error.
            EXPECT_EQ(bd_hash_bs_get(dev, nullptr, 0), 0);
            char blocks[8192];
            EXPECT_EQ(bd_hash_bs_get(dev, blocks, sizeof(blocks)), 0);
            EXPECT_EQ(strncmp(blocks, "pmd5 ", 5), 0);
            EXPECT_TRUE(fake_pack_log().cmds.empty());
            bd_close(dev);
        }
    }
}

TEST_F(BdCal, CountWindowLocally)
{
    // One counter for each byte value. Counting starts 1000 bytes into the window, at 1048576 +
    // 1000 in the file, to match the offset given to bd_count_cal() below.
    std::vector<uint64_t> want(256, 0);
    for (size_t i = 1048576 + 1000; i < data_.size(); i++) want[data_[i]]++;
    for (const char *scheme : {"fake://", "fakeremote://"}) {
        for (uint8_t pool : {0, 1}) {
            SCOPED_TRACE(std::string(scheme) + (pool ? " pool" : ""));
            fake_pack_log().cmds.clear();
            bd_dev *dev = open(scheme, "&sector_off=2048&short_read=5000", BD_O_RDONLY);
            ASSERT_NE(dev, nullptr);
            static bd_count_init_arg arg;
            memset(&arg, 0, sizeof(arg));
            arg.block_size = 65536;
            arg.use_pool = pool;
            arg.force_local = 1;
            // counting force_local on a remote device never started hashing
            ASSERT_EQ(bd_count_init(dev, &arg), 0) << dev->err.msg;
            char text[4096];
            // A whole MiB is asked for, but only 300000 - 1000 = 299000 bytes follow the offset,
            // and the return value is the number counted.
            EXPECT_EQ(bd_count_cal(dev, 1000, 1048576, text, sizeof(text)), 299000);
            std::vector<uint64_t> got;
            // The counters arrive as hexadecimal numbers separated by commas: "1f,2" would give 31
            // and 2. strtoull() moves p behind the digits and the comma is stepped over; all 256
            // values must be present for the vectors to be equal.
            for (char *p = text; *p;) {
                got.push_back(strtoull(p, &p, 16));
                if (*p == ',') p++;
            }
            EXPECT_EQ(got, want);
            // Counting needs an explicit offset; the current position is refused with -2.
            EXPECT_EQ(bd_count_cal(dev, BD_OFF_CUR, 10, text, sizeof(text)), -2);
            EXPECT_TRUE(fake_pack_log().cmds.empty());
            bd_close(dev);
        }
    }
}

// Without force_local a remote device sends commands 20-25 with the records;
// the range carries the absolute offset.
TEST_F(BdCal, RemoteDispatch)
{
    bd_dev *dev = open("fakeremote://", "&sector_off=2048", BD_O_RDONLY);
    ASSERT_NE(dev, nullptr);
    static bd_hash_init_arg h;
    memset(&h, 0, sizeof(h));
    h.kinds = FILE_HASH_SHA1;
    h.block_size = 4096;
    ASSERT_EQ(bd_hash_init(dev, &h), 0);
    // No local engine is created when the work goes to the driver.
    EXPECT_EQ(dev->hash, nullptr);
    EXPECT_EQ(fake_pack_log().init_kinds, FILE_HASH_SHA1);
    char out[64];
    EXPECT_EQ(bd_hash_cal(dev, 4096, 8192, out, sizeof(out)), 8192);  // no count: the whole length
    EXPECT_EQ(fake_pack_log().cal.offset, 1048576u + 4096u);
    EXPECT_EQ(fake_pack_log().cal.len, 8192u);
    EXPECT_EQ(fake_pack_log().cal.out, static_cast<void *>(out));
    EXPECT_EQ(fake_pack_log().cal.out_size, sizeof(out));
    EXPECT_EQ(fake_pack_log().cal.result_len, 0u);
    // From here the driver's answer gives the count, so the same length of 8192 now returns 100.
    fake_pack_log().answer_len = 100;
    EXPECT_EQ(bd_hash_cal(dev, 0, 8192, out, sizeof(out)), 100);
    EXPECT_EQ(fake_pack_log().cal.offset, 1048576u);
    EXPECT_EQ(bd_hash_cal(dev, BD_OFF_CUR, 8192, out, sizeof(out)), -2);
    EXPECT_EQ(bd_errno(dev), -2);
    EXPECT_EQ(bd_hash_get(dev, FILE_HASH_SHA1, out, sizeof(out)), 0);
    EXPECT_EQ(fake_pack_log().get_kinds, FILE_HASH_SHA1);
    EXPECT_EQ(bd_hash_bs_get(dev, out, sizeof(out)), 0);
    // The block list request names no kind, so the value left by the SHA1 request above is
    // replaced by 0.
    EXPECT_EQ(fake_pack_log().get_kinds, 0u);
    static bd_count_init_arg c;
    // All zero leaves force_local off, which sends the counting to the driver.
    memset(&c, 0, sizeof(c));
    ASSERT_EQ(bd_count_init(dev, &c), 0);
    EXPECT_EQ(dev->bcount, nullptr);
    // Back to no count in the answer; otherwise the next call would return 100 instead of its
    // length of 1024.
    fake_pack_log().answer_len = 0;
    EXPECT_EQ(bd_count_cal(dev, 512, 1024, out, sizeof(out)), 1024);
    EXPECT_EQ(fake_pack_log().cal.offset, 1048576u + 512u);
    // Three bd_hash_cal() calls were made but two BLOCK_HASH_CAL entries are expected: the one
    // with BD_OFF_CUR is refused before a command is sent.
    const std::vector<int32_t> want = {BLOCK_HASH_INIT, BLOCK_HASH_CAL,   BLOCK_HASH_CAL,  BLOCK_HASH_GET,
                                       BLOCK_HASH_BS_GET, BLOCK_COUNT_INIT, BLOCK_COUNT_CAL};
    EXPECT_EQ(fake_pack_log().cmds, want);
    bd_close(dev);
}

TEST_F(BdCal, ExtendTest)
{
    const uint64_t size = data_.size();
    struct ext_case {
        const char *name;
        const char *scheme;
        const char *query;
        uint64_t offset;
        uint64_t len;
        int result;
        bool truncated;  // the driver saw the growth and the way back
    };
    // The first row ends 90 bytes past the file's end. The second starts at position 777, set
    // below, and so ends 777 bytes past it. The third ends exactly at the size and needs no
    // growth. Result 0 means the range can be had, 1 that it cannot, and -1 that the question
    // could not be answered.
    const ext_case cases[] = {
        {"file grows", "fakefile://", "", size - 10, 100, 0, true},
        {"file from the position", "fakefile://", "", BD_OFF_CUR, size, 0, true},
        {"file within its size", "fakefile://", "", 0, size, 0, false},
        {"fixed block device", "fakefile://", "&raw=5", size, 1, 1, false},
        {"unlimited stream", "fakefile://", "&raw=3", size, 1 << 20, 0, false},
        {"memory disk", "fakemem://", "", size, 1 << 20, 0, false},
        {"other driver", "fake://", "", size, 1 << 20, 0, false},
        {"no information", "fakefile://", "", size, 1, -1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each row, since a growth test changes the length of the real file for a
        // moment.
        test_files::write_file(img_, data_);
        fake_bdrv_stats_reset();
        bd_dev *dev = open(c.scheme, c.query);
        ASSERT_NE(dev, nullptr);
        // Serves as the start for BD_OFF_CUR and, in every row, as the position that must be
        // unchanged afterwards.
        ASSERT_EQ(bd_set_offset(dev, 777), 0);
        // Set after the open, so that the failure hits the growth test and not the opening of the
        // device.
        if (c.result < 0) static_cast<fake_bdrv_handle *>(dev->handle)->fail_raw = 1;
        EXPECT_EQ(bd_extend_test(dev, c.offset, c.len), c.result);
        std::vector<int32_t> &cmds = *fake_bdrv_stats().ioctls;
        int truncs = 0;
        for (int32_t x : cmds) truncs += x == BLOCK_TRUNCATE;
        // One truncate lengthens the file and the second restores its size; in the other rows none
        // may be sent.
        EXPECT_EQ(truncs, c.truncated ? 2 : 0);
        EXPECT_EQ(bd_size(dev), static_cast<int64_t>(size));
        EXPECT_EQ(dev->pos, 777u);
        bd_close(dev);
        EXPECT_EQ(test_files::read_bytes(img_), data_);
    }
}

// With a cipher every block of a pattern write is the cipher text of the
// pattern: the device enciphers in place, so the writer's one fill buffer
// must not be handed to it.
TEST_F(BdCal, PatternWriteOnCipherDevice)
{
    // 2.5 times the 1 << 20 passed to bd_pwritex_init(), so a fill buffer of that size has to
    // serve more than once and the last piece is a half. A buffer enciphered in place would show
    // from the second piece on.
    const uint32_t len = 2621440;
    for (uint32_t pattern : {0xffu, 0x00u}) {
        SCOPED_TRACE(pattern);
        // The filler 0x5a differs from both patterns, which makes any byte written outside the
        // range visible.
        test_files::write_file(img_, std::vector<uint8_t>(4 << 20, 0x5a));
        pl_err err = {};
        bd_dev *dev = bd_open2s(("fake://" + img_ + "?x=1" + kKey).c_str(), BD_O_RDWR, nullptr, &err);
        ASSERT_NE(dev, nullptr) << "the sector cipher must open: " << err.msg;
        ASSERT_EQ(bd_pwritex_init(dev, pattern, 1 << 20), 0);
        EXPECT_EQ(bd_pwritex(dev, pattern, len, 4096), static_cast<int32_t>(len));
        // Reading through the same device deciphers, so the plain pattern must come back.
        std::vector<uint8_t> back(len);
        ASSERT_EQ(bd_pread(dev, back.data(), len, 4096), static_cast<int32_t>(len));
        EXPECT_EQ(back, std::vector<uint8_t>(len, static_cast<uint8_t>(pattern)));
        bd_close(dev);
        // Read without the device, the file shows what was really stored: the range must differ
        // from the plain pattern, while the 4096 bytes before it and the 1568768 after it still
        // hold the filler.
        std::vector<uint8_t> file = test_files::read_bytes(img_);
        EXPECT_NE(std::vector<uint8_t>(file.begin() + 4096, file.begin() + 4096 + len), back);
        EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 4096), std::vector<uint8_t>(4096, 0x5a));
        EXPECT_EQ(std::vector<uint8_t>(file.begin() + 4096 + len, file.end()),
                  std::vector<uint8_t>((4 << 20) - 4096 - len, 0x5a));
    }
}
