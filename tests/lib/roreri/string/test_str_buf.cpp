/*
 * Covers two text buffers. The first one grows on the heap, keeps a NUL after its text and can
 * hand its memory over to the caller, who then releases it with os_free. The second works in fixed
 * memory supplied by the caller and makes room for new text by dropping whole lines from the
 * front. The tests follow length, capacity and content through chains of edits, so most checks
 * depend on the calls before them.
 */
#include "roreri/string/str_buf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "roreri/env/os_malloc.h"

namespace {

TEST(str_buf, grows_by_four_then_by_two) {
    str_buf *b = str_buf_new();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->capacity, 4096u);
    EXPECT_EQ(b->len, 0u);
    EXPECT_EQ(str_buf_get(b), nullptr);
    // total length after the append -> capacity
    const struct {
        // Growth starts once the text plus its NUL reaches the capacity, not when it passes it:
        // 4094 + 1 stays below 4096, but 16383 + 1 equals 16384 and moves on to 65536. The factor
        // is four up to 65536 and two from there on.
        size_t total;
        size_t capacity;
    } steps[] = {
        {4094, 4096}, {4096, 16384}, {16383, 65536}, {65535, 131072}, {131071, 262144}, {131072, 262144},
    };
    std::string want;
    for (const auto &s : steps) {
        // The chunk is just long enough to bring the buffer to the wanted total, so the steps have
        // to stay in ascending order.
        size_t n = s.total - b->len;
        std::string chunk(n, static_cast<char>('a' + want.size() % 26));
        ASSERT_EQ(str_buf_append(b, chunk.data(), n), 0);
        want += chunk;
        EXPECT_EQ(b->len, s.total);
        EXPECT_EQ(b->capacity, s.capacity) << s.total;
        EXPECT_EQ(b->data[b->len], '\0');
        // bytes beyond len are zero
        for (size_t i = b->len; i < b->capacity; i += 511) ASSERT_EQ(b->data[i], '\0');
    }
    EXPECT_EQ(std::string(b->data, b->len), want);
    str_buf_free(b);
}

TEST(str_buf, first_overflow_is_16384) {
    str_buf *b = str_buf_new();
    std::string s(4096, 'x');
    ASSERT_EQ(str_buf_append(b, s.data(), s.size()), 0);
    EXPECT_EQ(b->capacity, 16384u);
    str_buf_free(b);
}

TEST(str_buf, edits) {
    str_buf *b = str_buf_new();
    EXPECT_EQ(str_buf_append(b, "x", 0), 0);
    EXPECT_EQ(b->len, 0u);
    EXPECT_EQ(str_buf_append_chr_once(b, '\n'), 0);  // empty: appended
    EXPECT_EQ(b->len, 1u);
    EXPECT_EQ(str_buf_append_chr_once(b, '\n'), 0);  // ends with it: unchanged
    EXPECT_EQ(b->len, 1u);
    str_buf_append_str(b, "ab");
    str_buf_append_chr(b, 'c');
    EXPECT_STREQ(str_buf_get(b), "\nabc");
    str_buf_append(b, "\0z", 2);  // embedded NULs count
    EXPECT_EQ(b->len, 6u);
    // Removes the 'z' and leaves the embedded NUL as the fifth byte. The cut by 2 below then takes
    // that NUL and the 'c', which leaves "\nab".
    str_buf_del_last_chr(b);
    EXPECT_EQ(b->len, 5u);
    EXPECT_EQ(b->data[5], '\0');
    str_buf_cut_tail(b, 2);
    EXPECT_STREQ(str_buf_get(b), "\nab");
    // Cutting more than there is empties the buffer instead of wrapping the length below zero. The
    // two calls that follow check the same on a buffer that is already empty.
    str_buf_cut_tail(b, 100);
    EXPECT_EQ(b->len, 0u);
    str_buf_del_last_chr(b);
    str_buf_cut_tail(b, 3);
    EXPECT_EQ(b->len, 0u);
    str_buf_append_str(b, "zz");
    str_buf_clear(b);
    EXPECT_EQ(b->len, 0u);
    EXPECT_EQ(b->data[0], '\0');
    EXPECT_EQ(b->data[1], '\0');

    // The result is the number of bytes added by this call, not the total length: 5 for "12-ab",
    // then 0 for an empty text.
    EXPECT_EQ(str_buf_printf(b, "%d-%s", 12, "ab"), 5);
    EXPECT_EQ(str_buf_printf(b, "%s", ""), 0);
    EXPECT_STREQ(str_buf_get(b), "12-ab");
    str_buf_free(b);
}

TEST(str_buf, detach) {
    str_buf *b = str_buf_new();
    // Detaching uses up the buffer even when it returns null for an empty text, so b is not freed
    // here. The _str form returns an allocated "" instead, which the caller has to free.
    EXPECT_EQ(str_buf_detach(b), nullptr);
    b = str_buf_new();
    char *s = str_buf_detach_str(b);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    os_free(s);
    b = str_buf_new();
    str_buf_append_str(b, "keep");
    s = str_buf_detach(b);
    EXPECT_STREQ(s, "keep");
    os_free(s);
    b = str_buf_new();
    str_buf_append_str(b, "secret");
    str_buf_free_wipe(b);
}

TEST(str_tail_buf, keeps_the_newest_whole_lines) {
    const struct {
        size_t size;
        std::vector<const char *> adds;
        // What each add returns: the offset at which the new text starts, which is the length of
        // the old text kept before it. In the second case 5 + 5 + 3 = 13 bytes are held and 5 more
        // with a NUL do not fit in 16; dropping "aaaa\n" leaves 8. A refused text also gives 0, so
        // the result alone does not tell the two apart.
        std::vector<size_t> results;
        const char *kept;
    } cases[] = {
        // two 6-byte lines in 16 bytes; a third drops only the first
        {16, {"line1\n", "line2\n", "line3\n"}, {0, 6, 6}, "line2\nline3\n"},
        {16, {"aaaa\n", "bbbb\n", "cc\n", "0123\n"}, {0, 5, 10, 8}, "bbbb\ncc\n0123\n"},
        // dropping every kept line makes room
        {16, {"a\n", "b\n", "c\n", "0123456789\n"}, {0, 2, 4, 0}, "0123456789\n"},
        // longer than the buffer: refused, the kept text stays
        {8, {"ab\n", "0123456789\n"}, {0, 0}, "ab\n"},
        // kept text without line ends: nothing can be dropped
        {8, {"abcdef", "gh"}, {0, 0}, "abcdef"},
        // the whole kept text goes
        {8, {"abc\n", "0123456"}, {0, 0}, "0123456"},
        // a partial last line cannot be dropped
        {8, {"a\nbcd", "01234"}, {0, 0}, "a\nbcd"},
        {8, {"", "1234567"}, {0, 0}, "1234567"},
    };
    for (const auto &c : cases) {
        // The array is larger than any size in the table, so the byte at c.size exists and keeps
        // its 'Z' unless a write goes too far.
        char mem[32];
        memset(mem, 'Z', sizeof(mem));
        str_tail_buf t;
        str_tail_buf_init(&t, mem, c.size);
        EXPECT_EQ(mem[0], '\0');
        for (size_t i = 0; i < c.adds.size(); i++) EXPECT_EQ(str_tail_buf_add(&t, c.adds[i]), c.results[i]) << i;
        EXPECT_STREQ(mem, c.kept);
        EXPECT_EQ(t.used, strlen(c.kept));
        EXPECT_EQ(mem[c.size], 'Z');  // never beyond the memory
    }
}

}  // namespace
