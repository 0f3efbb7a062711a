// Opening a path: query keys, the driver's open, the sector size, the
// window, the failures and their clean-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "bd_test_env.h"
#include "libblock/block/block.h"
#include "support/fake_bdrv.h"
#include "support/log_capture.h"

namespace {

// Opens generated images with query keys on their paths and compares the resulting device fields,
// error code and text with what the fake driver recorded about its own calls. SetUp registers that
// driver and zeroes its counters before each test, so counts start from nothing. Each open()
// refills the shared err_, which therefore describes the latest call only. Tests that succeed in
// opening must close the device themselves, since the fixture keeps no handle.
class BdOpen : public testing::Test {
protected:
    void SetUp() override
    {
        fake_bdrv_register();
        fake_bdrv_stats_reset();
    }
    // A file of n pseudo-random bytes; its path.
    std::string image(size_t n, uint32_t seed = 1)
    {
        std::string p = bd_test_path("img");
        // The content depends only on n and seed, so a test can rebuild the expected bytes later
        // with the same two numbers instead of keeping a copy.
        test_files::write_file(p, bd_test_bytes(n, seed));
        return p;
    }
    bd_dev *open(const std::string &path, uint32_t oflag = BD_O_RDONLY)
    {
        // Cleared before each call so that a code or text left by an earlier refusal cannot
        // satisfy the checks of this one.
        memset(&err_, 0, sizeof(err_));
        return bd_open2s(path.c_str(), oflag, nullptr, &err_);
    }
    pl_err err_ = {};
};

}  // namespace

TEST_F(BdOpen, SectorOffWindowMatchesDdSkip)
{
    // The window starts at 2048 * 512 = 1048576 and keeps the remaining 1048576 + 3000 bytes. As
    // 3000 is not a multiple of 512, the partial last sector must be counted and readable too.
    std::string img = image(2 * 1048576 + 3000);
    bd_dev *dev = open("fake://" + img + "?sector_off=2048");
    ASSERT_NE(dev, nullptr) << errp_str(&err_);
    EXPECT_EQ(dev->vol_start, 1048576u);
    EXPECT_EQ(dev->vol_size, 1048576u + 3000);
    EXPECT_EQ(bd_size(dev), 1048576 + 3000);
    std::vector<uint8_t> got(1048576 + 3000);
    ASSERT_EQ(bd_pread(dev, got.data(), static_cast<uint32_t>(got.size()), 0), static_cast<int32_t>(got.size()));
    // The caller read at offset 0, yet the driver must see the absolute offset: the window start
    // is added on the way down.
    EXPECT_EQ(fake_bdrv_stats().last_read_off, 1048576u);
    EXPECT_EQ(bd_close(dev), 0);
    std::string out = bd_test_path("win");
    test_files::write_file(out, got);
    std::string oracle = bd_test_path("dd");
    // dd skips 2048 blocks of 512 bytes, the same 1048576 bytes, without using the block layer.
    // cmp then exits with 0 only if content and length both agree.
    ASSERT_EQ(bd_test_run("dd if='" + img + "' of='" + oracle + "' bs=512 skip=2048 status=none"), 0);
    EXPECT_EQ(bd_test_run("cmp '" + out + "' '" + oracle + "'"), 0);
}

TEST_F(BdOpen, WriteAtWindowStartLandsAtItsAbsoluteOffset)
{
    std::string img = image(2 * 1048576);
    for (int keep_pos = 0; keep_pos < 2; keep_pos++) {
        // Both kinds of driver are tried, one that keeps its own position and one that does not,
        // because the window start has to reach each of them.
        bd_dev *dev = open("fake://" + img + "?sector_off=2048&keep_pos=" + std::to_string(keep_pos), BD_O_RDWR);
        ASSERT_NE(dev, nullptr) << errp_str(&err_);
        char data[] = "window-start";
        // The length 12 leaves out the terminating NUL of the array.
        ASSERT_EQ(bd_pwrite(dev, data, 12, 0), 12);
        // a driver that keeps its position was moved to the window start
        if (keep_pos) {
            EXPECT_EQ(fake_bdrv_stats().last_set_offset, 1048576u);
        }
        bd_close(dev);
        std::string out;
        // The file is read back outside the layer, so an offset error shared by its reads and
        // writes cannot hide. The slice covers the 12 bytes at 1048576, and the length 2097152
        // shows that the image did not grow.
        ASSERT_EQ(bd_test_run("/usr/bin/python3 -c \"import sys; d=open(sys.argv[1],'rb').read(); "
                              "print(d[1048576:1048588].decode(), len(d))\" '" + img + "'",
                              &out),
                  0);
        EXPECT_EQ(out, "window-start 2097152\n") << "keep_pos=" << keep_pos;
    }
}

TEST_F(BdOpen, SectorOffRefusals)
{
    // With 1048576 bytes, sector 2048 starts exactly at the end and is refused like any later one,
    // since the window would be empty. The product 2^55 * 512 is 2^64, which would wrap to 0 and
    // pass for a valid start if the overflow were not caught first.
    std::string img = image(1048576);
    struct {
        const char *query;
        verr code;
        const char *text;
    } cases[] = {
        {"?sector_off=2048", -2, "dev_offset=1048576 >= 1048576"},
        {"?sector_off=4096", -2, "dev_offset=2097152 >= 1048576"},
        // 2^55 sectors of 512 bytes overflow 64 bits
        {"?sector_off=36028797018963968", -2, "Invalid parameter."},
        {"?sector_off=-1", -2, "Invalid parameter."},
    };
    for (const auto &c : cases) {
        // Counters restart for each row so that the balance below covers one open only.
        fake_bdrv_stats_reset();
        EXPECT_EQ(open("fake://" + img + c.query), nullptr) << c.query;
        EXPECT_EQ(err_.code, c.code) << c.query;
        EXPECT_STREQ(errp_str(&err_), c.text) << c.query;
        // the driver handle was released through the close
        EXPECT_EQ(fake_bdrv_stats().closes, fake_bdrv_stats().opens) << c.query;
    }
}

TEST_F(BdOpen, SectorSizeKeyAndLayerAnswer)
{
    std::string img = image(65536);
    struct {
        const char *query;
        int32_t sector_size;
    } cases[] = {
        {"", 512},                          // the driver's own (512)
        {"?sector=2048", 2048},             // the driver's own, valid
        {"?sector=1000", 512},              // the driver's own, invalid
        {"?sector_size=4096", 4096},        // the key wins over the driver
        {"?sector_size=1000", 512},         // an invalid size becomes 512
        {"?sector_size=4096&sector_off=2", 4096},
    };
    // The order of choice is the sector_size key, then the driver's answer, and 512 when the
    // chosen value is not valid. So sector=2048 gives 2048, while sector=1000 falls back to 512.
    for (const auto &c : cases) {
        bd_dev *dev = open("fake://" + img + c.query);
        ASSERT_NE(dev, nullptr) << c.query << ": " << errp_str(&err_);
        EXPECT_EQ(dev->sector_size, c.sector_size) << c.query;
        // sector_off counts in the sector size finally chosen: 2 * 4096 = 8192. With the default
        // of 512 the window would start at 1024.
        if (strstr(c.query, "sector_off=2")) {
            EXPECT_EQ(dev->vol_start, 8192u);
        }
        bd_close(dev);
    }
}

TEST_F(BdOpen, TimeoutsAddedWhenAbsent)
{
    std::string img = image(4096);
    struct {
        const char *query;
        const char *want[3];
    } cases[] = {
        {"", {"connect_timeout=6", "read_timeout=15", "write_timeout=8"}},
        {"?read_timeout=30", {"connect_timeout=6", "read_timeout=30", "write_timeout=8"}},
        {"?connect_timeout=1&write_timeout=2", {"connect_timeout=1", "read_timeout=15", "write_timeout=2"}},
    };
    for (const auto &c : cases) {
        bd_dev *dev = open("fake://" + img + c.query);
        ASSERT_NE(dev, nullptr) << errp_str(&err_);
        // last_path is the path as the driver received it, after the layer added its defaults of
        // 6, 15 and 8 for the timeouts the caller left out.
        std::string seen = fake_bdrv_stats().last_path;
        for (const char *w : c.want) EXPECT_NE(seen.find(w), std::string::npos) << seen;
        // Catches a default put in front of a read_timeout the caller already gave, which the
        // searches above would not notice.
        EXPECT_EQ(seen.find("read_timeout=15&read_timeout"), std::string::npos) << seen;
        bd_close(dev);
    }
}

TEST_F(BdOpen, FlagsWordsAddToTheDriversFlags)
{
    std::string img = image(4096);
    struct {
        const char *query;
        uint32_t oflag;
        uint32_t want;
    } cases[] = {
        {"?flags=readonly-direct", BD_O_WRONLY, BD_O_WRONLY | BD_O_RDONLY | BD_O_DIRECT},
        {"?flags=rw,sync", BD_O_RDONLY, BD_O_RDONLY | BD_O_RDWR | BD_O_SYNC},
        {"?flags=vss.direct", BD_O_RDONLY, BD_O_RDONLY | BD_O_VSS | BD_O_DIRECT},
        {"?flags=", BD_O_RDONLY, BD_O_RDONLY},
    };
    // Words are added to the caller's flags and take none away: in the first row BD_O_WRONLY stays
    // although the word is readonly. A dash, a comma and a dot all separate words, and an empty
    // value adds nothing.
    for (const auto &c : cases) {
        bd_dev *dev = open("fake://" + img + c.query, c.oflag);
        ASSERT_NE(dev, nullptr) << errp_str(&err_);
        EXPECT_EQ(fake_bdrv_stats().last_oflag, c.want) << c.query;
        bd_close(dev);
    }
}

TEST_F(BdOpen, UnknownFlagWordOnlyWarns)
{
    std::string img = image(4096);
    // The capture has to exist before the open, since the warning is logged while the flags are
    // parsed.
    log_capture cap;
    bd_dev *dev = open("fake://" + img + "?flags=fast");
    ASSERT_NE(dev, nullptr) << errp_str(&err_);
    bd_close(dev);
    bool warned = false;
    for (const auto &l : cap.take())
        if (l.level == LOG2_WARN && l.text == "flags=[fast] not support\n") warned = true;
    EXPECT_TRUE(warned);
}

// A window never lets the driver empty the image.
TEST_F(BdOpen, WindowDropsTruncation)
{
    std::string img = image(1048576);
    // sector_off=8 starts the window at 8 * 512 = 4096. Truncating here would also destroy the
    // bytes before the window, so the flag must be gone by the time the driver is called.
    bd_dev *dev = open("fake://" + img + "?sector_off=8", BD_O_RDWR | BD_O_CREATE | BD_O_TRUNC);
    ASSERT_NE(dev, nullptr) << errp_str(&err_);
    EXPECT_EQ(fake_bdrv_stats().last_oflag & BD_O_TRUNC, 0u);
    EXPECT_EQ(dev->vol_start, 4096u);
    bd_close(dev);
    EXPECT_EQ(test_files::read_bytes(img), bd_test_bytes(1048576, 1));
    // without a window the flag reaches the driver
    dev = open("fake://" + img, BD_O_RDWR | BD_O_TRUNC);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(fake_bdrv_stats().last_oflag & BD_O_TRUNC, BD_O_TRUNC);
    bd_close(dev);
}

TEST_F(BdOpen, CipherRefusalsNeverRepeatTheKey)
{
    std::string img = image(4096);
    log_capture cap;
    EXPECT_EQ(open("fake://" + img + "?alg=des&key=00112233"), nullptr);
    EXPECT_EQ(err_.code, -2);
    EXPECT_STREQ(errp_str(&err_), "Unsupported encryption algorithm: des");
    // The algorithm is refused before the driver is called, so there is no handle to release.
    EXPECT_EQ(fake_bdrv_stats().opens, 0);
    // A key without alg does not stop the open, which gives the log a successful case carrying
    // both a key and a password.
    bd_dev *dev = open("fake://" + img + "?key=00112233&password=s3cret");
    ASSERT_NE(dev, nullptr) << errp_str(&err_);
    bd_close(dev);
    auto lines = cap.take();
    bool saw_open = false;
    for (const auto &l : lines) {
        EXPECT_EQ(l.text.find("00112233"), std::string::npos) << l.text;
        EXPECT_EQ(l.text.find("s3cret"), std::string::npos) << l.text;
        // rfind with position 0 is a prefix test. Seeing the open line matters because the
        // searches for secrets would also pass on an empty log.
        if (l.text.rfind("open [", 0) == 0) saw_open = true;
    }
    EXPECT_TRUE(saw_open) << log_capture::join(lines);
}

TEST_F(BdOpen, DriverOpenFailureIsReported)
{
    std::string img = image(4096);
    EXPECT_EQ(open("fake://" + img + "?open_fail=1"), nullptr);
    EXPECT_EQ(err_.code, -5);
    EXPECT_STREQ(errp_str(&err_), "fake open failed");
    // A driver open that failed returned no handle, so close must not be called. The later failure
    // comes after a handle exists, and the same running counter then goes to 1.
    EXPECT_EQ(fake_bdrv_stats().closes, 0);
    // a failing information query after the open closes the handle
    EXPECT_EQ(open("fake://" + img + "?fail_raw=1"), nullptr);
    EXPECT_STREQ(errp_str(&err_), "fake raw info failed");
    EXPECT_EQ(fake_bdrv_stats().closes, 1);
}

TEST_F(BdOpen, StoredPathIsTheCallersText)
{
    std::string img = image(4096);
    std::string path = "fake://" + img + "?sector_size=1024";
    bd_dev *dev = open(path);
    ASSERT_NE(dev, nullptr);
    const char *stored = nullptr;
    // The driver is handed a path with timeouts added, but this command must give back the text
    // exactly as the caller wrote it.
    EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_PATH, &stored, sizeof(stored)), 0);
    EXPECT_STREQ(stored, path.c_str());
    EXPECT_EQ(bd_drv_type(dev), FAKE_BDRV_TYPE);
    EXPECT_STREQ(bd_drv_name(dev), "fake");
    bd_close(dev);
}

TEST_F(BdOpen, ErrorTextForms)
{
    // These two entry points report failures as plain text in a caller's buffer of
    // BD_ERR_TEXT_SIZE bytes, with no error code.
    char text[BD_ERR_TEXT_SIZE];
    std::string img = image(4096);
    EXPECT_EQ(bd_open(("fake://" + img + "?open_fail=1").c_str(), BD_O_RDONLY, text), nullptr);
    EXPECT_STREQ(text, "fake open failed");
    EXPECT_EQ(bd_open2(("fake://" + img + "?alg=des").c_str(), BD_O_RDONLY, nullptr, text), nullptr);
    EXPECT_STREQ(text, "Unsupported encryption algorithm: des");
    bd_dev *dev = bd_open(("fake://" + img).c_str(), BD_O_RDONLY, text);
    ASSERT_NE(dev, nullptr);
    bd_close(dev);
}

// Keys no layer takes: each once, in order, trimmed as the readers trim
// them; the layer's own keys are taken whatever the driver.
TEST_F(BdOpen, UnusedKeys)
{
    std::string img = image(4096);
    // In the third row the spaces around names are trimmed, the empty item and the item without a
    // name are skipped, and c counts although it has no value.
    const struct {
        const char *query;
        const char *unused;
    } cases[] = {
        {"", ""},
        {"?a=1&b=2&a=3", "a&b"},
        {"? a =1&&=x& c", "a&c"},
        {"?alg=&flags=&vol_idx=0&sector_off=0&read_timeout=5&fsize=1&wcache", ""},
        {"?case_number=1&size=2&pack_level=1", "case_number&size&pack_level"},
    };
    for (const auto &c : cases) {
        bd_dev *dev = open(img + c.query);
        ASSERT_NE(dev, nullptr) << c.query << ": " << errp_str(&err_);
        EXPECT_STREQ(bd_unused_keys(dev), c.unused) << c.query;
        bd_close(dev);
    }
    // A null device yields an empty string, not a null pointer.
    EXPECT_STREQ(bd_unused_keys(nullptr), "");
}

TEST_F(BdOpen, EmptyDeviceFollowsTheDriversSize)
{
    std::string p = bd_test_path("empty");
    bd_dev *dev = open("fake://" + p, BD_O_RDWR | BD_O_CREATE);
    ASSERT_NE(dev, nullptr) << errp_str(&err_);
    EXPECT_EQ(dev->vol_size, 0u);
    EXPECT_EQ(bd_size(dev), 0);
    char data[700] = {};
    // Writing 700 bytes at offset 100 ends at 800. bd_size must report that instead of the 0 found
    // at open, so the size of an initially empty device cannot be frozen there.
    ASSERT_EQ(bd_pwrite(dev, data, sizeof(data), 100), 700);
    EXPECT_EQ(bd_size(dev), 800);
    bd_close(dev);
}

TEST(BdVolClip, Table)
{
    struct {
        uint64_t fsize, start, size, want;
    } cases[] = {
        {1000, 0, 500, 500}, {1000, 600, 500, 400}, {1000, 1000, 5, 0}, {1000, 2000, 5, 0}, {0, 0, 5, 0},
        {UINT64_MAX, UINT64_MAX - 1, UINT64_MAX, 1},
    };
    // A start at or past the end gives 0 instead of a wrapped difference: 1000 and 600 leave 400,
    // 1000 and 2000 leave nothing. In the last row start + size wraps to UINT64_MAX - 2, which
    // would seem to fit below fsize, though only 1 byte remains.
    for (const auto &c : cases) EXPECT_EQ(bd_vol_clip(c.fsize, c.start, c.size), c.want);
}

// Until partition tables can be read, every partition request is refused.
TEST_F(BdOpen, PartitionWindowsOfRealTables)
{
    // one MBR partition at sector 8 (16 sectors), one GPT partition at LBA
    // 40 (24 sectors) behind a protective entry
    const std::string build =
        "/usr/bin/python3 -c \"import struct,sys,random,zlib\n"
        "d=bytearray(random.Random(7).randbytes(128*512))\n"
        "def ent(i,t,s,n): d[446+16*i:462+16*i]=bytes(4)+bytes([t])+bytes(3)+struct.pack('<II',s,n)\n"
        "for i in range(4): ent(i,0,0,0)\n"
        "d[510:512]=b'\\x55\\xaa'\n"
        "if sys.argv[2]=='mbr': ent(0,0x83,8,16)\n"
        "else:\n"
        " ent(0,0xEE,1,127); d[512:1024]=bytes(512); d[1024:2048]=bytes(1024)\n"
        " d[512:520]=b'EFI PART'; d[512+72:512+88]=struct.pack('<QII',2,8,128)\n"
        " d[1024:1040]=b'\\x01'*16; d[1024+32:1024+48]=struct.pack('<QQ',40,63)\n"
        " d[512+12:512+16]=struct.pack('<I',92); d[512+88:512+92]=struct.pack('<I',zlib.crc32(d[1024:2048]))\n"
        " d[512+16:512+20]=struct.pack('<I',zlib.crc32(d[512:604]))\n"
        "open(sys.argv[1],'wb').write(d)\" ";
    // The MBR entry holds a start and a count, 8 and 16. The GPT entry holds first and last LBA,
    // both included, so 40 to 63 makes 24 sectors.
    struct {
        const char *kind;
        uint64_t start, size;
    } cases[] = {{"mbr", 8 * 512, 16 * 512}, {"gpt", 40 * 512, 24 * 512}};
    for (const auto &c : cases) {
        std::string img = bd_test_path(c.kind);
        // The script takes the path and the kind as its arguments. It clears all four MBR slots
        // because the image starts as random bytes, and computes the header checksum last, as that
        // covers the entry checksum and needs its own field still zero.
        ASSERT_EQ(bd_test_run(build + "'" + img + "' " + c.kind), 0);
        bd_dev *dev = open("fake://" + img + "?vol_idx=1");
        ASSERT_NE(dev, nullptr) << errp_str(&err_);
        EXPECT_EQ(dev->vol_start, c.start) << c.kind;
        EXPECT_EQ(dev->vol_size, c.size) << c.kind;
        EXPECT_EQ(dev->vol_fixed, 1) << c.kind;
        std::vector<uint8_t> got(c.size);
        ASSERT_EQ(bd_pread(dev, got.data(), static_cast<uint32_t>(c.size), 0), static_cast<int32_t>(c.size));
        std::vector<uint8_t> all = test_files::read_bytes(img);
        // The surrounding sectors are random, so a window off by even one sector would show up as
        // different bytes.
        EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin() + static_cast<long>(c.start))) << c.kind;
        bd_close(dev);

        log_capture cap;
        // Partition numbers start at 1, and only used entries count: the tables have room for 4
        // and 8, yet the valid range is 1-1.
        EXPECT_EQ(open("fake://" + img + "?vol_idx=2"), nullptr);
        EXPECT_EQ(err_.code, -2);
        EXPECT_STREQ(errp_str(&err_), "vol_idx=2 valid values: 1-1");
        bool logged = false;
        for (const auto &l : cap.take())
            if (l.level == LOG2_ERR && l.text == "libpart_get_vol vol_idx=2 error: vol_idx=2 valid values: 1-1\n")
                logged = true;
        EXPECT_TRUE(logged) << c.kind;
    }
}

TEST_F(BdOpen, OpticalImageSignatures)
{
    struct {
        const char *name;
        std::vector<uint8_t> head;
        size_t size;
        int want;
    } cases[] = {
        {"iso", {1, 'C', 'D', '0', '0', '1', 1}, 65536, 1},
        {"udf", {0, 'B', 'E', 'A', '0', '1', 1}, 65536, 1},
        {"other", {1, 'C', 'D', '0', '0', '1', 2}, 65536, 0},
        {"short", {1, 'C', 'D', '0', '0', '1', 1}, 32768 + 2047, 0},
    };
    // The signature is looked for at byte 32768, and a full 2048-byte sector must be present
    // there. The short image has the right signature but ends one byte early, so it gives 0, as
    // does a last byte of 2.
    for (const auto &c : cases) {
        std::vector<uint8_t> data(c.size, 0);
        std::copy(c.head.begin(), c.head.end(), data.begin() + 32768);
        std::string p = bd_test_path(c.name);
        test_files::write_file(p, data);
        EXPECT_EQ(bd_is_optical_image(("fake://" + p).c_str()), c.want) << c.name;
    }
    // A file that cannot be opened counts as not optical, not as an error value.
    EXPECT_EQ(bd_is_optical_image(("fake://" + bd_test_path("missing")).c_str()), 0);
}

// Session names are resolved before anything else; the stored path stays
// the caller's text.
TEST_F(BdOpen, SessionPaths)
{
    // A session name that cannot be resolved probes as type 0, and the name is compared with this
    // exact spelling.
    EXPECT_EQ(bd_probe_type("///nosuch/x"), 0u);
    EXPECT_STREQ(bd_probe_name("///nosuch/x"), "unkown");
    EXPECT_EQ(open("///nosuch/x"), nullptr);
    EXPECT_STREQ(errp_str(&err_), "'nosuch' does not exist");
    std::string img = image(4096, 9);
    std::string path = "///home" + img + "?sector_off=1";
    EXPECT_EQ(bd_probe_type(path.c_str()), 1u);
    bd_dev *dev = open(path);
    ASSERT_NE(dev, nullptr) << errp_str(&err_);
    EXPECT_STREQ(bd_drv_name(dev), "file");
    EXPECT_EQ(dev->vol_start, 512u);
    EXPECT_STREQ(dev->path, path.c_str());
    char buf[16];
    ASSERT_EQ(bd_pread(dev, buf, sizeof(buf), 0), 16);
    // sector_off=1 applies to the resolved path as well, so offset 0 reads the image from byte
    // 512.
    EXPECT_EQ(0, memcmp(buf, bd_test_bytes(4096, 9).data() + 512, 16));
    bd_close(dev);
}

// A scheme without a driver is refused, whatever the flags and image
// parsing; the file driver never opens its path part locally.
TEST_F(BdOpen, SchemeWithoutDriverIsRefused)
{
    std::string victim = image(4096, 3);
    // (zvp belongs to the remote driver, http and ftp to the URL driver)
    const char *schemes[] = {"smb", "madeup", "dev"};
    for (const char *s : schemes) {
        // The create and truncate flags make a wrong fallback visible: if the path part were
        // opened as a local file, the victim would be emptied, which the comparison after the
        // loops detects.
        for (uint32_t oflag : {BD_O_RDONLY, BD_O_RDWR | BD_O_CREATE | BD_O_TRUNC,
                               BD_O_RDWR | BD_O_CREATE | BD_O_TRUNC | BD_O_IMAGE}) {
            std::string path = std::string(s) + "://u:pw@host" + victim;
            EXPECT_EQ(bd_probe_type(path.c_str()), 0u) << path;
            EXPECT_EQ(open(path, oflag), nullptr) << path;
            EXPECT_EQ(err_.code, -37) << path;  // not supported
            // The text names the scheme only, so the user and password in the path are not
            // repeated.
            EXPECT_STREQ(errp_str(&err_), ("no driver for scheme [" + std::string(s) + "]").c_str());
        }
    }
    EXPECT_EQ(test_files::read_bytes(victim), bd_test_bytes(4096, 3));
    // the local forms keep opening
    for (const std::string &path : {victim, "file://" + victim, "FILE://" + victim}) {
        bd_dev *dev = open(path);
        ASSERT_NE(dev, nullptr) << path << ": " << errp_str(&err_);
        EXPECT_STREQ(bd_drv_name(dev), "file");
        bd_close(dev);
    }
}
