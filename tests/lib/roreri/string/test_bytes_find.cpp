// Byte-pattern search: every buffer is allocated to its exact length, so a
// read past it is caught by AddressSanitizer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "roreri/string/bytes_find.h"

namespace {

// A heap copy of exactly the text's bytes, no terminator.
std::unique_ptr<uint8_t[]> exact(const std::string &s)
{
    std::unique_ptr<uint8_t[]> p(new uint8_t[s.size() ? s.size() : 1]);
    memcpy(p.get(), s.data(), s.size());
    return p;
}

long offset_of(const uint8_t *hit, const uint8_t *base) { return hit == nullptr ? -1 : (long)(hit - base); }

TEST(BytesFind, HexPatterns)
{
    struct {
        std::string data;
        const char *hex;
        long at;
    } cases[] = {
        {"xxABxx", "4142", 2},
        {"AzC", "41?43", 0},
        {"aaab", "61?62", 1},
        {"aaab", "6162", 2},
        {"xxxxAB", "4142", 4},       // at the very end
        {"xxxxA", "4142", -1},       // half of it at the end
        {"xyzAB", "41??", -1},       // wildcard past the end
        {"xAyBz", "41?42", 1},
        {"abc", "616263", 0},
        {"ab", "616263", -1},        // longer than the buffer
        {"ab", "", -1},
        {"ab", "6", -1},             // does not decode
        {"ab", "zz", -1},
        {std::string("\x00\x01\x02", 3), "0102", 1},
    };
    for (const auto &c : cases) {
        auto buf = exact(c.data);
        EXPECT_EQ(offset_of(str_findhex(buf.get(), c.data.size(), c.hex), buf.get()), c.at)
            << c.data << " / " << c.hex;
    }
}

TEST(BytesFind, AgreesWithPlainSearch)
{
    // Every substring of a text with repeats, and a few absent patterns,
    // give the position std::string::find gives.
    const std::string text = "abracadabra-cadabra-abba";
    auto buf = exact(text);
    auto check = [&](const std::string &pat) {
        auto p = exact(pat);
        size_t want = text.find(pat);
        long w = pat.empty() || want == std::string::npos ? -1 : (long)want;
        EXPECT_EQ(offset_of(bytes_find(buf.get(), text.size(), p.get(), pat.size()), buf.get()), w) << pat;
        EXPECT_EQ(offset_of(bytes_find_plain(buf.get(), text.size(), p.get(), pat.size()), buf.get()), w) << pat;
        std::string mask(pat.size(), '_');
        EXPECT_EQ(offset_of(bytes_find_mask(buf.get(), text.size(), p.get(), pat.size(), mask.c_str()), buf.get()),
                  w)
            << pat;
    };
    for (size_t i = 0; i < text.size(); i++)
        for (size_t n = 1; i + n <= text.size(); n++)
            check(text.substr(i, n));
    for (const char *absent : {"abbb", "zz", "ra-ca-", "abracadabra-cadabra-abbax"})
        check(absent);
    EXPECT_EQ(offset_of(bytes_find_str(buf.get(), text.size(), "cad"), buf.get()), 4);
}

TEST(BytesFind, ShortMask)
{
    auto buf = exact("abc");
    EXPECT_EQ(bytes_find_mask(buf.get(), 3, "ab", 2, "_"), nullptr);
    EXPECT_EQ(offset_of(bytes_find_mask(buf.get(), 3, "xc", 2, "?_"), buf.get()), 1);
}

} // namespace
