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
    const size_t len = f->bytes.size() < 112 ? f->bytes.size() : 112;
    int r = smif_qcow_check_init(c, f->bytes.data(), len, f->bytes.size(), mem_read, f, text, sizeof(text));
    if (why) *why = text;
    return r;
}

// The offset of the first cluster of [off, off + len) that cannot be read
// (outside or invalid), UINT64_MAX when there is none; its class in *cls.
uint64_t first_bad(smif_qcow_check *c, uint64_t off, uint64_t len, int *cls = nullptr)
{
    uint64_t run = 0;
    for (uint64_t at = off; at < off + len; at += run) {
        const int k = smif_qcow_run(c, at, off + len - at, &run);
        EXPECT_GT(run, 0u);
        if (k == SMIF_UNIT_LIB || k == SMIF_UNIT_ZERO) continue;
        if (cls) *cls = k;
        return at;
    }
    return UINT64_MAX;
}

uint64_t be64_at(const std::vector<uint8_t> &b, size_t at)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = v << 8 | b[at + i];
    return v;
}

void put_be64(std::vector<uint8_t> &b, size_t at, uint64_t v)
{
    for (int i = 0; i < 8; i++) b[at + i] = (uint8_t)(v >> (56 - 8 * i));
}

// A new folder for the images of one test, whose commands run in it.
std::string image_dir(const char *name)
{
    const std::string dir = bd_test_path(name);
    EXPECT_EQ(bd_test_run("mkdir -p '" + dir + "'"), 0);
    return dir;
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
                uint64_t run = 0;
                const int want = outside ? SMIF_UNIT_OUTSIDE : host[k] >= 0 ? SMIF_UNIT_LIB : SMIF_UNIT_ZERO;
                EXPECT_EQ(smif_qcow_run(&c, k * img.cs + 1, img.cs - 1, &run), want) << k;
                EXPECT_EQ(run, img.cs - 1) << k;
                if (outside && first_bad == UINT64_MAX) first_bad = k * img.cs;
            }
            // one read over the whole disk meets the first cluster lost
            int cls = 0;
            EXPECT_EQ(::first_bad(&c, 0, raw, &cls), first_bad);
            if (first_bad != UINT64_MAX) {
                EXPECT_EQ(cls, SMIF_UNIT_OUTSIDE);
                char why[256];
                smif_qcow_explain(&c, first_bad + 5, cls, why, sizeof(why));
                EXPECT_EQ(std::string(why), "QCOW cluster at offset " + std::to_string(first_bad) +
                                                " lies beyond the end of the file");
            }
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
        int code = -1;               // of a refusal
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
        // features the library cannot read, by name
        {"backing file", 0, 12, 0x1000, "a backing file", -3},
        {"encryption", 0, 32, 2, "encryption", -3},
        {"external data file", 0, 76, 1u << 2, "an external data file", -3},
        {"extended L2 entries", 0, 76, 1u << 4, "extended_l2", -3},
        {"compression type", 0, 76, 1u << 3, "compression type 0", -3},
        {"unknown feature", 0, 76, 1u << 5, "incompatible feature 0x20", -3},
        {"high unknown feature", 0, 72, 1u << 31, "incompatible feature 0x8000000000000000", -3},
        // the dirty and corrupt bits leave the data readable
        {"dirty", 0, 76, 1, nullptr},
        {"corrupt", 0, 76, 2, nullptr},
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
            EXPECT_EQ(r, c.code) << c.name;
            EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
        } else {
            EXPECT_EQ(r, 0) << c.name << ": " << why;
            smif_qcow_check_free(&chk);
        }
    }
}

// A backing file is refused by name (whatever the version), zstd
// compression too; compressed clusters are the library's.
TEST(SmifCheck, QcowBackingFilesAndCompressedClusters)
{
    const std::string dir = image_dir("backing");
    ASSERT_EQ(bd_test_run("cd '" + dir + "' && qemu-img create -q -f qcow2 base.qcow2 1M && "
                          "qemu-img create -q -f raw z.raw 1M && qemu-io -f raw -c 'write -P 0x41 0 1M' z.raw >/dev/null"),
              0);
    struct {
        const char *name;
        const char *make;  // from base.qcow2 or z.raw, into the image
        const char *why;   // nullptr: read, compressed clusters by the library
    } cases[] = {
        {"over.qcow2", "qemu-img create -q -f qcow2 -b base.qcow2 -F qcow2 over.qcow2", "a backing file"},
        {"over.qcow", "qemu-img create -q -f qcow -b base.qcow2 -F qcow2 over.qcow", "a backing file"},
        {"zstd.qcow2", "qemu-img convert -c -f raw -O qcow2 -o compression_type=zstd z.raw zstd.qcow2",
         "zstd compression"},
        {"p.qcow2", "qemu-img convert -c -f raw -O qcow2 z.raw p.qcow2", nullptr},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(bd_test_run("cd '" + dir + "' && " + k.make), 0);
        mem_file f{test_files::read_bytes(dir + "/" + k.name)};
        smif_qcow_check c;
        std::string why;
        const int r = init(&c, &f, &why);
        if (k.why) {
            EXPECT_EQ(r, -3);
            EXPECT_EQ(why, k.why);
            continue;
        }
        ASSERT_EQ(r, 0) << why;
        uint64_t run = 0;
        EXPECT_EQ(smif_qcow_run(&c, 0, 1 << 20, &run), SMIF_UNIT_LIB);
        EXPECT_EQ(run, 1u << 20);
        smif_qcow_check_free(&c);
    }
}

// Each L2 entry is read as qemu reads it: zeros where qemu reads zeros (the
// zero flag of version 3, with or without an offset, and an unallocated
// entry), the library where qemu reads the cluster; an entry that qemu
// refuses, or whose reserved bits the library would take as an offset, is
// invalid.  qemu-img is asked about every case.
TEST(SmifCheck, QcowEntriesReadAsQemuReadsThem)
{
    const size_t raw = 1 << 20;
    const uint64_t cs = 65536;
    std::string v3_path, v2_path;
    const std::vector<uint8_t> v3 = make_image("e3.qcow2", "-O qcow2", raw, 11, &v3_path);
    const std::vector<uint8_t> v2 = make_image("e2.qcow2", "-O qcow2 -o compat=0.10", raw, 11, &v2_path);
    const uint64_t copied = 1ull << 63;
    // the host offset of the first cluster, the same in both images
    const uint64_t cluster = be64_at(v3, be64_at(v3, be64_at(v3, 40)) & 0x00fffffffffffe00ull) & ~copied;
    ASSERT_EQ(cluster, be64_at(v2, be64_at(v2, be64_at(v2, 40)) & 0x00fffffffffffe00ull) & ~copied);
    enum { zeros, data, refused };  // what qemu-img reads
    struct {
        int version;
        uint64_t entry;  // of cluster 0
        int cls;
        int qemu;
        const char *why;  // of an invalid entry
    } cases[] = {
        {3, 0, SMIF_UNIT_ZERO, zeros, nullptr},
        {3, 1, SMIF_UNIT_ZERO, zeros, nullptr},
        {3, 0x23, SMIF_UNIT_ZERO, zeros, nullptr},  // the zero flag goes before reserved bits
        {3, copied | cluster | 1, SMIF_UNIT_ZERO, zeros, nullptr},  // a preallocated zero cluster
        {3, copied, SMIF_UNIT_ZERO, zeros, nullptr},
        {3, copied | cluster, SMIF_UNIT_LIB, data, nullptr},
        {3, copied | cluster | 0x100, SMIF_UNIT_LIB, data, nullptr},
        {3, 0x2, SMIF_UNIT_INVALID, zeros, "is unallocated but has reserved bits set"},
        {3, 0x100, SMIF_UNIT_INVALID, zeros, "is unallocated but has reserved bits set"},
        {3, 0x200, SMIF_UNIT_INVALID, refused, "names an offset that is not cluster-aligned"},
        {3, 0x400, SMIF_UNIT_INVALID, refused, "names an offset that is not cluster-aligned"},
        {3, copied | (cluster + 0x200) | 1, SMIF_UNIT_INVALID, refused, "names an offset that is not cluster-aligned"},
        {3, copied | cluster | (1ull << 56), SMIF_UNIT_INVALID, data, "has reserved bits among bits 56-61 set"},
        {3, 1ull << 56, SMIF_UNIT_INVALID, zeros, "has reserved bits among bits 56-61 set"},
        {2, 1, SMIF_UNIT_INVALID, refused, "has bit 0 set, reserved in version 2"},
        {2, copied | cluster | 1, SMIF_UNIT_INVALID, refused, "has bit 0 set, reserved in version 2"},
        {2, copied | cluster, SMIF_UNIT_LIB, data, nullptr},
        {2, 0, SMIF_UNIT_ZERO, zeros, nullptr},
    };
    const std::string bad = bd_test_path("bad.qcow2");
    for (const auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.version) + " " + std::to_string(k.entry));
        mem_file f{k.version == 3 ? v3 : v2};
        const uint64_t l2 = be64_at(f.bytes, be64_at(f.bytes, 40)) & 0x00fffffffffffe00ull;
        put_be64(f.bytes, l2, k.entry);
        test_files::write_file(bad, f.bytes);
        std::string first;
        const std::string back = bd_test_path("bad.raw");
        const int q = bd_test_run("qemu-img convert -O raw '" + bad + "' '" + back + "' 2>/dev/null && od -An -tx1 -N8 '" +
                                      back + "' | tr -d ' \\n'",
                                  &first);
        const int qemu = q != 0 ? refused : first == std::string(16, '0') ? zeros : data;
        EXPECT_EQ(qemu, k.qemu) << first;
        smif_qcow_check c;
        ASSERT_EQ(init(&c, &f), 0);
        uint64_t run = 0;
        // the run goes on over the next cluster, a data cluster, only from data
        EXPECT_EQ(smif_qcow_run(&c, 100, 2 * cs, &run), k.cls);
        EXPECT_EQ(run, k.cls == SMIF_UNIT_LIB ? 2 * cs : cs - 100);
        if (k.why) {
            char why[256];
            smif_qcow_explain(&c, 100, k.cls, why, sizeof(why));
            char entry[40];
            snprintf(entry, sizeof(entry), "0x%016llx", (unsigned long long)k.entry);
            EXPECT_EQ(std::string(why), "QCOW cluster at offset 0: L2 entry " + std::string(entry) +
                                            " at file offset " + std::to_string(l2) + " " + k.why);
        }
        smif_qcow_check_free(&c);
    }
}

// After a guest's writes of zeros and discards, the clusters that qemu-img
// map calls zero are the ones read as zeros, in runs that span tables;
// an L1 entry whose table is not cluster-aligned fails every cluster of it.
TEST(SmifCheck, QcowZeroClustersAndTables)
{
    std::string path;
    make_image("zc.qcow2", "-O qcow2 -o cluster_size=4096", 4 << 20, 13, &path);
    ASSERT_EQ(bd_test_run("qemu-io -c 'write -z 0 65536' -c 'write -z 1048576 131072' -c 'discard 2097152 2097152' "
                          "-c 'write -z -u 3145728 8192' '" + path + "' >/dev/null"),
              0);
    mem_file f{test_files::read_bytes(path)};
    std::string map;
    ASSERT_EQ(bd_test_run("qemu-img map --output=json '" + path + "' | grep -o '\"start\": [0-9]*, \"length\": "
                          "[0-9]*, [^}]*\"zero\": [a-z]*' | sed 's/[^0-9 a-z]//g'",
                          &map),
              0);
    smif_qcow_check c;
    ASSERT_EQ(init(&c, &f), 0);
    unsigned long long start = 0, len = 0;
    char depth[8], present[8], zero[8];
    int spans = 0;
    for (const char *p = map.c_str();
         sscanf(p, "start %llu length %llu depth %7s present %7s zero %7s", &start, &len, depth, present, zero) == 5 ||
         sscanf(p, "start %llu length %llu depth %7s zero %7s", &start, &len, depth, zero) == 4;) {
        spans++;
        uint64_t run = 0;
        EXPECT_EQ(smif_qcow_run(&c, start, len, &run), strcmp(zero, "true") == 0 ? SMIF_UNIT_ZERO : SMIF_UNIT_LIB)
            << start;
        EXPECT_EQ(run, len) << start;
        p = strchr(p, '\n');
        if (!p) break;
        p++;
    }
    EXPECT_GE(spans, 5) << map;
    smif_qcow_check_free(&c);
    // the L2 table of the second MiB (and of no other) at an unaligned offset
    const uint64_t l1 = be64_at(f.bytes, 40);
    const uint64_t span = 4096ull * 512;
    put_be64(f.bytes, l1 + 8, be64_at(f.bytes, l1 + 8) + 512);
    ASSERT_EQ(init(&c, &f), 0);
    int cls = 0;
    EXPECT_EQ(first_bad(&c, 0, 4 << 20, &cls), span);
    EXPECT_EQ(cls, SMIF_UNIT_INVALID);
    EXPECT_EQ(first_bad(&c, 0, span), UINT64_MAX);
    char why[256];
    smif_qcow_explain(&c, span + 9999, cls, why, sizeof(why));
    EXPECT_NE(strstr(why, "L1 entry"), nullptr) << why;
    EXPECT_NE(strstr(why, "not cluster-aligned"), nullptr) << why;
    smif_qcow_check_free(&c);
}

namespace {

// The files of a VMDK image's extents.
struct extent_files {
    std::vector<mem_file> files;
};

int extent_read(void *ctx, uint32_t e, uint64_t off, void *buf, size_t len)
{
    auto *x = static_cast<extent_files *>(ctx);
    return e < x->files.size() ? mem_read(&x->files[e], off, buf, len) : -1;
}

// The extents of the image at path as its descriptor places them (a text
// file, or the text in a monolithic sparse file), their files in *files.
std::vector<smif_vmdk_extent_info> vmdk_extents(const std::string &path, extent_files *files,
                                                std::vector<std::string> *names)
{
    std::string text;
    EXPECT_EQ(bd_test_run("strings -n 3 '" + path + "' | grep -E '^(RW|RDONLY) [0-9]+ '", &text), 0);
    std::vector<smif_vmdk_extent_info> out;
    names->clear();
    files->files.clear();
    char kind[16], name[256];
    unsigned long long sectors = 0;
    uint64_t start = 0;
    const std::string dir = path.substr(0, path.rfind('/') + 1);
    for (const char *p = text.c_str(); sscanf(p, "%*s %llu %15s \"%255[^\"]\"", &sectors, kind, name) == 3;) {
        names->push_back(name);
        files->files.push_back(mem_file{test_files::read_bytes(dir + name)});
        out.push_back({start, sectors * 512, files->files.back().bytes.size(), strcmp(kind, "SPARSE") == 0, ""});
        start += sectors * 512;
        p = strchr(p, '\n');
        if (!p) break;
        p++;
    }
    for (size_t i = 0; i < out.size(); i++) out[i].name = (*names)[i].c_str();
    return out;
}

}  // namespace

// The grains that qemu-img map calls zero (unallocated, and zeroed grains
// where the header allows them) read as zeros, the others are the
// library's, over every sparse kind qemu makes and across extents.
TEST(SmifCheck, VmdkGrainsReadAsQemuReadsThem)
{
    const uint64_t gib = 1ull << 30;
    struct {
        const char *name;
        const char *make;  // from image.raw (4 MiB)
        const char *io;    // qemu-io commands on the image, their offsets from base
        uint64_t base;
        bool zeros;        // whether some grains read as zeros
    } cases[] = {
        {"zg.vmdk", "qemu-img convert -f raw -O vmdk -o subformat=monolithicSparse,zeroed_grain=on image.raw zg.vmdk",
         "-c 'write -z 0 65536' -c 'write -z 1048576 131072' -c 'discard 2097152 131072'", 0, true},
        // without the flag qemu writes the zeros as data
        {"ms.vmdk", "qemu-img convert -f raw -O vmdk -o subformat=monolithicSparse image.raw ms.vmdk",
         "-c 'write -z 0 65536' -c 'discard 2097152 131072'", 0, false},
        {"so.vmdk", "qemu-img convert -f raw -O vmdk -o subformat=streamOptimized image.raw so.vmdk", nullptr, 0,
         false},
        {"t2.vmdk", "qemu-img create -q -f vmdk -o subformat=twoGbMaxExtentSparse,zeroed_grain=on t2.vmdk 5G",
         "-c 'write -P 7 %llu 196608' -c 'write -z %llu 65536' -c 'write -P 9 %llu 65536'", 2 * gib - 65536, true},
    };
    const std::string dir = image_dir("grains");
    test_files::write_file(dir + "/image.raw", bd_test_bytes(4 << 20, 17));
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const std::string path = dir + "/" + k.name;
        ASSERT_EQ(bd_test_run("cd '" + dir + "' && " + k.make), 0);
        if (k.io) {
            char io[512];
            snprintf(io, sizeof(io), k.io, (unsigned long long)k.base, (unsigned long long)(k.base + 65536),
                     (unsigned long long)(k.base + 2 * gib));
            ASSERT_EQ(bd_test_run("qemu-io -f vmdk " + std::string(io) + " '" + path + "' >/dev/null"), 0);
        }
        extent_files files;
        std::vector<std::string> names;
        const std::vector<smif_vmdk_extent_info> ext = vmdk_extents(path, &files, &names);
        ASSERT_FALSE(ext.empty());
        smif_vmdk_check c;
        char why[512] = "";
        ASSERT_EQ(smif_vmdk_check_init(&c, ext.data(), (uint32_t)ext.size(), extent_read, &files, why, sizeof(why)), 0)
            << why;
        std::string map;
        ASSERT_EQ(bd_test_run("qemu-img map -f vmdk --output=json '" + path +
                                  "' | grep -o '\"start\": [0-9]*, \"length\": [0-9]*, [^}]*\"zero\": [a-z]*' | "
                                  "sed 's/[^0-9 a-z]//g'",
                              &map),
                  0);
        unsigned long long start = 0, len = 0;
        char depth[8], present[8], zero[8];
        int spans = 0, zero_spans = 0;
        for (const char *p = map.c_str();
             sscanf(p, "start %llu length %llu depth %7s present %7s zero %7s", &start, &len, depth, present, zero) ==
             5;) {
            spans++;
            const bool z = strcmp(zero, "true") == 0;
            zero_spans += z;
            // one grain at a time across the span (spans may cover several extents)
            for (uint64_t at = start; at < start + len;) {
                uint64_t run = 0;
                EXPECT_EQ(smif_vmdk_run(&c, at, start + len - at, &run), z ? SMIF_UNIT_ZERO : SMIF_UNIT_LIB) << at;
                ASSERT_GT(run, 0u);
                at += run;
            }
            p = strchr(p, '\n');
            if (!p) break;
            p++;
        }
        EXPECT_GE(spans, 1) << map;
        EXPECT_EQ(zero_spans > 0, k.zeros) << map;
        smif_vmdk_check_free(&c);
    }
}

// A cut sparse file fails at the first grain it lost (a stream-optimised
// one at the first compressed grain whose data it lost), with the grain,
// its entry and the file's size named; a grain directory outside the file
// fails the open.
TEST(SmifCheck, VmdkGrainsBeyondACutAreFound)
{
    const std::string dir = image_dir("cut");
    test_files::write_file(dir + "/image.raw", bd_test_bytes(2 << 20, 19));
    for (const char *kind : {"monolithicSparse", "streamOptimized"}) {
        SCOPED_TRACE(kind);
        const std::string path = dir + "/cut.vmdk";
        ASSERT_EQ(bd_test_run("cd '" + dir + "' && qemu-img convert -f raw -O vmdk -o subformat=" +
                              std::string(kind) + " image.raw cut.vmdk"),
                  0);
        const std::vector<uint8_t> whole = test_files::read_bytes(path);
        const size_t cut = whole.size() - 70000;
        extent_files files{{mem_file{std::vector<uint8_t>(whole.begin(), whole.begin() + (ptrdiff_t)cut)}}};
        const smif_vmdk_extent_info ext = {0, 2 << 20, cut, true, "cut.vmdk"};
        smif_vmdk_check c;
        char why[512] = "";
        ASSERT_EQ(smif_vmdk_check_init(&c, &ext, 1, extent_read, &files, why, sizeof(why)), 0) << why;
        uint64_t run = 0, at = 0;
        int cls = SMIF_UNIT_LIB;
        for (; at < (2u << 20); at += run) {
            cls = smif_vmdk_run(&c, at, (2u << 20) - at, &run);
            if (cls != SMIF_UNIT_LIB) break;
        }
        EXPECT_EQ(cls, SMIF_UNIT_OUTSIDE);
        // qemu made the grains in order: the lost ones are the last
        EXPECT_GT(at, 1u << 20);
        EXPECT_EQ(at % 65536, 0u);
        smif_vmdk_explain(&c, at + 3, cls, why, sizeof(why));
        const std::string g = "grain " + std::to_string(at / 65536) + " at offset " + std::to_string(at) + ": its ";
        EXPECT_EQ(std::string(why).rfind(g, 0), 0u) << why;
        EXPECT_NE(strstr(why, "beyond the end of the file"), nullptr) << why;
        EXPECT_NE(strstr(why, ("the file has " + std::to_string(cut) + " bytes").c_str()), nullptr) << why;
        smif_vmdk_check_free(&c);
        // the grain directory beyond a cut before it
        uint64_t gd = 0;
        for (int i = 7; i >= 0; i--) gd = gd << 8 | whole[56 + i];
        files.files[0].bytes.resize(gd * 512 + 2);
        const smif_vmdk_extent_info early = {0, 2 << 20, gd * 512 + 2, true, "cut.vmdk"};
        EXPECT_EQ(smif_vmdk_check_init(&c, &early, 1, extent_read, &files, why, sizeof(why)), -1);
        EXPECT_NE(strstr(why, "grain directory"), nullptr) << why;
    }
}

// A stream-optimised image whose header leaves the grain directory's place
// to the footer (as other writers make them): the footer is read, and the
// grains are the same; without a footer the open fails.
TEST(SmifCheck, VmdkFooterPlacesTheGrainDirectory)
{
    const std::string dir = image_dir("footer");
    test_files::write_file(dir + "/image.raw", bd_test_bytes(1 << 20, 23));
    ASSERT_EQ(bd_test_run("cd '" + dir + "' && qemu-img convert -f raw -O vmdk -o subformat=streamOptimized image.raw "
                          "so.vmdk"),
              0);
    const std::vector<uint8_t> plain = test_files::read_bytes(dir + "/so.vmdk");
    // footer marker, footer (the header as it is), end-of-stream marker
    std::vector<uint8_t> ended = plain;
    std::vector<uint8_t> marker(512);
    marker[0] = 1;
    marker[12] = 3;
    ended.insert(ended.end(), marker.begin(), marker.end());
    ended.insert(ended.end(), plain.begin(), plain.begin() + 512);
    ended.resize(ended.size() + 512);
    memset(ended.data() + 56, 0xff, 8);
    std::vector<uint8_t> unended = ended;
    unended[unended.size() - 1024] ^= 1;
    const std::vector<uint8_t> *images[] = {&plain, &ended, &unended};
    for (const std::vector<uint8_t> *bytes : images) {
        extent_files files{{mem_file{*bytes}}};
        const smif_vmdk_extent_info ext = {0, 1 << 20, bytes->size(), true, "so.vmdk"};
        smif_vmdk_check c;
        char why[512] = "";
        const int r = smif_vmdk_check_init(&c, &ext, 1, extent_read, &files, why, sizeof(why));
        if (bytes == &unended) {
            EXPECT_EQ(r, -1);
            EXPECT_NE(strstr(why, "has no footer"), nullptr) << why;
            continue;
        }
        ASSERT_EQ(r, 0) << why;
        EXPECT_EQ(c.ext[0].gd_offset, 512 * (uint64_t)(plain[56] | plain[57] << 8));
        uint64_t run = 0;
        EXPECT_EQ(smif_vmdk_run(&c, 0, 1 << 20, &run), SMIF_UNIT_LIB);
        EXPECT_EQ(run, 1u << 20);
        smif_vmdk_check_free(&c);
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
