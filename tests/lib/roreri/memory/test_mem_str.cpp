// Bounded concatenation of texts and byte pieces.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "roreri/memory/mem_str.h"
#include "support/log_capture.h"

namespace {

// One case for the text or byte-piece functions. The size is what the function is told; check
// allocates more, to see whether it is kept.
struct cat_row {
    const char *name;
    std::vector<std::string> pieces;
    size_t size;
    int64_t want;        // result
    std::string bytes;   // buffer start afterwards (0xee = untouched)
    bool assert_line;    // "slen <= blen" logged
};

// A null pointer ends the argument list, so unused places simply end it early: one piece is passed
// as that piece followed by nulls. A fourth piece would be ignored.
int64_t cat_strs(bool trunc, char *buf, size_t size, const std::vector<std::string> &p)
{
    // Up to three pieces through the argument list.
    const char *a = p.size() > 0 ? p[0].c_str() : nullptr;
    const char *b = p.size() > 1 ? p[1].c_str() : nullptr;
    const char *c = p.size() > 2 ? p[2].c_str() : nullptr;
    return trunc ? mem_cat_strs_trunc(buf, size, a, b, c, nullptr) : mem_cat_strs(buf, size, a, b, c, nullptr);
}

// Runs one row through the function chosen by trunc and iov, then checks the result, the stored
// bytes, the untouched bytes behind the buffer and whether the length check logged its line.
void check(const cat_row &r, bool trunc, bool iov)
{
    // Eight extra bytes of 0xee follow the usable size and reveal any write beyond it.
    std::vector<char> buf(r.size + 8, static_cast<char>(0xee));
    log_capture cap;
    int64_t got;
    if (iov) {
        std::vector<iovec> v;
        for (const auto &s : r.pieces) v.push_back({const_cast<char *>(s.data()), s.size()});
        got = trunc ? mem_cat_iov_trunc(buf.data(), r.size, v.data(), static_cast<int>(v.size()))
                    : mem_cat_iov(buf.data(), r.size, v.data(), static_cast<int>(v.size()));
    } else {
        got = cat_strs(trunc, buf.data(), r.size, r.pieces);
    }
    EXPECT_EQ(got, r.want) << r.name;
    // Built with an explicit length, because the expected bytes contain NULs.
    EXPECT_EQ(std::string(buf.data(), r.bytes.size()), r.bytes) << r.name;
    for (size_t i = r.size; i < buf.size(); i++) EXPECT_EQ(buf[i], static_cast<char>(0xee)) << r.name << " at " << i;
    bool logged = false;
    for (const auto &l : cap.take())
        if (l.level == 3 && l.text == "expr[slen <= blen]: chk_assert failed\n") logged = true;
    EXPECT_EQ(logged, r.assert_line) << r.name;
}

// One-byte strings for untouched and NUL bytes; a plain literal would lose everything from its
// first NUL on.
const std::string E(1, static_cast<char>(0xee));
const std::string Z(1, '\0');

// Each text is stored with its own NUL, so "ab" and "cd" need 6 bytes. In size 5 the strict form
// keeps the first text and returns -1, while the cutting form fills what is left and ends it with
// a NUL.
TEST(MemCatStrs, StrictAndCutting)
{
    const cat_row strict[] = {
        {"fit exactly", {"ab", "cd"}, 6, 6, "ab" + Z + "cd" + Z, false},
        {"room left", {"ab", "cd"}, 8, 6, "ab" + Z + "cd" + Z + E, false},
        {"second too long", {"ab", "cd"}, 5, -1, "ab" + Z + E, true},
        {"first too long", {"abc"}, 3, -1, E, true},
        {"empty text", {"", "x"}, 3, 3, Z + "x" + Z, false},
        {"no pieces", {}, 4, 0, E, false},
    };
    for (const auto &r : strict) check(r, false, false);

    const cat_row cut[] = {
        {"cut second", {"abc", "de"}, 5, 5, "abc" + Z + Z, false},
        {"cut first", {"abcdef"}, 3, 3, "ab" + Z, false},
        {"cut to a NUL", {"ab", "cd"}, 4, 4, "ab" + Z + Z, false},
        {"full, then nothing", {"ab", "cd", "e"}, 3, 3, "ab" + Z + E, false},
        {"stops after cut", {"abc", "defg", "h"}, 6, 6, "abc" + Z + "d" + Z, false},
        {"fits", {"ab", "cd"}, 6, 6, "ab" + Z + "cd" + Z, false},
    };
    for (const auto &r : cut) check(r, true, false);
}

// Byte pieces are joined without NULs between them. The cutting form ends in a NUL only when the
// buffer is full: four bytes in size 4 become "abc" and a NUL, but in size 5 all four stay and the
// fifth byte is untouched.
TEST(MemCatIov, StrictAndCutting)
{
    const cat_row strict[] = {
        {"fit exactly", {"ab", "cd"}, 4, 4, "abcd", false},
        {"too long", {"ab", "cde"}, 4, -1, "ab" + E, true},
        {"empty piece", {"", "ab", ""}, 2, 2, "ab", false},
    };
    for (const auto &r : strict) check(r, false, true);

    const cat_row cut[] = {
        {"ends at the end", {"ab", "cd"}, 4, 4, "abc" + Z, false},
        {"room left", {"ab", "cd"}, 5, 4, "abcd" + E, false},
        {"cut", {"ab", "cdef"}, 3, 3, "ab" + Z, false},
        {"cut first", {"abcdef", "g"}, 2, 2, "a" + Z, false},
        {"first ends at the end", {"abc", "de"}, 3, 3, "ab" + Z, false},
    };
    for (const auto &r : cut) check(r, true, true);
}

}  // namespace
