#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "roreri/string/str_vector.h"
#include "roreri/string/str_zz.h"
#include "roreri/env/os_malloc.h"
#include "str_test_util.h"

namespace {

using strtest::LogCapture;
using Items = std::vector<std::string>;

Items items(const str_vector &v)
{
    Items r;
    for (int i = 0; i < v.count; i++)
        r.push_back(v.items[i]);
    return r;
}

struct Vec {
    str_vector v;
    explicit Vec(int flags) { str_vector_init(&v, flags); }
    ~Vec() { str_vector_exit(&v); }
};

TEST(StrVector, SplitEdgeCases)
{
    struct Case {
        const char *text, *seps;
        int limit, flags;
        Items want;
    } cases[] = {
        {"a,,b", ",", 0, 0, {"a", "", "b"}},
        {"a,,b", ",", 0, STR_VEC_NOEMPTY, {"a", "b"}},
        {"", ",", 0, 0, {""}},
        {"", ",", 0, STR_VEC_NOEMPTY, {}},
        {"a,b,", ",", 0, 0, {"a", "b", ""}},
        {"a:b:c", ":", 2, 0, {"a", "b:c"}},
        {"abc", ":", 2, 0, {"abc"}},
        {"a:", ":", 2, 0, {"a", ""}},
        {"a:b:c", ":", 1, 0, {"a:b:c"}},
        {"a;b,c", ",;", 0, 0, {"a", "b", "c"}},
        {"x,y,x,X", ",", 0, STR_VEC_UNIQUE | STR_VEC_OWN, {"x", "y", "X"}},
        {"x,y,x,X", ",", 0, STR_VEC_UNIQUE | STR_VEC_NOCASE, {"x", "y"}},
    };
    for (const auto &c : cases) {
        Vec v(c.flags);
        std::string before = c.text;
        ASSERT_EQ(str_split_n(c.text, c.seps, c.limit, &v.v), 0);
        EXPECT_EQ(items(v.v), c.want) << c.text << " limit " << c.limit;
        EXPECT_EQ(v.v.items[v.v.count], nullptr);  // closing NULL
        EXPECT_EQ(before, c.text);                   // the text is unchanged
    }
}

TEST(StrVector, SplitInplaceAndReuse)
{
    Vec v(0);
    char text[] = "k=v=w";
    ASSERT_EQ(str_split_inplace_n(text, "=", 2, &v.v), 0);
    EXPECT_EQ(items(v.v), (Items{"k", "v=w"}));
    EXPECT_EQ(v.v.items[0], text);  // items point into the caller's text
    ASSERT_EQ(str_split("long=text", "=", &v.v), 0);  // the copy buffer is made
    char *buf = v.v.buf;
    ASSERT_EQ(str_split("ab|c", "|", &v.v), 0);  // shorter: the buffer is reused
    EXPECT_EQ(v.v.buf, buf);
    EXPECT_EQ(items(v.v), (Items{"ab", "c"}));
    ASSERT_EQ(str_split(v.v.items[0], "b", &v.v), 0);  // splitting an item of itself
    EXPECT_EQ(items(v.v), (Items{"a", ""}));
    ASSERT_EQ(str_split_imp("a::b:c::", "::", 1, 0, &v.v), 0);  // one separator text
    EXPECT_EQ(items(v.v), (Items{"a", "b:c", ""}));
    ASSERT_EQ(str_split_imp("a::b::c", "::", 1, 2, &v.v), 0);
    EXPECT_EQ(items(v.v), (Items{"a", "b::c"}));
}

// Splits agree with python3 str.split(sep, maxsplit).
TEST(StrVector, SplitMatchesPython)
{
    strtest::Rng rng(11);
    std::vector<std::pair<std::string, int>> cases;
    std::string input;
    for (int i = 0; i < 300; i++) {
        std::string t = rng.word("ab,,:", 12);
        int limit = static_cast<int>(rng.next() % 5);  // 0 = no limit
        cases.emplace_back(t, limit);
        input += std::to_string(limit) + " " + t + "\n";
    }
    const char *prog =
        "import sys\n"
        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
        "    n, t = line.split(' ', 1)\n"
        "    n = int(n)\n"
        "    print('|'.join(t.split(',', n - 1 if n > 0 else -1)))\n";
    auto want = strtest::split_lines(strtest::python(prog, input));
    ASSERT_EQ(want.size(), cases.size());
    Vec v(0);
    for (size_t i = 0; i < cases.size(); i++) {
        ASSERT_EQ(str_split_n(cases[i].first.c_str(), ",", cases[i].second, &v.v), 0);
        std::string got;
        for (int k = 0; k < v.v.count; k++)
            got += (k ? "|" : "") + std::string(v.v.items[k]);
        EXPECT_EQ(got, want[i]) << "[" << cases[i].first << "] limit " << cases[i].second;
    }
}

TEST(StrVector, PushFindRemove)
{
    Vec v(STR_VEC_OWN | STR_VEC_NOCASE);
    LogCapture cap;
    EXPECT_EQ(str_vector_push_back(&v.v, nullptr), -1);
    EXPECT_NE(cap.text().find("expr[str!=NULL]: chk_assert failed"), std::string::npos) << cap.text();
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(str_vector_push_back(&v.v, (i % 2) ? "Ab" : ("x" + std::to_string(i)).c_str()), 0);
    EXPECT_EQ(v.v.count, 40);
    EXPECT_EQ(v.v.capacity, 64);  // 16, 32, 64
    EXPECT_EQ(str_vector_find(&v.v, "aB"), 1);
    EXPECT_EQ(str_vector_find_case(&v.v, "aB"), -1);
    EXPECT_EQ(str_vector_find_case(&v.v, "x38"), 38);
    EXPECT_EQ(str_vector_remove(&v.v, v.v.items[1]), 0);  // the key is an owned item itself
    EXPECT_EQ(v.v.count, 20);
    EXPECT_EQ(v.v.items[20], nullptr);
    EXPECT_EQ(str_vector_remove(&v.v, "ab"), -1);
    EXPECT_STREQ(v.v.items[19], "x38");
    ASSERT_EQ(str_vector_terminate(&v.v), 0);
    EXPECT_EQ(v.v.items[v.v.count], nullptr);
}

// A vector with flags 0x41 holds each text once, as its own copy; freeing it
// frees them (the leak checker watches the copies).
TEST(StrVector, OwnedUniqueCopiesAreFreed)
{
    str_vector *v = str_vector_new(STR_VEC_OWN | STR_VEC_UNIQUE);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->heap, 1);
    char text[] = "dup";
    EXPECT_EQ(str_vector_push_back(v, text), 0);
    EXPECT_EQ(str_vector_push_back(v, "dup"), 0);
    EXPECT_EQ(str_vector_push_back(v, "other"), 0);
    EXPECT_EQ(v->count, 2);
    EXPECT_NE(v->items[0], text);
    text[0] = 'X';
    EXPECT_STREQ(v->items[0], "dup");
    ASSERT_EQ(str_split("p,q,p", ",", v), 0);  // owned items of the split are copies too
    EXPECT_EQ(items(*v), (Items{"p", "q"}));
    str_vector_free(v);

    str_vector zero = {};  // a zeroed vector is valid
    EXPECT_EQ(str_vector_push_back(&zero, "a"), 0);
    str_vector_exit(&zero);
}

TEST(StrVector, SplitEscape)
{
    Vec v(0);
    ASSERT_EQ(str_split_escape("a,\"b,c\",d", ",", "\"", &v.v), 0);
    EXPECT_EQ(items(v.v), (Items{"a", "\"b,c\"", "d"}));
    // Any quote character toggles the one state; an empty last item is dropped.
    ASSERT_EQ(str_split_escape("a,'b,c\",d,", ",", "\"'", &v.v), 0);
    EXPECT_EQ(items(v.v), (Items{"a", "'b,c\"", "d"}));
    ASSERT_EQ(str_split_escape("a,,b", ",", "\"", &v.v), 0);        // no quote: the plain split
    EXPECT_EQ(items(v.v), (Items{"a", "", "b"}));
    LogCapture cap;
    EXPECT_EQ(str_split_escape("a,\"b", ",", "\"", &v.v), -1);
    EXPECT_EQ(str_split_escape("'a\"\"", ",", "\"'", &v.v), -1);  // three quote characters
    EXPECT_EQ(cap.text(), "syntax error\n|syntax error\n|");
}

TEST(StrVector, ZzLists)
{
    const char three[] = "a\0bc\0d\0";  // with the closing NUL of the literal
    const char *arr[3];
    int total = 0;
    LogCapture cap;
    EXPECT_EQ(str_split_zz(three, arr, 2, &total), -1);
    EXPECT_NE(cap.text().find("error: more '0' sep, max_sep=2"), std::string::npos);
    const char two[] = "a\0bc\0";
    EXPECT_EQ(str_split_zz(two, arr, 2, &total), 2);
    EXPECT_EQ(total, 6);
    EXPECT_STREQ(arr[1], "bc");
    EXPECT_EQ(str_split_zz("", arr, 0, &total), 0);
    EXPECT_EQ(total, 1);

    EXPECT_EQ(str_zz_end(two, 0), 4);
    EXPECT_EQ(str_zz_end(two, 5), -1);  // the second NUL lies beyond max
    EXPECT_EQ(str_zz_end("", 0), 0);
    char *d = str_zz_dup(three);
    EXPECT_EQ(memcmp(d, three, sizeof(three)), 0);
    os_free(d);

    Vec v(0);
    ASSERT_EQ(str_vector_from_zz(three, -1, &v.v), 0);
    EXPECT_EQ(items(v.v), (Items{"a", "bc", "d"}));
    EXPECT_EQ(v.v.items[3], nullptr);
    ASSERT_EQ(str_vector_from_zz(three, 5, &v.v), 0);  // "a\0bc\0" fits in 5 bytes
    EXPECT_EQ(items(v.v), (Items{"a", "bc"}));
    ASSERT_EQ(str_vector_from_zz(three, 4, &v.v), 0);  // "bc" would end beyond the limit
    EXPECT_EQ(items(v.v), (Items{"a"}));
}

TEST(StrVectorDeath, SplitZzNullList)
{
    const char *arr[1];
    EXPECT_DEATH(str_split_zz(nullptr, arr, 1, nullptr), "expr\\[str!=NULL\\]: assert failed");
}

}  // namespace

namespace {

TEST(StrVector, SortAndUnique)
{
    Vec owned(STR_VEC_OWN);
    for (const char *s : {"b", "a", "c", "a", "b"})
        ASSERT_EQ(str_vector_push_back(&owned.v, s), 0);
    EXPECT_EQ(str_vector_sort(&owned.v), 0);
    EXPECT_EQ(items(owned.v), (Items{"a", "a", "b", "b", "c"}));
    EXPECT_EQ(str_vector_unique(&owned.v), 0);  // the dropped copies are freed
    EXPECT_EQ(items(owned.v), (Items{"a", "b", "c"}));
    EXPECT_EQ(owned.v.items[3], nullptr);

    // The default mode orders by address.
    char text[] = "z,y,x";
    Vec byaddr(0);
    ASSERT_EQ(str_split_inplace(text, ",", &byaddr.v), 0);
    std::swap(byaddr.v.items[0], byaddr.v.items[2]);
    EXPECT_EQ(str_vector_sort(&byaddr.v), 0);
    EXPECT_EQ(items(byaddr.v), (Items{"z", "y", "x"}));

    Vec empty(STR_VEC_OWN);
    EXPECT_EQ(str_vector_sort(&empty.v), 0);
    EXPECT_EQ(str_vector_unique(&empty.v), 0);
}

}  // namespace
