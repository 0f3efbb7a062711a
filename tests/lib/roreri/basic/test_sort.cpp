/*
 * Checks three array sorts, chosen by a type number, along with uniqueness, search and counting
 * helpers, against results from the standard library. Test arrays are raw bytes built from a key
 * pattern, and snapshots of their records taken before and after a call show whether elements were
 * lost, doubled or torn. The comparator gets the element size through its context, since it sees
 * only addresses. Later tests make allocations fail or let the comparator answer at random; the
 * array must still hold the same elements afterwards.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "roreri/basic/cmp.h"
#include "roreri/basic/sort.h"
#include "support/alloc_hook.h"

namespace {

// Elements of `size` bytes: a key, a sequence number and filler bytes derived
// from the sequence, so that a torn element is noticed.
struct elems {
    uint32_t size;
    std::vector<unsigned char> bytes;

    // Key and sequence have equal width. An element of 4 bytes holds 2 + 2, one of 8 holds 4 + 4,
    // one of 24 holds 4 + 4 and 16 filler bytes, and a single byte has room for the key alone.
    static int key_bytes(uint32_t size) { return size == 1 ? 1 : (size == 4 ? 2 : 4); }
    uint32_t count() const { return static_cast<uint32_t>(bytes.size() / size); }
    unsigned char *at(size_t i) { return bytes.data() + i * size; }

    void set(size_t i, uint32_t key, uint32_t seq) {
        unsigned char *e = at(i);
        int kb = key_bytes(size);
        // Copies the first kb bytes of the integer, which are its low ones on a little-endian
        // machine, so key must already fit that width.
        memcpy(e, &key, kb);
        if (size == 1) return;
        memcpy(e + kb, &seq, kb);
        for (uint32_t b = 2 * kb; b < size; b++) e[b] = static_cast<unsigned char>(seq * 31 + b);
    }
    static uint32_t key_of(const void *p, uint32_t size) {
        // Starting from zero matters for narrow keys, as memcpy fills only part of k.
        uint32_t k = 0;
        memcpy(&k, p, key_bytes(size));
        return k;
    }
    static uint32_t seq_of(const void *p, uint32_t size) {
        if (size == 1) return 0;
        uint32_t s = 0;
        int kb = key_bytes(size);
        memcpy(&s, static_cast<const char *>(p) + kb, kb);
        return s;
    }
};

struct cmp_ctx {
    uint32_t size;
    long calls;
};

int key_cmp(const void *a, const void *b, void *c) {
    auto *x = static_cast<cmp_ctx *>(c);
    x->calls++;
    uint32_t ka = elems::key_of(a, x->size), kb = elems::key_of(b, x->size);
    // Compares instead of subtracting, because a difference of 32-bit unsigned keys does not fit
    // an int. The sequence is ignored, so equal keys tie and stability becomes visible.
    return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

// The names below are looked up by these values and the table test loops from EMPTY to RANDOM, so
// both lists must keep the same order and RANDOM must stay last.
enum pattern { EMPTY, ONE, SORTED, REVERSED, ORGAN, EQUALS, DESC_DUPS, RANDOM };
const char *pattern_name[] = {"empty", "one", "sorted", "reversed", "organ", "equals", "desc-dups", "random"};

elems make(pattern p, uint32_t n, uint32_t size, uint32_t seed) {
    if (p == EMPTY) n = 0;
    if (p == ONE) n = 1;
    elems e{size, std::vector<unsigned char>(static_cast<size_t>(n) * size)};
    std::mt19937 rng(seed);
    const uint32_t kmax = size == 1 ? 255 : (size == 4 ? 65535 : 0xffffffffu);
    for (uint32_t i = 0; i < n; i++) {
        uint32_t k = 0;
        switch (p) {
        case EMPTY:
        case ONE: k = 7; break;
        case SORTED: k = i; break;
        case REVERSED: k = n - i; break;
        // Rises and then falls: for n = 10 the keys are 0 1 2 3 4 5 4 3 2 1.
        case ORGAN: k = i < n / 2 ? i : n - i; break;
        case EQUALS: k = i % 3; break;
        // Descends in groups of equal keys: n = 9 gives 3 2 2 2 1 1 1 0 0. The ties prevent a sort
        // from simply reversing the array and staying stable.
        case DESC_DUPS: k = (n - i) / 3; break;
        case RANDOM: k = static_cast<uint32_t>(rng()); break;
        }
        // Keys are reduced to their width, modulo 256 for one byte. For 32 bits kmax + 1 would
        // wrap to 0 and divide by zero, so kmax itself is the divisor there. The sequence is the
        // starting position.
        e.set(i, k % (kmax == 0xffffffffu ? kmax : kmax + 1), i);
    }
    return e;
}

// The records as (key, seq, all bytes) for comparing with std::sort results.
std::vector<std::string> records(elems &e) {
    std::vector<std::string> r;
    // The length is passed explicitly because the bytes may contain zeros, which would otherwise
    // end the string early.
    for (uint32_t i = 0; i < e.count(); i++) r.emplace_back(reinterpret_cast<char *>(e.at(i)), e.size);
    return r;
}

}  // namespace

TEST(Sort, TableAgainstStdSort) {
    const uint32_t sizes[] = {1, 4, 8, 16, 24};
    const uint32_t counts[] = {2, 9, 10, 31, 32, 33, 100, 1000, 5000};
    for (uint32_t size : sizes)
        for (int p = EMPTY; p <= RANDOM; p++)
            for (uint32_t n : counts) {
                // These patterns ignore n, so a single count is enough for them.
                if ((p == EMPTY || p == ONE) && n != 2) continue;
                for (int type = 1; type <= 3; type++) {
                    // The seed depends only on n and size, so a failure can be repeated and the
                    // three types get identical input.
                    elems e = make(static_cast<pattern>(p), n, size, n * 7 + size);
                    auto before = records(e);
                    cmp_ctx c{size, 0};
                    ASSERT_EQ(pl_qsort_r(type, e.bytes.data(), e.count(), size, key_cmp, &c), 0);
                    auto after = records(e);
                    std::string where = "type " + std::to_string(type) + " size " + std::to_string(size) + " " +
                                        pattern_name[p] + " n " + std::to_string(e.count());
                    // Nothing needs comparing below two elements, so the comparator must not be
                    // called at all.
                    if (e.count() < 2) {
                        EXPECT_EQ(c.calls, 0) << where;
                    }
                    // stable reference: std::stable_sort by key
                    auto ref = before;
                    std::stable_sort(ref.begin(), ref.end(), [&](const std::string &a, const std::string &b) {
                        return elems::key_of(a.data(), size) < elems::key_of(b.data(), size);
                    });
                    // Only type 3 is held to stability, so its whole records must match the
                    // reference, sequence numbers included.
                    if (type == 3) {
                        ASSERT_EQ(after, ref) << where;
                        continue;
                    }
                    // same keys in the order of std::sort, and the same records
                    for (size_t i = 0; i < ref.size(); i++)
                        ASSERT_EQ(elems::key_of(after[i].data(), size), elems::key_of(ref[i].data(), size)) << where;
                    // Types 1 and 2 may leave equal keys in another order. Sorting both copies by
                    // their bytes removes that difference, and a lost, doubled or torn record
                    // still shows.
                    auto a2 = after, r2 = ref;
                    std::sort(a2.begin(), a2.end());
                    std::sort(r2.begin(), r2.end());
                    ASSERT_EQ(a2, r2) << where;
                }
            }
}

TEST(Sort, TypeZeroLeavesArrayAndInsertionBelowTenIsStable) {
    elems e = make(RANDOM, 50, 8, 1);
    auto before = records(e);
    cmp_ctx c{8, 0};
    EXPECT_EQ(pl_qsort_r(0, e.bytes.data(), e.count(), 8, key_cmp, &c), 0);
    EXPECT_EQ(records(e), before);
    EXPECT_EQ(c.calls, 0);

    elems s = make(EQUALS, 9, 8, 1);  // type 1 below 10 elements: insertion only
    auto ref = records(s);
    std::stable_sort(ref.begin(), ref.end(), [](const std::string &a, const std::string &b) {
        return elems::key_of(a.data(), 8) < elems::key_of(b.data(), 8);
    });
    pl_qsort_r(1, s.bytes.data(), s.count(), 8, key_cmp, &c);
    EXPECT_EQ(records(s), ref);
}

TEST(SortDeath, InvalidTypeIsCrit) {
    int a[3] = {3, 2, 1};
    cmp_ctx c{4, 0};
    // The call runs in a child process, so its exit with status 1 does not end the test program.
    EXPECT_EXIT(pl_qsort_r(4, a, 3, 4, key_cmp, &c), testing::ExitedWithCode(1), "type=4 invalid type");
    EXPECT_EXIT(pl_qsort_r(-1, a, 3, 4, key_cmp, &c), testing::ExitedWithCode(1), "type=-1 invalid type");
}

namespace {
// Runs the sort on the stack of the new thread, whose size the test has limited.
void *organ_pipe_thread(void *arg) {
    auto *v = static_cast<std::vector<int> *>(arg);
    pl_qsort(v->data(), static_cast<uint32_t>(v->size()), sizeof(int), cmp_int_p);
    return nullptr;
}
}  // namespace

// Recursion stays shallow: a million organ-pipe elements on a 256 KiB stack.
TEST(Sort, OrganPipeOnSmallStack) {
    const int n = 1000000;
    std::vector<int> v(n);
    // Keys climb to 500000 in the middle and fall again. With one stack frame per element, a
    // million frames would have to share 262144 bytes, less than a byte each.
    for (int i = 0; i < n; i++) v[i] = i < n / 2 ? i : n - i;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, organ_pipe_thread, &v), 0);
    // The join must come before the check, as the thread sorts v in place.
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
}

TEST(Sort, OrderAndUniquenessRows) {
    struct row {
        std::vector<int> v;
        int sorted;
        int unique;
    };
    // The sorted column is 1 when all elements are equal or there are fewer than two, 2 for
    // ascending, 3 for descending and 0 for no order. Ties are allowed: 1 2 2 still gives 2.
    // Uniqueness does not depend on order, so 1 3 2 is unique.
    const row rows[] = {{{}, 1, 1},     {{5}, 1, 1},       {{2, 2, 2}, 1, 0}, {{1, 2, 2}, 2, 0},
                        {{3, 3, 1}, 3, 0}, {{1, 3, 2}, 0, 1}, {{2, 1, 2}, 0, 0}, {{1, 2, 3}, 2, 1}};
    for (const auto &r : rows) {
        auto v = r.v;
        EXPECT_EQ(pl_is_sorted(v.data(), v.size(), 4, cmp_int_p), r.sorted);
        EXPECT_EQ(pl_is_unique(v.data(), v.size(), 4, cmp_int_p), r.unique);
        EXPECT_EQ(v, r.v);  // untouched
    }
    {
        alloc_hook fail(0);  // no scratch copy: the answer stays right
        // The two 2s are not neighbours, so comparing adjacent elements alone would miss the
        // duplicate.
        std::vector<int> v = {2, 1, 2};
        EXPECT_EQ(pl_is_unique(v.data(), 3, 4, cmp_int_p), 0);
        std::vector<int> u = {3, 1, 2};
        EXPECT_EQ(pl_is_unique(u.data(), 3, 4, cmp_int_p), 1);
    }

    std::vector<int> u = {1, 1, 2, 2, 3};
    // Returns the number of distinct elements, 3 here, which are moved to the front in order.
    ASSERT_EQ(pl_unique(u.data(), 5, 4, cmp_int_p), 3);
    EXPECT_EQ(std::vector<int>(u.begin(), u.begin() + 3), (std::vector<int>{1, 2, 3}));
    std::vector<int> rest(u.begin() + 3, u.end());
    // The order of the leftovers is not fixed, so they are sorted before the comparison.
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<int>{1, 2}));  // the dropped ones stay behind
    int seven = 7;
    EXPECT_EQ(pl_unique(&seven, 1, 4, cmp_int_p), 1);
    EXPECT_EQ(pl_unique(nullptr, 0, 4, cmp_int_p), 0);
}

TEST(Sort, SearchRows) {
    const int a[] = {1, 3, 5};
    const int k5 = 5, k4 = 4, k1 = 1;
    EXPECT_EQ(pl_bsearch(&k5, a, 3, 4, cmp_int_p), 2);
    EXPECT_EQ(pl_bsearch(&k1, a, 3, 4, cmp_int_p), 0);
    EXPECT_EQ(pl_bsearch(&k4, a, 3, 4, cmp_int_p), -1);
    EXPECT_EQ(pl_bsearch(&k5, a, 0, 4, cmp_int_p), -1);
    // key by value through the find procedure
    EXPECT_EQ(pl_bsearch(reinterpret_cast<void *>(3), a, 3, 4, cmp2_find_int), 1);
    // The array is unsorted on purpose: count and lfind look at elements one by one, and lfind
    // reports the first match, index 0.
    const int b[] = {2, 1, 2};
    const int k2 = 2;
    EXPECT_EQ(pl_count(&k2, b, 3, 4, cmp_int_p), 2);
    EXPECT_EQ(pl_lfind(&k2, b, 3, 4, cmp_int_p), 0);
    EXPECT_EQ(pl_lfind(&k4, b, 3, 4, cmp_int_p), -1);
    EXPECT_EQ(pl_count(&k4, b, 3, 4, cmp_int_p), 0);
    // every element of a random ascending array is found
    std::mt19937 rng(5);
    std::vector<int> v(777);
    for (auto &x : v) x = static_cast<int>(rng() % 100000);
    std::sort(v.begin(), v.end());
    for (int x : v) {
        int i = pl_bsearch(&x, v.data(), v.size(), 4, cmp_int_p);
        // A miss returns -1, so this has to stop the test before i is used as an index.
        ASSERT_GE(i, 0);
        // Random values may repeat, and the search may land on any of the equal ones, so values
        // are compared and not positions.
        EXPECT_EQ(v[i], x);
    }
}

TEST(Sort, ReadyMadeSorts) {
    char c[] = {'\x7f', '\x80', 'a', '\x01'};
    pl_sort_chars(c, 4);
    // Characters are ordered as signed values: \x80 is -128 and comes before 1, while \x7f is 127
    // and comes last.
    EXPECT_EQ(c[0], '\x80');
    EXPECT_EQ(c[3], '\x7f');
    const char *s[] = {"b", "c", "a"};
    pl_sort_strs(s, 3);
    EXPECT_STREQ(s[0], "a");
    EXPECT_STREQ(s[2], "c");
    struct rec {
        const char *name;
    } r1{"z"}, r2{"m"};
    // Each element points to a struct that begins with a string pointer, so the comparison goes
    // through two levels to reach the text.
    void *pp[] = {&r1, &r2};
    pl_sort_strs_pp(pp, 2);
    EXPECT_EQ(pp[0], &r2);
    // The contents of x are not needed; the sort compares the addresses themselves.
    int x[2];
    void *p[] = {&x[1], &x[0]};
    pl_sort_ptrs(p, 2);
    EXPECT_EQ(p[0], &x[0]);
}

TEST(Timsort, MinrunTable) {
    // The rows fit halving n until it is below 32 and adding 1 if a set bit was dropped on the
    // way. 65 goes 32, 16 and loses a bit, giving 17; 100 goes 50, 25 and loses none.
    const uint32_t rows[][2] = {{32, 16}, {4096, 16}, {65, 17}, {100, 25}, {1000, 32}, {5000, 20}};
    for (auto &r : rows) EXPECT_EQ(pl_timsort_minrun(r[0]), r[1]) << r[0];
}

TEST(Timsort, AllocationsAndEdges) {
    cmp_ctx c{8, 0};
    elems e = make(RANDOM, 31, 8, 3);
    {
        alloc_hook count;
        EXPECT_EQ(pl_timsort_r(e.bytes.data(), 31, 8, key_cmp, &c), 0);
        // With 31 elements the sort works in place. The next block shows that 32 is where a buffer
        // is first needed.
        EXPECT_EQ(count.calls(), 0);
    }
    elems f = make(RANDOM, 32, 24, 3);
    {
        alloc_hook count;
        cmp_ctx c24{24, 0};
        EXPECT_EQ(pl_timsort_r(f.bytes.data(), 32, 24, key_cmp, &c24), 0);
        ASSERT_EQ(count.sizes().size(), 1u);
        // One buffer of half the element count: 32 / 2 = 16 elements of 24 bytes, 384 bytes.
        EXPECT_EQ(count.sizes()[0], 16u * 24);
    }
    // The sort of 31 elements above used the same context, so its calls have to be wiped first.
    c.calls = 0;
    EXPECT_EQ(pl_timsort_r(e.bytes.data(), 0, 8, key_cmp, &c), 0);
    EXPECT_EQ(pl_timsort_r(e.bytes.data(), 1, 8, key_cmp, &c), 0);
    EXPECT_EQ(pl_timsort_r(e.bytes.data(), 5, 0, key_cmp, &c), 0);
    EXPECT_EQ(c.calls, 0);

    // no memory at set-up: -1 and the array untouched
    elems g = make(RANDOM, 600, 4, 9);
    auto before = records(g);
    {
        alloc_hook fail(0);
        cmp_ctx c4{4, 0};
        EXPECT_EQ(pl_timsort_r(g.bytes.data(), 600, 4, key_cmp, &c4), -1);
    }
    EXPECT_EQ(records(g), before);
}

TEST(Timsort, NoMemoryForALargerBufferKeepsEveryElement) {
    // two long interleaved runs need a buffer above the first 256 elements
    elems e{4, std::vector<unsigned char>(4 * 2000)};
    // The first half holds the even keys 0 to 1998 and the second the odd keys 1 to 1999. Neither
    // run can be skipped over in blocks, and a merge has to set aside up to 1000 elements.
    for (uint32_t i = 0; i < 1000; i++) e.set(i, 2 * i, i);
    for (uint32_t i = 0; i < 1000; i++) e.set(1000 + i, 2 * i + 1, 1000 + i);
    auto before = records(e);
    alloc_hook fail(1);  // the set-up buffer only
    cmp_ctx c{4, 0};
    EXPECT_EQ(pl_timsort_r(e.bytes.data(), e.count(), 4, key_cmp, &c), -1);
    auto after = records(e);
    // After this failure the array need not be in order, but elements lying in the merge buffer
    // must have been written back, so both sides are compared as sorted sets of records.
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
}

namespace {
// Ignores its arguments and answers -1, 0 or 1 at random, contradicting itself along the way. The
// generator comes in through ctx, so a seed repeats the same answers.
int lying_cmp(const void *, const void *, void *ctx) {
    auto *rng = static_cast<std::mt19937 *>(ctx);
    return static_cast<int>((*rng)() % 3) - 1;
}
}  // namespace

TEST(Timsort, LyingComparatorGivesEinvalAndAPermutation) {
    int einval = 0;
    for (uint32_t size : {4u, 8u, 16u, 24u}) {
        for (uint32_t trial = 0; trial < 60; trial++) {
            elems e = make(RANDOM, 300, size, trial);
            auto before = records(e);
            std::mt19937 rng(trial);
            // Cleared so that a value left by an earlier call is not taken for this one's error.
            errno = 0;
            int r = pl_timsort_r(e.bytes.data(), e.count(), size, lying_cmp, &rng);
            // A contradiction is noticed only if the merging happens to run into it, so 0 is
            // accepted too. The check after the loops demands at least one detection over the 240
            // trials.
            if (r == -1) {
                EXPECT_EQ(errno, EINVAL);
                einval++;
            } else {
                EXPECT_EQ(r, 0);
            }
            auto after = records(e);
            std::sort(before.begin(), before.end());
            std::sort(after.begin(), after.end());
            ASSERT_EQ(after, before) << "size " << size << " trial " << trial;
        }
    }
    EXPECT_GT(einval, 0);
}

TEST(Sort, LyingComparatorStaysInsideTheArray) {
    // types 1 and 2 do not detect it, but must neither read nor write outside
    for (int type = 1; type <= 2; type++)
        for (uint32_t trial = 0; trial < 50; trial++) {
            elems e = make(RANDOM, 200, 8, trial);
            auto before = records(e);
            std::mt19937 rng(trial);
            // The return value is left unchecked, because the resulting order means nothing with
            // such a comparator.
            pl_qsort_r(type, e.bytes.data(), e.count(), 8, lying_cmp, &rng);
            auto after = records(e);
            std::sort(before.begin(), before.end());
            std::sort(after.begin(), after.end());
            // An element copied in from outside the array, or lost from it, would change the set
            // of records.
            ASSERT_EQ(after, before);
        }
}
