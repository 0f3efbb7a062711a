// The walks over EWF segment files, over sets that ewfacquire makes: whole
// sets fit, and each kind of fault is found in the segment that has it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bd_test_env.h"
#include "libblock/bd_smif/smif_ewf.h"

namespace {

using bytes = std::vector<uint8_t>;

// Builds real segment sets with ewfacquire and feeds them to the segment reader from memory, whole
// and damaged. The first test reads every segment, checks its facts and its fit with the first
// one, then runs the fault search over the whole set. The second takes a copy of one segment per
// case, damages it and compares the result code and the start of the message. The helpers walk the
// chain of section descriptors to find the bytes to change, and put checksums right again where
// the checksum itself is not the fault under test.
int mem_read(void *ctx, uint64_t off, void *buf, size_t len)
{
    const auto *f = static_cast<const bytes *>(ctx);
    // The offset is checked first, so the subtraction cannot wrap; a sum of offset and length
    // could overflow and let a bad range through.
    if (off > f->size() || len > f->size() - off) return -1;
    memcpy(buf, f->data() + off, len);
    return 0;
}

uint64_t le64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
    return v;
}

void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

// The offsets of the section descriptors of a segment, in order.
std::vector<size_t> descriptors(const bytes &seg)
{
    std::vector<size_t> out;
    // The first descriptor follows the 13-byte file header. Each is 76 bytes, so one that is cut
    // off at the end of the segment is left out.
    for (size_t off = 13; off + 76 <= seg.size();) {
        out.push_back(off);
        const uint64_t next = le64(&seg[off + 16]);
        // An offset that does not move forward ends the walk; a section that points to itself
        // would otherwise loop forever.
        if (next <= off) break;
        off = next;
    }
    return out;
}

// The descriptor of the section of that type (its checksum made right
// after fix changed it).
size_t section(const bytes &seg, const char *type)
{
    // Comparing up to 16 bytes includes the NUL after a short name, so "table" does not match a
    // "table2" section.
    for (size_t off : descriptors(seg))
        if (strncmp(reinterpret_cast<const char *>(&seg[off]), type, 16) == 0) return off;
    ADD_FAILURE() << "no " << type << " section";
    return 13;
}

// Writes the Adler-32 of len bytes directly behind them, low byte first. For a descriptor that is
// 72 bytes plus 4, which makes its 76.
void resum(bytes &seg, size_t at, size_t len) { put_le32(&seg[at + len], uint32_t(adler32(1, &seg[at], uInt(len)))); }

// A set of n MiB in 1 MiB segments; its segment files' names.
std::vector<std::string> acquire(const char *stem, int mib, uint32_t seed)
{
    const std::string raw = bd_test_path("ewf_src.raw");
    test_files::write_file(raw, bd_test_bytes(size_t(mib) << 20, seed));
    const std::string target = bd_test_path(stem);
    EXPECT_EQ(bd_test_run("ewfacquire -u -q -c none -S 1.0MiB -t '" + target + "' '" + raw + "' >/dev/null"), 0);
    std::vector<std::string> names;
    // Names run .E01, .E02 and so on; the first one that reads as empty ends the list.
    for (int i = 1;; i++) {
        char name[16];
        snprintf(name, sizeof(name), ".E%02d", i);
        if (test_files::read_bytes(target + name).empty()) break;
        names.push_back(target + name);
    }
    return names;
}

// The text starts empty and is copied out after every call, so nothing of an earlier message stays
// in why.
int read_segment(const bytes &seg, smif_ewf_segment *out, std::string *why)
{
    char text[512] = "";
    const int r = smif_ewf_segment_read(seg.size(), mem_read, const_cast<bytes *>(&seg), out, text, sizeof(text));
    *why = text;
    return r;
}

}  // namespace

TEST(SmifEwf, SegmentsOfAWholeSetFit)
{
    const auto names = acquire("whole", 3, 7);
    ASSERT_GE(names.size(), 3u);
    smif_ewf_segment first = {};
    for (size_t i = 0; i < names.size(); i++) {
        SCOPED_TRACE(names[i]);
        const bytes seg = test_files::read_bytes(names[i]);
        smif_ewf_segment s;
        std::string why;
        ASSERT_EQ(read_segment(seg, &s, &why), 0) << why;
        EXPECT_EQ(s.number, i + 1);
        EXPECT_TRUE(s.has_media && s.has_set_id);
        EXPECT_EQ(s.bytes_per_sector, 512u);
        // Each segment reports the size of the whole set, not its own share: 3 MiB / 512 = 6144
        // sectors.
        EXPECT_EQ(s.sectors, uint64_t(3 << 20) / 512);
        EXPECT_EQ(s.ends_done, i + 1 == names.size());
        // Kept before the fit check, so segment 0 is compared with itself and the later ones with
        // it.
        if (i == 0) first = s;
        char text[256] = "";
        EXPECT_EQ(smif_ewf_segment_fits(&first, &s, int(i), int(names.size()), text, sizeof(text)), 0) << text;
    }
    std::vector<char *> list;
    // The list borrows the strings' buffers, so names must stay unchanged until the search is
    // done.
    for (const auto &n : names) list.push_back(const_cast<char *>(n.c_str()));
    char why[1024] = "";
    EXPECT_EQ(smif_ewf_find_fault(list.data(), int(list.size()), why, sizeof(why)), 0) << why;
}

TEST(SmifEwf, EachFaultIsFoundInItsSegment)
{
    const auto names = acquire("faults", 3, 8);
    // With three or more segments the second is not the last, so its cases are about a middle
    // segment.
    ASSERT_GE(names.size(), 3u);
    const bytes e01 = test_files::read_bytes(names[0]);
    const bytes e02 = test_files::read_bytes(names[1]);
    const bytes last = test_files::read_bytes(names.back());
    const int count = int(names.size());
    smif_ewf_segment first;
    std::string why;
    // The undamaged first segment is the reference for every fit check below.
    ASSERT_EQ(read_segment(e01, &first, &why), 0) << why;
    struct fault {
        const char *name;
        const bytes *seg;
        int index;
        std::function<void(bytes &)> damage;
        int read;          // the result of the read
        const char *text;  // the start of its text, or of the fit's
    } cases[] = {
        {"another signature", &e01, 0, [](bytes &s) { s[0] = 'X'; }, -2, ""},
        {"cut in the file header", &e01, 0, [](bytes &s) { s.resize(10); }, -1,
         "is cut at 10 bytes, within its file header"},
        {"cut before a descriptor", &e02, 1, [](bytes &s) { s.resize(50); }, -1,
         "is cut at 50 bytes: it ends before the section descriptor at offset 13"},
        {"cut in the sectors", &e02, 1, [](bytes &s) { s.resize(600000); }, -1,
         "is cut at 600000 bytes: its sectors section at offset "},
        {"descriptor checksum", &e02, 1, [](bytes &s) { s[13 + 30] ^= 1; }, -1,
         "has a damaged section descriptor at offset 13 (its checksum is wrong)"},
        {"a chain that turns back", &e02, 1,
         [](bytes &s) {
             // A next offset of zero turns the chain back. The checksum is made right again, so
             // only the offset can be the fault.
             const size_t at = section(s, "table");
             memset(&s[at + 16], 0, 8);
             resum(s, at, 72);
         },
         -1, "has a damaged table section descriptor at offset "},
        {"media checksum", &e02, 1, [](bytes &s) { s[section(s, "data") + 76 + 4] ^= 1; }, -1,
         "has a damaged data section at offset 13 (its checksum is wrong)"},
        {"another set identifier", &e02, 1,
         [](bytes &s) {
             // The data body starts behind its 76-byte descriptor and has its own checksum after
             // 1048 bytes. With that put right the read succeeds, and only the fit can object.
             const size_t body = section(s, "data") + 76;
             s[body + 64] ^= 0x55;
             resum(s, body, 1048);
         },
         0, "belongs to another set"},
        {"another size", &e02, 1,
         [](bytes &s) {
             // Flips one bit in the low byte of the sector count: 6144 becomes 6152.
             const size_t body = section(s, "data") + 76;
             s[body + 16] ^= 8;
             resum(s, body, 1048);
         },
         0, "belongs to another set"},
        {"a copy of the first", &e01, 1, [](bytes &) {}, 0,
         "is segment number 1, where the set needs segment 2 (a copy of another segment?)"},
        {"the last without its closing section", &last, count - 1,
         [](bytes &s) {
             const size_t at = section(s, "done");
             // Both names have four letters, so the NUL padding of the type field stays as it was.
             memcpy(&s[at], "next", 4);
             resum(s, at, 72);
         },
         0, "ends without the closing section of its set"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages its own copy; the segments are shared between cases.
        bytes seg = *c.seg;
        c.damage(seg);
        smif_ewf_segment s;
        ASSERT_EQ(read_segment(seg, &s, &why), c.read) << why;
        // A result of 0 means the segment reads well by itself, so its fault must come from the
        // fit, whose text then replaces the read's.
        if (c.read == 0) {
            char text[512] = "";
            ASSERT_EQ(smif_ewf_segment_fits(&first, &s, c.index, count, text, sizeof(text)), -1);
            why = text;
        }
        // Finding the text at position 0 is a test for a prefix; expected texts can stop before an
        // offset that varies. An empty one matches anything, so that case rests on its result
        // code.
        EXPECT_EQ(why.rfind(c.text, 0), 0u) << why;
    }
}
