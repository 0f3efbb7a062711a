// The image checks beside the format libraries, over images that qemu-img
// makes: where a cut QCOW file loses its clusters (qemu-img map places
// them), which VHD and VHDX records carry a checksum, and the sector runs
// of EWF checksum errors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bd_test_env.h"
#include "libblock/bd_smif/smif_check.h"

namespace {

// An image file as bytes; reads past its end fail like a cut file's.
struct mem_file {
    std::vector<uint8_t> bytes;
};

int mem_read(void *ctx, uint64_t off, void *buf, size_t len)
{
    const auto *f = static_cast<const mem_file *>(ctx);
    if (off > f->bytes.size() || len > f->bytes.size() - off) return -1;
    memcpy(buf, f->bytes.data() + off, len);
    return 0;
}

// An image made of raw_size bytes of seed; its path in *path.
std::vector<uint8_t> make_image(const char *name, const std::string &args, size_t raw_size, uint32_t seed,
                                std::string *path = nullptr)
{
    const std::string raw = bd_test_path("image.raw");
    test_files::write_file(raw, bd_test_bytes(raw_size, seed));
    const std::string img = bd_test_path(name);
    if (path) *path = img;
    EXPECT_EQ(bd_test_run("qemu-img convert -f raw " + args + " '" + raw + "' '" + img + "'"), 0);
    return test_files::read_bytes(img);
}

// The host offset of every allocated cluster of an image, by virtual
// cluster number, from qemu-img map (-1: not allocated).
std::vector<int64_t> host_clusters(const std::string &img, uint64_t size, uint64_t cs)
{
    std::string out;
    EXPECT_EQ(bd_test_run("qemu-img map --output=json '" + img +
                              "' | sed -n 's/.*\"start\": *\\([0-9]*\\), *\"length\": *\\([0-9]*\\).*\"data\": "
                              "*true, *\"offset\": *\\([0-9]*\\).*/\\1 \\2 \\3/p'",
                          &out),
              0);
    std::vector<int64_t> host((size + cs - 1) / cs, -1);
    unsigned long long start = 0, len = 0, off = 0;
    for (const char *p = out.c_str(); sscanf(p, "%llu %llu %llu", &start, &len, &off) == 3;) {
        for (uint64_t k = 0; k < len; k += cs) host[(start + k) / cs] = (int64_t)(off + k);
        p = strchr(p, '\n');
        if (!p) break;
        p++;
    }
    return host;
}

int init(smif_qcow_check *c, mem_file *f, std::string *why = nullptr)
{
    char text[256] = "";
    const size_t len = f->bytes.size() < 104 ? f->bytes.size() : 104;
    int r = smif_qcow_check_init(c, f->bytes.data(), len, f->bytes.size(), mem_read, f, text, sizeof(text));
    if (why) *why = text;
    return r;
}

}  // namespace

TEST(SmifCheck, SectorRunsMeetReads)
{
    struct {
        uint64_t start, count;
        uint32_t bps;
        uint64_t off, len;
        bool want;
    } cases[] = {
        {960, 64, 512, 491520, 1, true},           // first byte of the run
        {960, 64, 512, 524287, 4096, true},        // last byte
        {960, 64, 512, 524288, 4096, false},       // just after
        {960, 64, 512, 487424, 4096, false},       // just before
        {960, 64, 512, 0, 4194304, true},          // a read around it
        {960, 64, 4096, 3932160, 1, true},         // 4 KiB sectors
        {960, 0, 512, 491520, 4096, false},        // an empty run
        {960, 64, 512, 491520, 0, false},          // an empty read
        {UINT64_MAX - 1, 2, 512, UINT64_MAX - 10, 10, false},  // runs past 2^64 bytes: no wrap
        {UINT64_MAX / 512, 8, 512, UINT64_MAX - 600, 600, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(smif_sectors_meet(c.start, c.count, c.bps, c.off, c.len), c.want)
            << c.start << "+" << c.count << " " << c.off << "+" << c.len;
}

TEST(SmifCheck, VhdAndVhdxRecordsWithAWrongChecksumAreRefused)
{
    const size_t raw = 3 << 20;
    mem_file dyn{make_image("d.vhd", "-O vpc -o subformat=dynamic,force_size=on", raw, 3)};
    mem_file fixed{make_image("f.vhd", "-O vpc -o subformat=fixed,force_size=on", raw, 3)};
    mem_file vhdx{make_image("x.vhdx", "-O vhdx", raw, 3)};
    const size_t dyn_end = dyn.bytes.size() - 512;
    const size_t fixed_end = fixed.bytes.size() - 512;
    uint64_t dyn_header = 0;
    for (int i = 0; i < 8; i++) dyn_header = dyn_header << 8 | dyn.bytes[dyn_end + 16 + i];
    constexpr size_t none = SIZE_MAX;
    struct {
        const char *name;
        mem_file *file;
        size_t flip[2];  // bytes whose low bit flips
        const char *why;
    } cases[] = {
        {"dynamic", &dyn, {none, none}, nullptr},
        {"fixed", &fixed, {none, none}, nullptr},
        {"vhdx", &vhdx, {none, none}, nullptr},
        {"dynamic footer", &dyn, {dyn_end + 40, none}, "VHD footer at offset"},
        {"dynamic footer checksum", &dyn, {dyn_end + 67, none}, "VHD footer at offset"},
        {"fixed footer", &fixed, {fixed_end + 48, none}, "VHD footer at offset"},
        {"footer copy", &dyn, {20, none}, "VHD footer copy at offset 0 "},
        {"dynamic header", &dyn, {dyn_header + 32, none}, "VHD dynamic disk header at offset"},
        {"dynamic header parent", &dyn, {dyn_header + 40, none}, "VHD dynamic disk header at offset"},
        // a VHDX file is read while one of its two headers holds
        {"vhdx first header", &vhdx, {65536 + 64, none}, nullptr},
        {"vhdx second header", &vhdx, {131072 + 4, none}, nullptr},
        {"vhdx both headers", &vhdx, {65536 + 64, 131072 + 4}, "VHDX headers at offsets 65536 and 131072"},
        {"vhdx signatures", &vhdx, {65536, 131072}, "VHDX headers at offsets 65536 and 131072"},
        // data carries no checksum
        {"fixed data", &fixed, {1000, none}, nullptr},
        {"dynamic data", &dyn, {dyn.bytes.size() - 4096, none}, nullptr},
    };
    for (const auto &c : cases) {
        mem_file f = *c.file;
        for (size_t at : c.flip)
            if (at != none) f.bytes[at] ^= 1;
        char why[256] = "";
        const int r = smif_vhd_check(f.bytes.size(), mem_read, &f, why, sizeof(why));
        if (!c.why) {
            EXPECT_EQ(r, 0) << c.name << ": " << why;
            continue;
        }
        EXPECT_EQ(r, -1) << c.name;
        EXPECT_NE(strstr(why, c.why), nullptr) << c.name << ": " << why;
        EXPECT_NE(strstr(why, "checksum"), nullptr) << c.name << ": " << why;
    }
    // a dynamic header placed beyond the file, with a footer that is right
    mem_file f = dyn;
    for (size_t at : {dyn_end, size_t(0)}) {
        f.bytes[at + 16] = 0x7f;
        memset(f.bytes.data() + at + 64, 0, 4);
        const uint32_t sum = smif_vhd_checksum(f.bytes.data() + at, 512, 64);
        for (int i = 0; i < 4; i++) f.bytes[at + 64 + i] = (uint8_t)(sum >> (24 - 8 * i));
    }
    char why[256] = "";
    EXPECT_EQ(smif_vhd_check(f.bytes.size(), mem_read, &f, why, sizeof(why)), -1);
    EXPECT_NE(strstr(why, "lies outside the file"), nullptr) << why;
}

// Cut at many points, the clusters that the checks refuse are exactly those
// that qemu-img map places (wholly or in part) beyond the cut; reads of the
// rest pass.  Version 2 with 64 KiB and 4 KiB clusters, and version 1.
TEST(SmifCheck, QcowClustersBeyondACutAreFound)
{
    const size_t raw = 2 << 20;
    struct {
        const char *name;
        const char *args;
        uint64_t cs;
    } images[] = {
        {"c64.qcow2", "-O qcow2", 65536},
        {"c4.qcow2", "-O qcow2 -o cluster_size=4096", 4096},
        {"v1.qcow", "-O qcow", 4096},
    };
    for (const auto &img : images) {
        SCOPED_TRACE(img.name);
        std::string path;
        mem_file whole{make_image(img.name, img.args, raw, 7, &path)};
        const std::vector<int64_t> host = host_clusters(path, raw, img.cs);
        int64_t first_data = INT64_MAX;
        for (int64_t h : host)
            if (h >= 0 && h < first_data) first_data = h;
        ASSERT_NE(first_data, INT64_MAX);
        const uint64_t n = whole.bytes.size();
        for (uint64_t cut : {n, n - 1, n - img.cs, n / 2 + 1000, (uint64_t)first_data + img.cs + 17}) {
            SCOPED_TRACE(cut);
            mem_file f{std::vector<uint8_t>(whole.bytes.begin(), whole.bytes.begin() + (ptrdiff_t)cut)};
            smif_qcow_check c;
            ASSERT_EQ(init(&c, &f), 0);
            uint64_t first_bad = UINT64_MAX;
            for (size_t k = 0; k < host.size(); k++) {
                const bool outside = host[k] >= 0 && (uint64_t)host[k] + img.cs > cut;
                uint64_t bad = 0;
                EXPECT_EQ(smif_qcow_check_range(&c, k * img.cs, img.cs, &bad), outside ? 1 : 0) << k;
                if (!outside) continue;
                EXPECT_EQ(bad, k * img.cs);
                if (first_bad == UINT64_MAX) first_bad = k * img.cs;
            }
            // one read over the whole disk names the first cluster lost
            uint64_t bad = 0;
            EXPECT_EQ(smif_qcow_check_range(&c, 0, raw, &bad), first_bad == UINT64_MAX ? 0 : 1);
            EXPECT_EQ(bad, first_bad == UINT64_MAX ? 0 : first_bad);
            smif_qcow_check_free(&c);
        }
    }
}

TEST(SmifCheck, QcowHeadersAndTables)
{
    const std::vector<uint8_t> whole = make_image("h.qcow2", "-O qcow2", 1 << 20, 9);
    uint64_t l1 = 0;
    for (int i = 0; i < 8; i++) l1 = l1 << 8 | whole[40 + i];
    auto set32 = [](std::vector<uint8_t> &b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (24 - 8 * i));
    };
    struct {
        const char *name;
        size_t cut;                  // 0: whole
        size_t field;                // 32-bit field set to value (0: none)
        uint32_t value;
        const char *why;             // nullptr: accepted
    } cases[] = {
        {"whole", 0, 0, 0, nullptr},
        {"cut in the header", 60, 0, 0, "QCOW"},
        {"cut before the L1 table", (size_t)l1 + 4, 0, 0, "L1 table at offset"},
        {"no magic", 0, 0, 0x51464900, "no QCOW header"},
        {"version 4", 0, 4, 4, "version 4"},
        {"cluster bits 22", 0, 20, 22, "cluster bits 22"},
        {"cluster bits 8", 0, 20, 8, "cluster bits 8"},
        {"L1 table too small", 0, 36, 0, "too small"},
        {"L1 table past the end", 0, 36, 0x100000, "L1 table at offset"},
    };
    for (const auto &c : cases) {
        mem_file f{whole};
        if (c.cut) f.bytes.resize(c.cut);
        if (c.field) set32(f.bytes, c.field, c.value);
        if (strcmp(c.name, "no magic") == 0) set32(f.bytes, 0, c.value);
        smif_qcow_check chk;
        std::string why;
        const int r = init(&chk, &f, &why);
        if (c.why) {
            EXPECT_EQ(r, -1) << c.name;
            EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
        } else {
            EXPECT_EQ(r, 0) << c.name << ": " << why;
            smif_qcow_check_free(&chk);
        }
    }
}

// A backing file or compressed clusters: left to the library as before.
TEST(SmifCheck, QcowBackingFilesAndCompressedClustersAreNotChecked)
{
    const std::string base = bd_test_path("base.qcow2");
    ASSERT_EQ(bd_test_run("qemu-img create -q -f qcow2 '" + base + "' 1M"), 0);
    const std::string over = bd_test_path("over.qcow2");
    ASSERT_EQ(bd_test_run("qemu-img create -q -f qcow2 -b '" + base + "' -F qcow2 '" + over +
                          "' && qemu-io -c 'write -P 7 0 64k' '" + over + "' >/dev/null"),
              0);
    std::vector<uint8_t> zeros(1 << 20);
    const std::string text = bd_test_path("z.raw");
    test_files::write_file(text, zeros);
    const std::string packed = bd_test_path("p.qcow2");
    ASSERT_EQ(bd_test_run("qemu-io -f raw -c 'write -P 0x41 0 1M' '" + text + "' >/dev/null && qemu-img convert -c "
                          "-f raw -O qcow2 '" + text + "' '" + packed + "'"),
              0);
    auto be64 = [](const std::vector<uint8_t> &b, size_t at) {
        uint64_t v = 0;
        for (int i = 0; i < 8; i++) v = v << 8 | b[at + i];
        return v;
    };
    for (const std::string &img : {over, packed}) {
        SCOPED_TRACE(img);
        std::vector<uint8_t> b = test_files::read_bytes(img);
        // cut after the first L2 table: its data clusters are gone
        const uint64_t l2 = be64(b, be64(b, 40)) & 0x00fffffffffffe00ull;
        ASSERT_GT(l2, 0u);
        ASSERT_LT(l2 + 65536, b.size());
        mem_file f{std::vector<uint8_t>(b.begin(), b.begin() + (ptrdiff_t)(l2 + 65536))};
        smif_qcow_check c;
        ASSERT_EQ(init(&c, &f), 0);
        EXPECT_EQ(c.lay.unchecked, img == over);
        uint64_t bad = 0;
        EXPECT_EQ(smif_qcow_check_range(&c, 0, 1 << 20, &bad), 0);
        smif_qcow_check_free(&c);
    }
}

TEST(SmifCheck, SplitPieceNumbers)
{
    const struct {
        const char *last, *name;
        int64_t want;
    } cases[] = {
        {"s.001", "s.001", 1},   {"s.001", "s.017", 17},   {"disk.000", "disk.123", 123},
        {"a.b.002", "a.b.009", 9},
        {"s.001", "s.01", -1},   {"s.001", "s.0001", -1},  {"s.001", "t.002", -1},
        {"s.001", "s.00x", -1},  {"s.001", "s.002.bak", -1}, {"s.001", "xs.002", -1},
        {"noext", "noext", -1},  {"s.", "s.", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.last) + " " + c.name);
        EXPECT_EQ(smif_split_number(c.last, c.name), c.want);
    }
}
