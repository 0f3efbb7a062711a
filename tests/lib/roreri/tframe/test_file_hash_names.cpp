// Digest kind names and bits.
#include <gtest/gtest.h>

#include <string>

#include "roreri/tframe/file_hash.h"

TEST(FileHashNames, ListToBits)
{
    // Empty items and unknown names are skipped as long as one known name remains: "foo,xxh3"
    // gives 0x400, but "foo" alone gives -1. Names match exactly, so capitals and blanks make them
    // unknown.
    struct row {
        const char *list;
        int bits;
    } rows[] = {
        {"md5", 0x1},
        {"md5,pmd5", 0x5},
        {"pmd5,psha1", 0xc},
        {"md5,,sha1", 0x3},
        {",sm3,", 0x100},
        {"foo,xxh3", 0x400},
        {"sha256,psha256,sha512,psha512", 0xf0},
        {"sm3,psm3,xxh3,pxxh3,md5,sha1,pmd5,psha1,sha256,psha256,sha512,psha512", 0xfff},
        {"md5,md5", 0x1},
        {"MD5", -1},
        {"md5 ", -1},
        {" md5", -1},
        {"md5|sha1", -1},
        {"", -1},
        {",", -1},
        {"foo", -1},
        {NULL, -1},
    };
    for (const row &r : rows)
        EXPECT_EQ(file_hash_str_2_flags(r.list), r.bits) << (r.list ? r.list : "(null)");
}

TEST(FileHashNames, BitsToList)
{
    // Whole kinds are listed before per-block ones, not in bit order: 0x405 puts xxh3 (0x400)
    // ahead of pmd5 (0x4). Bits above 0xfff are dropped, so 0x1800 yields just pxxh3.
    struct row {
        uint32_t bits;
        const char *names;
    } rows[] = {
        {0x405, "md5|xxh3|pmd5"},
        {0x1, "md5"},
        {0x30, "sha256|psha256"},
        {0xfff, "md5|sha1|sha256|sha512|sm3|xxh3|pmd5|psha1|psha256|psha512|psm3|pxxh3"},
        {0, ""},
        {0xf000, ""},
        {0x1800, "pxxh3"},
    };
    for (const row &r : rows)
        EXPECT_STREQ(file_hash_flags_2_str(r.bits), r.names) << std::hex << r.bits;
}

// Every kind set survives bits -> names -> bits.
TEST(FileHashNames, EverySetRoundTrips)
{
    // Starts at 1 because the empty set prints as an empty list, which parses to -1. The
    // separators are swapped since printing uses a bar and parsing accepts only commas.
    for (uint32_t bits = 1; bits <= FILE_HASH_ALL; bits++) {
        std::string list = file_hash_flags_2_str(bits);
        for (char &c : list)
            if (c == '|')
                c = ',';
        ASSERT_EQ(file_hash_str_2_flags(list.c_str()), (int)bits) << list;
    }
}
