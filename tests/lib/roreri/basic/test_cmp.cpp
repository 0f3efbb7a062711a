/*
 * Checks the comparator lookup functions and the comparators they return. The main test fetches an
 * ascending and a descending comparator for each code, runs them on every ordered pair of sample
 * values and compares the results with signs computed by python3. The other tests pin failed
 * lookups and their log lines, find procedures that take a key and the address of an element, the
 * choice of a comparator from mode bits, and some comparators called directly. By-value
 * comparators receive the value inside the pointer argument itself, while by-address ones receive
 * a pointer to it.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "py_oracle.h"
#include "roreri/basic/cmp.h"
#include "support/log_capture.h"

namespace {

void *w(uint64_t v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); }
int sgn(int v) { return (v > 0) - (v < 0); }

// The C library's own strcmp at run time (the compiler folds constant calls
// to -1, 0 or 1).
int lib_strcmp(const char *a, const char *b) {
    int (*volatile f)(const char *, const char *) = strcmp;
    return f(a, b);
}

// Returns the signs row by row: for n values, entry i * n + j is the sign of v[i] against v[j], so
// [0, 3] gives 0 -1 1 0. Reading stops at the first word that is not an integer, so bad output
// shows up as a short vector.
std::vector<int> py_signs(const std::string &values_expr) {
    std::string out = py_run("v = " + values_expr +
                             "\nprint(' '.join(str((a > b) - (a < b)) for a in v for b in v))\n");
    std::vector<int> r;
    std::istringstream in(out);
    int x;
    while (in >> x) r.push_back(x);
    return r;
}

// A code added here also needs a case in the switch of TablesAgreeWithPython; without one, only
// the two lookups are checked for it.
const int kAscCodes[] = {28, 29, 16, 17, 22, 23, 14, 15, 24, 25};

}  // namespace

// Every comparator of both tables agrees in sign with python3's ordering of
// the same values; descending ones are exactly the negation, in -1..1.
TEST(Cmp, TablesAgreeWithPython) {
    // 0x7f and 0x80 sit on either side of the char sign bit, so a comparison of signed bytes would
    // order them the wrong way round. No sample holds a zero byte, because the comparators read C
    // strings.
    const std::vector<std::string> strs = {"", "a", "ab", "c", "\x7f", "\x80", "b\xff"};
    const std::vector<signed char> chars = {-128, -1, 0, 1, 127};
    const std::vector<int> ints = {INT_MIN, -7, 0, 3, INT_MAX};
    // The values straddle bit 32 and bit 63. Cutting them to 32 bits would make 1 << 32 equal to
    // 0, and a signed comparison would put 1 << 63 below 0.
    const std::vector<uint64_t> u64s = {0, 1, 5, 0xffffffffull, 1ull << 32, (1ull << 32) + 1, 1ull << 63, ~0ull};

    std::string s_expr = "[bytes(x, 'latin-1') for x in [";
    for (auto &s : strs) {
        s_expr += "'";
        // Each byte is written as a \xNN escape, and latin-1 maps code points 0 to 255 to the same
        // byte values, so Python orders exactly the bytes that strcmp sees.
        for (unsigned char c : s) s_expr += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
        s_expr += "',";
    }
    s_expr += "]]";
    std::string c_expr = "[", i_expr = "[", u_expr = "[";
    for (auto c : chars) c_expr += std::to_string(c) + ",";
    for (auto i : ints) i_expr += std::to_string(i) + ",";
    for (auto u : u64s) u_expr += std::to_string(u) + ",";
    const auto s_exp = py_signs(s_expr), c_exp = py_signs(c_expr + "]"), i_exp = py_signs(i_expr + "]"),
               u_exp = py_signs(u_expr + "]");
    // The check lambda indexes exp without a bounds test, so a short Python result has to stop the
    // test here.
    ASSERT_EQ(s_exp.size(), strs.size() * strs.size());
    ASSERT_EQ(u_exp.size(), u64s.size() * u64s.size());

    for (int code : kAscCodes) {
        pl_cmp_fn asc = cmp_val_get_proc(code, 0), desc = cmp_val_get_proc(code, 1);
        ASSERT_NE(asc, nullptr) << code;
        ASSERT_NE(desc, nullptr) << code;
        // arg(i, k) builds the argument for value i; k is 0 for the left operand and 1 for the
        // right. By-address cases store into slot k, so both operands exist at once, whichever is
        // evaluated first.
        auto check = [&](const std::vector<int> &exp, size_t n, auto arg) {
            for (size_t i = 0; i < n; i++)
                for (size_t j = 0; j < n; j++) {
                    int a = asc(arg(i, 0), arg(j, 1)), d = desc(arg(i, 0), arg(j, 1));
                    // Ascending comparators may return any magnitude, so only the sign is
                    // compared. Descending ones must return exactly -1, 0 or 1.
                    EXPECT_EQ(sgn(a), exp[i * n + j]) << "code " << code << " pair " << i << "," << j;
                    EXPECT_EQ(d, -exp[i * n + j]) << "code " << code << " pair " << i << "," << j;
                }
        };
        const char *sp[2];
        signed char cv[2];
        int iv[2];
        uint64_t uv[2];
        uintptr_t pv[2];
        switch (code) {
        case 28: check(s_exp, strs.size(), [&](size_t i, int) { return (const void *)strs[i].c_str(); }); break;
        case 29: check(s_exp, strs.size(), [&](size_t i, int k) { sp[k] = strs[i].c_str(); return (const void *)&sp[k]; }); break;
        // Going through int64_t sign-extends the value, so -1 fills the whole pointer with one
        // bits.
        case 16: check(c_exp, chars.size(), [&](size_t i, int) { return (const void *)w((uint64_t)(int64_t)chars[i]); }); break;
        case 17: check(c_exp, chars.size(), [&](size_t i, int k) { cv[k] = chars[i]; return (const void *)&cv[k]; }); break;
        case 22: check(i_exp, ints.size(), [&](size_t i, int) { return (const void *)w((uint64_t)(int64_t)ints[i]); }); break;
        case 23: check(i_exp, ints.size(), [&](size_t i, int k) { iv[k] = ints[i]; return (const void *)&iv[k]; }); break;
        case 14:
        case 24: check(u_exp, u64s.size(), [&](size_t i, int) { return (const void *)w(u64s[i]); }); break;
        case 15: check(u_exp, u64s.size(), [&](size_t i, int k) { uv[k] = u64s[i]; return (const void *)&uv[k]; }); break;
        case 25: check(u_exp, u64s.size(), [&](size_t i, int k) { pv[k] = u64s[i]; return (const void *)&pv[k]; }); break;
        }
    }
}

// Ascending string comparators pass the strcmp result through unchanged, while descending ones
// reduce it to a sign: "a" against "c" gives 1.
TEST(Cmp, AscendingStringsGiveRawStrcmp) {
    const char *a = "a", *c = "c";
    EXPECT_EQ(cmp_val_get_proc(28, 0)(a, c), lib_strcmp(a, c));
    EXPECT_EQ(cmp_val_get_proc(29, 0)(&a, &c), lib_strcmp(a, c));
    EXPECT_EQ(cmp_val_get_proc(28, 1)(a, c), 1);
    EXPECT_EQ(cmp_val_get_proc(29, 1)(&c, &a), -1);
}

TEST(Cmp, MissesLogAndGiveNull) {
    struct row {
        int code;
        int desc;
        bool find;
    };
    // Codes 28, 16, 22, 14 and 24 resolve in cmp_val_get_proc but have no find procedure. The desc
    // column plays no part in rows where find is true.
    const row rows[] = {{7, 0, false}, {11, 1, false}, {2, 0, false},  {6, 1, false},  {8, 0, false},
                        {10, 0, false}, {12, 1, false}, {26, 0, false}, {28, 0, true},  {16, 0, true},
                        {22, 0, true},  {14, 0, true},  {24, 0, true},  {-1, 0, false}, {30, 1, true}};
    for (const auto &r : rows) {
        log_capture cap;
        pl_cmp_fn f = r.find ? cmp2_val_get_find_proc(r.code) : cmp_val_get_proc(r.code, r.desc);
        EXPECT_EQ(f, nullptr) << r.code;
        auto lines = cap.take();
        ASSERT_EQ(lines.size(), 2u) << r.code << log_capture::join(lines);
        EXPECT_EQ(lines[0].text, "val_type=" + std::to_string(r.code) + " not support\n");
        EXPECT_EQ(lines[0].level, 3);
        EXPECT_EQ(lines[0].tag, "pal");
        EXPECT_EQ(lines[1].text, "[release no stack info]\n");
    }
}

TEST(Cmp, FindProcedures) {
    // Find procedures are asymmetric: the first argument is the key itself, the second the address
    // of the array element.
    EXPECT_EQ(cmp2_val_get_find_proc(29), &cmp2_find_str);
    const char *s = "m";
    EXPECT_EQ(cmp2_find_str("m", &s), 0);
    EXPECT_EQ(cmp2_find_str("a", &s), lib_strcmp("a", "m"));
    struct rec {
        const char *name;
        int v;
    } r{"key", 1};
    // The element is a rec pointer, so the comparator gets a rec ** and follows it to the string
    // in the first member.
    rec *rp = &r;
    EXPECT_EQ(cmp2_find_str_pp("key", &rp), 0);
    EXPECT_LT(cmp2_find_str_pp("a", &rp), 0);

    pl_cmp_fn f17 = cmp2_val_get_find_proc(17), f23 = cmp2_val_get_find_proc(23), f15 = cmp2_val_get_find_proc(15),
              f25 = cmp2_val_get_find_proc(25);
    signed char c = -128;
    EXPECT_EQ(f17(w(0x1280), &c), 0);  // low byte 0x80, sign-extended
    signed char c2 = 0x7f;
    EXPECT_EQ(f17(w(0x80), &c2), -1);
    int i = -5;
    EXPECT_EQ(f23(w((uint64_t)-5), &i), 0);
    EXPECT_EQ(f23(w(3), &i), 1);
    uint64_t five = 5, big = (1ull << 32) + 5, top = 1ull << 63;
    EXPECT_EQ(f15(w(5), &five), 0);
    // (1 << 32) + 5 has the same low 32 bits as 5, so a 32-bit comparison would wrongly report a
    // match.
    EXPECT_NE(f15(w(5), &big), 0);
    EXPECT_EQ(f15(w(big), &big), 0);
    EXPECT_EQ(f15(w(1), &top), -1);
    void *p = &i;
    EXPECT_EQ(f25(p, &p), 0);
    EXPECT_EQ(f25(w(0), &p), -1);
}

TEST(Cmp, ArrayAndKeyProcedureRules) {
    struct row {
        int mode;
        pl_cmp_fn fn;
        int desc;
        pl_cmp_fn want;
    };
    // A given function wins over mode and desc. With a null function, bits 0x1 and 0x2 select
    // strings even when 0x4 is set (0x5), and 0x4 takes precedence over 0x8 (0xc).
    const row rows[] = {
        {0, cmp_int, 0, cmp_int},          {0x8, cmp_int, 1, cmp_int},      {0x1, nullptr, 0, cmp_str_p},
        {0x2, nullptr, 1, cmp_str_p_desc}, {0x5, nullptr, 0, cmp_str_p},    {0x4, nullptr, 0, cmp_ptr_p},
        {0xc, nullptr, 1, cmp_ptr_p_desc}, {0x8, nullptr, 0, cmp_str_pp},   {0x8, nullptr, 1, cmp_str_pp_desc},
    };
    for (const auto &r : rows) EXPECT_EQ(cmp_array_get_proc(r.mode, r.fn, r.desc), r.want) << r.mode;

    log_capture cap;
    EXPECT_EQ(cmp_array_get_proc(0x10, nullptr, 0), nullptr);
    auto lines = cap.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "mode=0x10 not support\n");

    EXPECT_EQ(cmp_key_get_proc(0, cmp_int), cmp_int);
    EXPECT_EQ(cmp_key_get_proc(0x1, nullptr), cmp_str);
    EXPECT_EQ(cmp_key_get_proc(0x2, nullptr), cmp_str);
    EXPECT_EQ(cmp_key_get_proc(0, nullptr), cmp_ptr);
    // Unlike the array lookup, the key lookup has no failing mode here: without bits 0x1 and 0x2
    // it falls back to cmp_ptr.
    EXPECT_EQ(cmp_key_get_proc(0x104, nullptr), cmp_ptr);

    struct rec {
        const char *s;
    } ra{"b"}, rb{"a"};
    rec *pa = &ra, *pb = &rb;
    EXPECT_EQ(cmp_str_pp(&pa, &pb), lib_strcmp("b", "a"));
    EXPECT_EQ(cmp_str_pp_desc(&pa, &pb), -1);
}

TEST(Cmp, OutsideTheTables) {
    EXPECT_EQ(cmp_sign(-42), -1);
    EXPECT_EQ(cmp_sign(0), 0);
    EXPECT_EQ(cmp_sign(INT_MAX), 1);
    int64_t a = -1, b = 1;
    EXPECT_EQ(cmp_i64_p(&a, &b), -1);
    EXPECT_EQ(cmp_i64_p_desc(&a, &b), 1);
    EXPECT_EQ(cmp_i64(w((uint64_t)a), w((uint64_t)b)), -1);
    EXPECT_EQ(cmp2_find_i64(w((uint64_t)a), &b), -1);
    // Carries the bit pattern of the double in the pointer. A cast would convert the number,
    // whereas memcpy keeps the bits.
    auto dbl = [](double d) {
        uintptr_t u;
        memcpy(&u, &d, sizeof u);
        return reinterpret_cast<const void *>(u);
    };
    EXPECT_EQ(cmp_double(dbl(1.5), dbl(1.5)), 0);
    EXPECT_EQ(cmp_double(dbl(2.0), dbl(1.5)), 1);
    EXPECT_EQ(cmp_double(dbl(-1.0), dbl(1.5)), -1);
    // With NaN on the left the result is -1, although NaN is unordered in IEEE arithmetic.
    EXPECT_EQ(cmp_double(dbl(__builtin_nan("")), dbl(1.0)), -1);
}
