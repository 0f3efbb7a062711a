// The partition-table readers against tables made by the partitioning tools,
// and hostile tables built here.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bd_test_env.h"
#include "libblock/block/block.h"
#include "libpart/libpart.h"
#include "roreri/hash/crc.h"
#include "support/log_capture.h"

namespace {

struct part {
    uint64_t start;
    uint64_t length;
    std::string name;
    bool operator==(const part &o) const { return start == o.start && length == o.length && name == o.name; }
};

std::ostream &operator<<(std::ostream &os, const part &p)
{
    return os << "{" << p.start << "," << p.length << ",\"" << p.name << "\"}";
}

struct listing {
    int rc;
    std::string type;
    std::vector<part> parts;
    std::string err;
};

listing list_of(const std::string &path)
{
    libpart_list l = {};
    char err[LIBPART_ERR_SIZE] = "";
    listing out;
    out.rc = libpart_get(path.c_str(), &l, err);
    out.err = err;
    if (out.rc != 0) return out;
    out.type = l.type_name;
    for (uint32_t i = 0; i < l.count; i++)
        out.parts.push_back({l.entries[i]->start, l.entries[i]->length, l.entries[i]->name});
    libpart_free(&l);
    EXPECT_EQ(l.count, 0u);
    return out;
}

// An image of size bytes made by the shell command cmd ("%s" is the path).
std::string tool_image(const char *name, size_t size, const std::string &cmd)
{
    std::string p = bd_test_path(name);
    EXPECT_EQ(bd_test_run("truncate -s " + std::to_string(size) + " '" + p + "'"), 0);
    std::string c = cmd;
    for (size_t at; (at = c.find("%s")) != std::string::npos;) c.replace(at, 2, "'" + p + "'");
    EXPECT_EQ(bd_test_run("(" + c + ") >/dev/null 2>&1"), 0) << c;
    return p;
}

constexpr size_t k_mib = 1048576;

}  // namespace

TEST(LibpartTools, TablesOfThePartitioningTools)
{
    const std::string linux_name = dos_type_name(0x83);
    struct {
        const char *name;
        std::string cmd;
        const char *type;
        std::vector<part> want;
    } cases[] = {
        {"mbr",
         "printf 'label: dos\\nstart=2048,size=4096,type=83\\nstart=8192,size=20000,type=5\\n"
         "start=10240,size=4096,type=83\\nstart=16384,size=8192,type=82\\n' | sfdisk %s",
         "MBR",
         {{2048, 4096, linux_name}, {10240, 4096, linux_name}, {16384, 8192, "Linux Swap partition"}}},
        {"gpt", "sgdisk -n 1:2048:+4M -c 1:alpha -n 2:12288:+6M -c 2:beta %s", "GPT",
         {{2048, 8192, "alpha"}, {12288, 12288, "beta"}}},
        // written for 4096-byte sectors, read with 512-byte ones
        {"gpt4k", "printf 'g\\nn\\n1\\n256\\n+1M\\nn\\n2\\n1024\\n+2M\\nw\\n' | fdisk -b 4096 %s", "GPT",
         {{2048, 2048, ""}, {8192, 4096, ""}}},
        {"amiga", "parted -s %s mklabel amiga mkpart p1 ext2 1MiB 5MiB mkpart p2 ext2 6MiB 12MiB", "AMIGA",
         {{2048, 8192, ""}, {12288, 12288, ""}}},
        // parted numbers the volume header 9; the reader keeps record order
        {"dvh", "parted -s %s mklabel dvh mkpart primary 3MiB 5MiB mkpart primary 6MiB 12MiB", "DVH",
         {{6144, 4096, ""}, {12288, 12288, ""}, {0, 4096, ""}}},
        // parted hides the map's free entries, which the reader lists
        {"mac", "parted -s %s mklabel mac mkpart p1 ext2 1MiB 5MiB mkpart p2 ext2 6MiB 12MiB", "APPLE",
         {{1, 63, "Apple"}, {2048, 8192, "p1"}, {12288, 12288, "p2"}, {64, 1984, "Extra"},
          {10240, 2048, "Extra"}, {24576, 16384, "Extra"}}},
        {"blank", "true", "volume", {{0, 40960, "disk or volume"}}},
    };
    for (const auto &c : cases) {
        std::string img = tool_image(c.name, 20 * k_mib, c.cmd);
        listing got = list_of(img);
        ASSERT_EQ(got.rc, 0) << c.name;
        EXPECT_EQ(got.type, c.type) << c.name;
        EXPECT_EQ(got.parts, c.want) << c.name;
    }
}

TEST(LibpartTools, VolumeWindowsAndTheirLimits)
{
    std::string img = tool_image("mbr", 20 * k_mib,
                                 "printf 'label: dos\\nstart=2048,size=4096,type=83\\n' | sfdisk %s");
    bd_vol_info v = {};
    char err[LIBPART_ERR_SIZE] = "";
    ASSERT_EQ(libpart_get_vol(img.c_str(), 1, &v, err), 0) << err;
    EXPECT_EQ(v.start, 2048u * 512);
    EXPECT_EQ(v.size, 4096u * 512);
    for (int idx : {0, 2, -1}) {
        EXPECT_EQ(libpart_get_vol(img.c_str(), idx, &v, err), -1);
        EXPECT_EQ(std::string(err), "vol_idx=" + std::to_string(idx) + " valid values: 1-1");
    }
    std::string tiny = bd_test_path("tiny");
    test_files::write_file(tiny, std::vector<uint8_t>(100));
    EXPECT_EQ(libpart_get_vol(tiny.c_str(), 1, &v, err), -1);
    EXPECT_STREQ(err, "invalid image file size");
    EXPECT_EQ(libpart_get_vol(bd_test_path("missing").c_str(), 1, &v, err), -1);
    EXPECT_NE(err[0], '\0');
}

// Tables made on a larger disk and the image cut after: a partition that
// does not fit what is left is refused, not opened as a shorter window.
TEST(LibpartTools, PartitionsPastTheDiskEndAreRefused)
{
    struct {
        const char *name;
        std::string cmd;
        uint64_t fits[2];  // start and length of partition 1, which ends at the cut at most
        uint64_t past[2];  // partition 2
    } cases[] = {
        {"mbr",
         "printf 'label: dos\\nstart=2048,size=14336,type=83\\nstart=16384,size=100000,type=83\\n' | sfdisk %s",
         {2048, 14336},
         {16384, 100000}},
        {"logical",
         "printf 'label: dos\\nstart=2048,size=4096,type=83\\nstart=8192,size=200000,type=5\\n"
         "start=10240,size=100000,type=83\\n' | sfdisk %s",
         {2048, 4096},
         {10240, 100000}},
        {"gpt", "sgdisk -a 1 -n 1:2048:+1M -n 2:14000:+100000 %s", {2048, 2048}, {14000, 100000}},
    };
    for (const auto &c : cases) {
        std::string img = tool_image(c.name, 128 * k_mib, c.cmd);
        ASSERT_EQ(bd_test_run("truncate -s 8M '" + img + "'"), 0);
        bd_vol_info v = {};
        char err[LIBPART_ERR_SIZE] = "";
        ASSERT_EQ(libpart_get_vol(img.c_str(), 1, &v, err), 0) << c.name << ": " << err;
        EXPECT_EQ(v.start, c.fits[0] * 512) << c.name;
        EXPECT_EQ(v.size, c.fits[1] * 512) << c.name;
        EXPECT_EQ(libpart_get_vol(img.c_str(), 2, &v, err), -1) << c.name;
        EXPECT_EQ(std::string(err), "vol_idx=2: partition from sector " + std::to_string(c.past[0]) + ", " +
                                        std::to_string(c.past[1]) +
                                        " sectors long, runs past the end of the disk (16384 sectors)")
            << c.name;
    }
}

TEST(LibpartNames, TypeNames)
{
    EXPECT_STREQ(libpart_type_name(0), "volume");
    EXPECT_STREQ(libpart_type_name(5), "DVH");
    EXPECT_STREQ(libpart_type_name(6), "UNKOWN");
    EXPECT_STREQ(dos_type_name(0x07), "HPFS, NTFS");
    EXPECT_STREQ(dos_type_name(0x8E), "Linux LVM2 Container");
    EXPECT_STREQ(dos_type_name(0xFF), "Xenix bad-block table");
    // bytes without a row
    EXPECT_STREQ(dos_type_name(0x85), "unknown type or empty");
    EXPECT_STREQ(dos_type_name(0xEE), "unknown type or empty");
}

// Hostile tables built here: every walk ends, no byte beyond the device is
// parsed (AddressSanitizer watches the buffers).
namespace {

struct image {
    std::vector<uint8_t> d;
    explicit image(size_t n) : d(n) {}
    void be32(size_t at, uint32_t v)
    {
        for (int i = 0; i < 4; i++) d[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    }
    void le32(size_t at, uint32_t v)
    {
        for (int i = 0; i < 4; i++) d[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    void le64(size_t at, uint64_t v)
    {
        le32(at, static_cast<uint32_t>(v));
        le32(at + 4, static_cast<uint32_t>(v >> 32));
    }
    // MBR-style record: entry i of the sector at byte base
    void dos_entry(size_t base, int i, uint8_t boot, uint8_t type, uint32_t start, uint32_t count)
    {
        size_t e = base + 446 + 16 * i;
        d[e] = boot;
        d[e + 4] = type;
        le32(e + 8, start);
        le32(e + 12, count);
        d[base + 510] = 0x55;
        d[base + 511] = 0xAA;
    }
    // GPT header at sector 1 and its array at sector 2: the header's size
    // and the CRC-32s of the array (when the image holds it) and the header
    void gpt_seal()
    {
        const uint64_t bytes = uint64_t{le32_at(512 + 80)} * le32_at(512 + 84);
        le32(512 + 88, bytes <= d.size() - 1024 ? hash_crc32(&d[1024], bytes, 0) : 0);
        le32(512 + 12, 92);
        le32(512 + 16, 0);
        le32(512 + 16, hash_crc32(&d[512], 92, 0));
    }
    uint32_t le32_at(size_t at) const
    {
        return uint32_t{d[at]} | uint32_t{d[at + 1]} << 8 | uint32_t{d[at + 2]} << 16 | uint32_t{d[at + 3]} << 24;
    }
    // Amiga checksum: word 1 holds the count, word 2 makes the sum 0
    void amiga_sum(size_t at, uint32_t words)
    {
        be32(at + 4, words);
        be32(at + 8, 0);
        uint32_t sum = 0;
        for (uint32_t i = 0; i < words; i++)
            sum += static_cast<uint32_t>(d[at + 4 * i]) << 24 | d[at + 4 * i + 1] << 16 | d[at + 4 * i + 2] << 8 |
                   d[at + 4 * i + 3];
        be32(at + 8, 0u - sum);
    }
    std::string save(const char *name) const
    {
        std::string p = bd_test_path(name);
        test_files::write_file(p, d);
        return p;
    }
};

bool logged(const std::vector<captured_line> &lines, const std::string &text)
{
    for (const auto &l : lines)
        if (l.text == text) return true;
    return false;
}

image gpt_image(uint32_t count, uint32_t entry_size)
{
    image im(64 * 1024);
    im.dos_entry(0, 0, 0, 0xEE, 1, 127);
    memcpy(&im.d[512], "EFI PART", 8);
    im.le64(512 + 72, 2);
    im.le32(512 + 80, count);
    im.le32(512 + 84, entry_size);
    im.gpt_seal();
    return im;
}

}  // namespace

TEST(LibpartHostile, WalksEndAndKeepWhatWasRead)
{
    log_capture cap;
    // a chain of 200 EBRs: 128 visits, the MBR included
    image chain(512 * 1024);
    chain.dos_entry(0, 0, 0, 0x0F, 10, 500);
    for (uint32_t i = 0; i < 200; i++) {
        size_t at = (10 + 2 * i) * 512;
        chain.dos_entry(at, 0, 0, 0x83, 1, 1);
        chain.dos_entry(at, 1, 0, 0x85, 2 * (i + 1), 2);
    }
    listing got = list_of(chain.save("chain"));
    EXPECT_EQ(got.parts.size(), 127u);
    EXPECT_EQ(got.parts.back(), (part{10 + 2 * 126 + 1, 1, dos_type_name(0x83)}));
    EXPECT_TRUE(logged(cap.take(), "too much nesting exit\n"));

    // a chain that leaves the device keeps the partitions before it
    image off(64 * 1024);
    off.dos_entry(0, 0, 0, 0x83, 1, 10);
    off.dos_entry(0, 1, 0, 0x05, 0x7FFFFFFF, 10);
    got = list_of(off.save("off"));
    EXPECT_EQ(got.parts, (std::vector<part>{{1, 10, dos_type_name(0x83)}}));

}

// The CRC-32s of a GPT's header and entries: a changed or cut table is
// refused, never opened as the windows it names now.
TEST(LibpartHostile, GptChecksumsAndCutArrays)
{
    image good = gpt_image(128, 128);
    good.le64(1024, 1);  // type GUID
    good.le64(1024 + 32, 34);
    good.le64(1024 + 40, 40);
    good.gpt_seal();
    struct {
        const char *name;
        size_t flip;  // a byte changed, 0 for none
        size_t cut;   // the image's new size, 0 to keep it
        const char *err;
    } cases[] = {
        {"whole", 0, 0, ""},
        {"an entry's first sector", 1024 + 32, 0, "GPT partition entries at LBA 2 have a wrong checksum"},
        {"the header's array sector", 512 + 72, 0, "GPT header at LBA 1 has a wrong checksum"},
        {"the array cut", 0, 32 * 512, "GPT partition entries at LBA 2 run past the end of the disk"},
    };
    for (const auto &c : cases) {
        image im = good;
        if (c.flip) im.d[c.flip] ^= 1;
        if (c.cut) im.d.resize(c.cut);
        listing got = list_of(im.save("gpt"));
        EXPECT_EQ(got.err, c.err) << c.name;
        if (c.err[0] == '\0') {
            EXPECT_EQ(got.type, "GPT");
            EXPECT_EQ(got.parts, (std::vector<part>{{34, 7, ""}}));
        } else {
            EXPECT_EQ(got.rc, -2) << c.name;
        }
    }
}

// A chain of extended records that comes back to one it has read is damaged:
// the table is not used (it would list the same partitions over and over).
TEST(LibpartHostile, ExtendedChainsThatLoopFail)
{
    struct {
        const char *name;
        uint32_t back_to;  // the last record's link, relative to the first record
        uint32_t records;
        uint64_t sector;   // where the loop is found
    } cases[] = {
        {"a record links to itself", 0, 1, 100},
        {"the last of three links to the first", 0, 3, 100},
        {"the last of 100 links to the second", 2, 100, 102},
    };
    for (const auto &c : cases) {
        log_capture cap;
        image im(512 * 1024);
        im.dos_entry(0, 0, 0x80, 0x05, 100, 1000);
        for (uint32_t i = 0; i < c.records; i++) {
            const size_t at = (100 + 2 * i) * 512;
            im.dos_entry(at, 0, 0, 0x83, 1, 1);
            im.dos_entry(at, 1, 0, 0x05, i + 1 < c.records ? 2 * (i + 1) : c.back_to, 2);
        }
        listing got = list_of(im.save("loop"));
        const std::string text = "extended partition chain loops at sector " + std::to_string(c.sector);
        EXPECT_EQ(got.rc, -2) << c.name;
        EXPECT_EQ(got.err, text) << c.name;
        EXPECT_TRUE(logged(cap.take(), text + "\n")) << c.name;
    }
    // the MBR itself linking back to sector 0
    image self(64 * 1024);
    self.dos_entry(0, 0, 0, 0x83, 10, 10);
    self.dos_entry(0, 1, 0, 0x0F, 0, 100);
    EXPECT_EQ(list_of(self.save("self")).err, "extended partition chain loops at sector 0");
}

TEST(LibpartHostile, EmptyPartitionIsNoWindow)
{
    // an empty window would open as the whole disk
    image im(64 * 1024);
    im.dos_entry(0, 0, 0, 0x83, 20, 0);
    im.dos_entry(0, 1, 0, 0x83, 40, 10);
    const std::string p = im.save("empty");
    bd_vol_info v = {};
    char err[LIBPART_ERR_SIZE] = "";
    EXPECT_EQ(libpart_get_vol(p.c_str(), 1, &v, err), -1);
    EXPECT_STREQ(err, "vol_idx=1: partition from sector 20 is empty");
    ASSERT_EQ(libpart_get_vol(p.c_str(), 2, &v, err), 0) << err;
    EXPECT_EQ(v.start, 40u * 512);
    EXPECT_EQ(v.size, 10u * 512);
}

TEST(LibpartHostile, DamagedHeadersMeanNoTable)
{
    const std::vector<part> whole = {{0, 128, "disk or volume"}};
    struct {
        const char *name;
        image im;
    } cases[] = {
        {"boot byte 0x12", image(64 * 1024)},
        {"gpt entry size 0", gpt_image(128, 0)},
        {"gpt entry size 96", gpt_image(128, 96)},
        {"gpt count 0xFFFFFFFF", gpt_image(0xFFFFFFFFu, 128)},
        {"apple block size 0", image(64 * 1024)},
    };
    cases[0].im.dos_entry(0, 0, 0x80, 0x83, 1, 10);
    cases[0].im.dos_entry(0, 3, 0x12, 0x83, 20, 10);
    memcpy(&cases[4].im.d[0], "ER\0\0", 4);
    for (auto &c : cases) {
        listing got = list_of(c.im.save("hdr"));
        EXPECT_EQ(got.rc, 0) << c.name;
        EXPECT_EQ(got.type, "volume") << c.name;
        EXPECT_EQ(got.parts, whole) << c.name;
    }
}

TEST(LibpartHostile, AmigaAndAppleWalksAreBounded)
{
    // a PART block whose next link is itself
    image am(64 * 1024);
    memcpy(&am.d[512], "RDSK", 4);
    am.be32(512 + 28, 3);
    am.amiga_sum(512, 64);
    memcpy(&am.d[3 * 512], "PART", 4);
    am.be32(3 * 512 + 16, 3);
    am.be32(3 * 512 + 140, 2);
    am.be32(3 * 512 + 148, 4);
    am.be32(3 * 512 + 164, 1);
    am.be32(3 * 512 + 168, 2);
    am.amiga_sum(3 * 512, 128);
    listing got = list_of(am.save("amiga"));
    EXPECT_EQ(got.type, "AMIGA");
    EXPECT_EQ(got.parts, (std::vector<part>{{8, 16, ""}}));

    // an Apple map claiming 0xFFFFFFFF entries, every block an entry
    image ap(64 * 1024);
    memcpy(&ap.d[0], "ER\x02\x00", 4);
    for (size_t at = 512; at < ap.d.size(); at += 512) {
        memcpy(&ap.d[at], "PM", 2);
        ap.be32(at + 4, 0xFFFFFFFFu);
        ap.be32(at + 8, static_cast<uint32_t>(at / 512));
        ap.be32(at + 12, 1);
    }
    got = list_of(ap.save("apple"));
    EXPECT_EQ(got.type, "APPLE");
    ASSERT_EQ(got.parts.size(), 127u);
    EXPECT_EQ(got.parts.back(), (part{127, 1, ""}));
}
