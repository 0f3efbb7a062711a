/*
 * Runs one set of tests over six element types that share the pl_vector structure. The FAMILY
 * macro wraps each set of prefixed functions in a struct with common names, and the typed tests
 * reach the functions through it. One typed test walks through boundary cases with fixed results,
 * the other applies random operations to a pl_vector and a std::vector and compares them after
 * each step. Both also check that unused slots are zero, which later tests rely on for text and
 * null-terminated pointer lists.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "roreri/basic/pl_vector.h"
#include "support/alloc_hook.h"

namespace {

// Binds one family's functions for the typed tests.
#define FAMILY(name, prefix, T)                                                                      \
    struct name {                                                                                    \
        using type = T;                                                                              \
        static pl_vector *make(int c) { return prefix##_new(c); }                                    \
        static int push_back(pl_vector *v, T x) { return prefix##_push_back(v, x); }                 \
        static int insert(pl_vector *v, uint32_t i, T x) { return prefix##_insert(v, i, x); }        \
        static int erase(pl_vector *v, uint32_t i) { return prefix##_erase(v, i); }                  \
        static int erase_range(pl_vector *v, uint32_t s, uint32_t n) { return prefix##_erase_range(v, s, n); } \
        static int remove(pl_vector *v, T x) { return prefix##_remove(v, x); }                       \
        static int find(pl_vector *v, T x) { return prefix##_find(v, x); }                           \
        static int count(pl_vector *v, T x) { return prefix##_count(v, x); }                         \
        static void free(pl_vector *v) { prefix##_free(v); }                                         \
        static void clear(pl_vector *v) { prefix##_clear(v); }                                       \
        static int sort(pl_vector *v, int d) { return prefix##_sort(v, d); }                         \
        static int is_sorted(pl_vector *v) { return prefix##_is_sorted(v); }                         \
        static void reverse(pl_vector *v) { prefix##_reverse(v); }                                   \
        static void unique(pl_vector *v) { prefix##_unique(v); }                                     \
        static int bsearch(pl_vector *v, T x) { return prefix##_bsearch(v, x); }                     \
        static int get(pl_vector *v, uint32_t i, T *o) { return prefix##_get(v, i, o); }             \
    };

// Each entry pairs a function prefix with its element type. A new family must also be added to the
// families list below, or the typed tests will not run for it.
FAMILY(fam_char, char_vector, char)
FAMILY(fam_int, int_vector, int)
FAMILY(fam_u16, u16_vector, uint16_t)
FAMILY(fam_u32, u32_vector, uint32_t)
FAMILY(fam_u64, u64_vector, uint64_t)
FAMILY(fam_ptr, ptr_vector, void *)

template <typename T>
T val(long x) {
    // The branch has to be chosen at compile time, because static_cast from long to a pointer type
    // does not compile.
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<T>(static_cast<uintptr_t>(x));
    else
        return static_cast<T>(x);
}

// Copies the first count elements out, so a mismatch can be compared and printed as a std::vector.
template <typename F>
std::vector<typename F::type> contents(pl_vector *v) {
    using T = typename F::type;
    return std::vector<T>(static_cast<T *>(v->items), static_cast<T *>(v->items) + v->count);
}

// Every slot from count to capacity is zero.
template <typename F>
bool tail_zero(pl_vector *v) {
    using T = typename F::type;
    const T *it = static_cast<T *>(v->items);
    // The bound includes capacity itself, because the array has one slot more than its capacity:
    // capacity 8 means nine slots.
    for (uint32_t i = v->count; i <= v->capacity; i++)
        if (it[i] != T{}) return false;
    return true;
}

// The caller owns the result and frees it with F::free. Capacity starts at 8, so longer lists also
// go through a growth.
template <typename F>
pl_vector *from(std::initializer_list<long> xs) {
    pl_vector *v = F::make(0);
    for (long x : xs) F::push_back(v, val<typename F::type>(x));
    return v;
}

// The fixture holds no state; each test makes and frees its own vectors.
template <typename F>
class VectorFamily : public testing::Test {};
using families = testing::Types<fam_char, fam_int, fam_u16, fam_u32, fam_u64, fam_ptr>;
// The type list goes in through an alias, since the macro would take the commas of a written-out
// list as argument separators.
TYPED_TEST_SUITE(VectorFamily, families);

}  // namespace

TYPED_TEST(VectorFamily, EdgeTable) {
    using F = TypeParam;
    using T = typename F::type;
    auto V = [](std::initializer_list<long> xs) {
        std::vector<T> r;
        for (long x : xs) r.push_back(val<T>(x));
        return r;
    };

    // new(0): capacity 8, nine zero slots; the ninth push grows to 16 (+1)
    pl_vector *v = F::make(0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->capacity, 8u);
    EXPECT_TRUE(tail_zero<F>(v));
    for (int i = 1; i <= 9; i++) ASSERT_EQ(F::push_back(v, val<T>(i)), 0);
    EXPECT_EQ(v->capacity, 16u);
    EXPECT_TRUE(tail_zero<F>(v));
    F::free(v);

    // insert at count appends, at count + 1 fails
    v = from<F>({1, 2});
    EXPECT_EQ(F::insert(v, 2, val<T>(3)), 0);
    // The vector now holds three elements, so index 4 is one past the append position.
    EXPECT_EQ(F::insert(v, 4, val<T>(9)), -1);
    EXPECT_EQ(F::insert(v, 0, val<T>(0)), 0);
    EXPECT_EQ(contents<F>(v), V({0, 1, 2, 3}));
    // erase -1 is the last; erase beyond count fails
    EXPECT_EQ(F::erase(v, static_cast<uint32_t>(-1)), 0);
    // Three elements remain, so index 3 equals count. That is valid for insert but not for erase.
    EXPECT_EQ(F::erase(v, 3), -1);
    EXPECT_EQ(contents<F>(v), V({0, 1, 2}));
    EXPECT_TRUE(tail_zero<F>(v));
    F::free(v);

    // On an empty vector both erase calls succeed and do nothing, whatever the index.
    v = F::make(0);
    EXPECT_EQ(F::erase(v, 5), 0);
    EXPECT_EQ(F::erase_range(v, 3, 1), 0);
    F::free(v);

    // erase_range(1, -1) keeps element 0
    v = from<F>({1, 2, 3, 4});
    // A start equal to count fails on a non-empty vector.
    EXPECT_EQ(F::erase_range(v, 4, 1), -1);
    // A length of -1 is the largest uint32_t and is cut to what remains, here three elements.
    EXPECT_EQ(F::erase_range(v, 1, static_cast<uint32_t>(-1)), 0);
    EXPECT_EQ(contents<F>(v), V({1}));
    EXPECT_TRUE(tail_zero<F>(v));
    F::free(v);

    // remove: absent -1, first of two
    v = from<F>({5, 6, 5});
    EXPECT_EQ(F::remove(v, val<T>(7)), -1);
    // The 0 is the index of the removed element, not a success code; the second 5 then moves from
    // index 2 to index 1.
    EXPECT_EQ(F::remove(v, val<T>(5)), 0);
    EXPECT_EQ(contents<F>(v), V({6, 5}));
    EXPECT_EQ(F::find(v, val<T>(5)), 1);
    EXPECT_EQ(F::count(v, val<T>(5)), 1);
    F::free(v);

    // unique
    v = from<F>({1, 1, 2, 3, 3});
    F::unique(v);
    EXPECT_EQ(contents<F>(v), V({1, 2, 3}));
    EXPECT_TRUE(tail_zero<F>(v));
    F::free(v);
    v = from<F>({1, 2});
    F::unique(v);
    EXPECT_EQ(contents<F>(v), V({1, 2}));
    F::free(v);

    // reverse
    v = F::make(0);
    F::reverse(v);
    EXPECT_EQ(v->count, 0u);
    F::push_back(v, val<T>(7));
    F::reverse(v);
    EXPECT_EQ(contents<F>(v), V({7}));
    F::push_back(v, val<T>(8));
    F::push_back(v, val<T>(9));
    F::reverse(v);
    EXPECT_EQ(contents<F>(v), V({9, 8, 7}));
    F::free(v);

    // sort both ways, is_sorted codes, bsearch
    v = from<F>({3, 1, 2});
    // The codes seen here are 0 for unsorted, 3 for descending and 2 for ascending. The second
    // argument of sort is 1 for descending.
    EXPECT_EQ(F::is_sorted(v), 0);
    EXPECT_EQ(F::sort(v, 1), 0);
    EXPECT_EQ(contents<F>(v), V({3, 2, 1}));
    EXPECT_EQ(F::is_sorted(v), 3);
    F::sort(v, 0);
    EXPECT_EQ(contents<F>(v), V({1, 2, 3}));
    EXPECT_EQ(F::is_sorted(v), 2);
    // The search depends on the ascending sort just done.
    EXPECT_EQ(F::bsearch(v, val<T>(3)), 2);
    EXPECT_EQ(F::bsearch(v, val<T>(4)), -1);

    // get: out of range leaves out alone
    T out = val<T>(42);
    EXPECT_EQ(F::get(v, 5, &out), -1);
    EXPECT_EQ(out, val<T>(42));
    EXPECT_EQ(F::get(v, 1, &out), 0);
    EXPECT_EQ(out, val<T>(2));

    F::clear(v);
    EXPECT_EQ(v->count, 0u);
    EXPECT_TRUE(tail_zero<F>(v));
    F::free(v);

    // no memory: new gives null and leaks nothing; growth leaves the array
    {
        alloc_hook fail(0);
        EXPECT_EQ(F::make(0), nullptr);
        // Lets the first allocation succeed and the next one fail, so make has to free what it
        // already got.
        fail.fail_from(1);
        EXPECT_EQ(F::make(0), nullptr);
    }
    // Eight elements fill the initial capacity exactly, so the next push or insert has to
    // allocate.
    v = from<F>({1, 2, 3, 4, 5, 6, 7, 8});
    {
        alloc_hook fail(0);
        EXPECT_EQ(F::push_back(v, val<T>(9)), -1);
        EXPECT_EQ(F::insert(v, 0, val<T>(9)), -1);
    }
    EXPECT_EQ(contents<F>(v), V({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(v->capacity, 8u);
    F::free(v);
}

// Random operations against std::vector; the tail stays zero after each step.
TYPED_TEST(VectorFamily, RandomModel) {
    using F = TypeParam;
    using T = typename F::type;
    // The fixed seed makes a failing step repeatable.
    std::mt19937 rng(11);
    pl_vector *v = F::make(1);
    std::vector<T> m;
    for (int step = 0; step < 3000; step++) {
        // Values run from 1 to 20: few enough for frequent duplicates, small enough for char, and
        // never zero, so a stale element left in the tail is noticed.
        T x = val<T>(1 + rng() % 20);
        // Indexes run from 0 to size + 1, which covers the last element, the append position and
        // one beyond it.
        uint32_t i = m.empty() ? 0 : rng() % (m.size() + 2);
        switch (rng() % 9) {
        case 0:
        case 1:
            ASSERT_EQ(F::push_back(v, x), 0);
            m.push_back(x);
            break;
        case 2:
            if (i <= m.size()) {
                ASSERT_EQ(F::insert(v, i, x), 0);
                m.insert(m.begin() + i, x);
            } else {
                ASSERT_EQ(F::insert(v, i, x), -1);
            }
            break;
        case 3:
            // An empty vector is tested first because erase returns 0 there, even though the index
            // is out of range.
            if (m.empty()) {
                ASSERT_EQ(F::erase(v, i), 0);
            } else if (i < m.size()) {
                ASSERT_EQ(F::erase(v, i), 0);
                m.erase(m.begin() + i);
            } else {
                ASSERT_EQ(F::erase(v, i), -1);
            }
            break;
        case 4: {
            // One time in four the length is -1, meaning up to the end; otherwise it is 0 to 4, so
            // empty ranges occur too.
            uint32_t n = rng() % 4 == 0 ? static_cast<uint32_t>(-1) : rng() % 5;
            if (m.empty()) {
                ASSERT_EQ(F::erase_range(v, i, n), 0);
            } else if (i >= m.size()) {
                ASSERT_EQ(F::erase_range(v, i, n), -1);
            } else {
                ASSERT_EQ(F::erase_range(v, i, n), 0);
                // The model needs the explicit cut: with 5 elements, i = 3 and n = -1, only 2 are
                // erased.
                m.erase(m.begin() + i, m.begin() + i + std::min<size_t>(n, m.size() - i));
            }
            break;
        }
        case 5: {
            // The expected index is worked out before the model changes, since erasing makes the
            // iterator invalid.
            auto it = std::find(m.begin(), m.end(), x);
            int want = it == m.end() ? -1 : static_cast<int>(it - m.begin());
            ASSERT_EQ(F::remove(v, x), want);
            if (it != m.end()) m.erase(it);
            break;
        }
        case 6:
            F::unique(v);
            // std::unique drops only neighbouring duplicates, so equal values further apart must
            // survive in both.
            m.erase(std::unique(m.begin(), m.end()), m.end());
            break;
        case 7:
            F::sort(v, 0);
            std::sort(m.begin(), m.end());
            if (!m.empty()) {
                int k = F::bsearch(v, m[m.size() / 2]);
                ASSERT_GE(k, 0);
                // With duplicates the search may land on any equal element, so the value found is
                // compared and not its index.
                ASSERT_EQ(m[k], m[m.size() / 2]);
            }
            break;
        case 8:
            // Clearing is kept rare, one in twenty of these steps, so that the vectors get long
            // enough to be interesting.
            if (rng() % 20 == 0) {
                F::clear(v);
                m.clear();
            } else {
                F::reverse(v);
                std::reverse(m.begin(), m.end());
            }
            break;
        }
        ASSERT_EQ(contents<F>(v), m) << "step " << step;
        ASSERT_TRUE(tail_zero<F>(v)) << "step " << step;
        ASSERT_EQ(F::count(v, x), std::count(m.begin(), m.end(), x));
    }
    F::free(v);
}

TEST(Vector, CharArrayIsAText) {
    pl_vector *v = char_vector_new(0);
    char_vector_push_back(v, 'a');
    char_vector_push_back(v, 'b');
    // No terminator is pushed; the zero slot after the last element ends the string.
    EXPECT_STREQ(v->chars, "ab");
    char_vector_erase(v, static_cast<uint32_t>(-1));
    EXPECT_STREQ(v->chars, "a");
    EXPECT_EQ(v->chars[1], 0);
    char_vector_free(v);
}

TEST(Vector, U64SearchUsesTheWholeKey) {
    pl_vector *v = u64_vector_new(0);
    // The low 32 bits of this value equal 5, so a search that cut its key to 32 bits would find 5
    // below.
    const uint64_t big = (1ull << 40) + 5;
    u64_vector_push_back(v, 1);
    u64_vector_push_back(v, big);
    EXPECT_EQ(u64_vector_bsearch(v, big), 1);
    EXPECT_EQ(u64_vector_bsearch(v, 5), -1);
    EXPECT_EQ(u64_vector_find(v, 5), -1);
    // As a signed number 1 << 63 would be negative and the array would no longer count as
    // ascending.
    u64_vector_push_back(v, 1ull << 63);
    EXPECT_EQ(u64_vector_is_sorted(v), 2);
    u64_vector_free(v);
}

TEST(Vector, PointerExtras) {
    int a, b, c;
    pl_vector *v = ptr_vector_new(0);
    ptr_vector_push_back(v, &c);
    ptr_vector_push_back(v, &a);
    ptr_vector_push_back(v, &b);
    EXPECT_EQ(v->ptrs[3], nullptr);  // NULL-terminated list
    ptr_vector_sort_by(v, cmp_ptr_p_desc);
    // The order of the addresses of a, b and c is not known in advance, so only their relation
    // after sorting is checked.
    EXPECT_TRUE(v->ptrs[0] > v->ptrs[1] && v->ptrs[1] > v->ptrs[2]);
    EXPECT_EQ(ptr_array_find(v->ptrs, v->count, &a), ptr_vector_find(v, &a));
    // The search covers count elements and must not reach the null that follows them.
    EXPECT_EQ(ptr_array_find(v->ptrs, v->count, nullptr), -1);
    ptr_vector_free(v);
}
