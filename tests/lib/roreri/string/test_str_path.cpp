/*
 * Checks the path helpers on literal tables: classifying paths, unifying separators, folding dot
 * segments, splitting, joining, making absolute, comparing and quoting. Most tables hold '/' and
 * '\\' forms side by side, because the helpers accept both. Dot folding gets the closest look,
 * through one wrapper that a fixed table, a sweep over output sizes and a comparison with Python's
 * posixpath all share. Tests that write into sized buffers put marker bytes behind them to catch a
 * write past the end. One test changes HOME for the whole process and must put it back before it
 * ends.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "roreri/os/os_file.h"
#include "roreri/string/str_path.h"
#include "str_test_util.h"

namespace {

using strtest::LogCapture;

// Returns a copy, so the result outlives the local buffer. A NULL from the function becomes the
// text "(null)", which fails a comparison instead of crashing the test.
std::string norm(const char *path, size_t size = PL_PATH_MAX)
{
    std::vector<char> out(size);
    char *r = path_normalize_dots(out.data(), size, path);
    return r == nullptr ? "(null)" : std::string(r);
}

TEST(StrPath, Tests)
{
    struct Case {
        const char *path;
        // The three flags are independent. "1:" counts as a Windows absolute path but not as an
        // absolute one, while "//" is a root without being a Windows absolute path.
        int abs, win_abs, root_win;
    } cases[] = {
        {"/a", 1, 0, 0},       {"\\a", 1, 1, 0},        {"c:", 1, 1, 0},       {"C:\\x", 1, 1, 0},
        {"1:", 0, 1, 0},       {"zvp://h/x", 1, 0, 0},  {"x:\\\\y", 1, 1, 0},  {"ab:\\\\y", 1, 0, 0},
        {"ab:\\y", 0, 0, 0},   {"rel/a", 0, 0, 0},      {"", 0, 0, 0},         {"\\", 1, 1, 1},
        {"//", 1, 0, 1},       {"\\\\\\", 1, 1, 1},     {"//./", 1, 0, 1},     {"\\\\?\\", 1, 1, 1},
        {"\\\\.\\x", 1, 1, 0}, {"////", 1, 0, 0},
    };
    for (const auto &c : cases) {
        // A name before the colon needs two separators after it: ab: with two backslashes is
        // absolute, with one it is not. A single letter such as "c:" needs none.
        EXPECT_EQ(path_is_absolute(c.path), c.abs) << c.path;
        EXPECT_EQ(path_is_win_abs(c.path), c.win_abs) << c.path;
        EXPECT_EQ(path_is_root_win(c.path), c.root_win) << c.path;
    }
    LogCapture cap;
    // NULL is reported in the log and answered with 0; the process goes on, unlike the failed
    // assertion in the death test below.
    EXPECT_EQ(path_is_absolute(nullptr), 0);
    EXPECT_NE(cap.text().find("expr[path]: chk_assert failed"), std::string::npos);
    EXPECT_TRUE(path_has_sep_tail("a\\") && !path_has_sep_tail("") && !path_has_sep_tail("a"));
    EXPECT_TRUE(path_has_sep_head("/a") && !path_has_sep_head(""));
    EXPECT_TRUE(path_has_no_sep("ab") && !path_has_no_sep("a\\b"));
    // Only the directory parts are compared, with both separators treated alike, so /x matches \x.
    // Two bare names both have an empty directory and match as well.
    EXPECT_TRUE(path_same_dir("/x/a", "\\x\\b"));
    EXPECT_FALSE(path_same_dir("/x/a", "/y/a"));
    EXPECT_TRUE(path_same_dir("a", "b"));
}

TEST(StrPath, UnixForms)
{
    struct Case {
        const char *in, *unix_form, *drive;
    } cases[] = {
        {"  \\a\\\\b//c  ", "/a/b/c", "/a/b/c"},
        {"///", "/", "/"},
        {"\\\\", "/", "/"},
        {"file:///a/b", "/a/b", "file:/a/b"},
        {"file://a/b", "a/b", "file:/a/b"},
        {"FILE:///a", "FILE:/a", "FILE:/a"},
        {"c:\\x\\y", "c:/x/y", "/c_/x/y"},
        {"/D:/x", "/D:/x", "/D_/x"},
        {"", "", ""},
    };
    for (const auto &c : cases) {
        char a[64], b[64];
        EXPECT_STREQ(path_to_unix_buf(c.in, a, sizeof(a)), c.unix_form) << c.in;
        EXPECT_STREQ(path_drive_to_unix_buf(c.in, b, sizeof(b)), c.drive) << c.in;
    }
    // A run that mixes both separators counts as one, so "\\/" and "//\\" each shrink to a single
    // character.
    char s[] = "a\\/b//\\c";
    EXPECT_STREQ(path_unify_sep(s, '\\'), "a\\b\\c");
    char t[] = "a\\/b";
    EXPECT_STREQ(path_unify_slash(t), "a/b");
    uint32_t w[] = {'a', '/', '\\', 'b', '/', 0};
    path_unify_sep_wide(w);
    // The six input elements shrink to five, and the comparison includes the terminator to show
    // that it moved along with the text.
    EXPECT_EQ(std::vector<uint32_t>(w, w + 5), (std::vector<uint32_t>{'a', '\\', 'b', '\\', 0}));
    // The result is one character longer than the input, which is why the function needs the
    // buffer size. It rewrites only the drive and leaves the backslash.
    char r[16] = "e:\\x";
    EXPECT_STREQ(path_drive_to_root(r, sizeof(r)), "/e_\\x");
}

TEST(StrPath, NormalizeDotsTable)
{
    // ".." removes the segment before it, stops at the root of an absolute path and piles up at
    // the front of a relative one: "a/../../b" loses a, then keeps one "..", giving "../b". A
    // relative path that folds to nothing becomes "./" and not an empty string.
    struct Case {
        const char *in, *want;
    } cases[] = {
        {"/a/./b/../c", "/a/c"}, {"/..", "/"},          {"../x/..", "../"}, {"a/..", "./"},
        {"a/b/", "a/b/"},        {"../..", "../../"},   {"", "./"},         {".", "./"},
        {"/", "/"},              {"//a//b", "/a/b"},    {"..a/.b", "..a/.b"}, {"a/../../b", "../b"},
        {"/a/b/../../..", "/"},  {"a/./", "a/"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(norm(c.in), c.want) << c.in;
}

// Every output size from 1 to length + 3: a result or NULL, never a byte
// written past the size.
TEST(StrPath, NormalizeDotsBounds)
{
    const char *paths[] = {"../x/..", "/a/b/c", "a/..", "x/../../y/z", ".."};
    for (const char *p : paths) {
        std::string full = norm(p);
        for (size_t size = 1; size <= strlen(p) + 3; size++) {
            // The eight extra bytes belong to the vector, so an overrun lands on a 'Z' and is seen
            // instead of damaging the heap.
            std::vector<char> out(size + 8, 'Z');
            char *r = path_normalize_dots(out.data(), size, p);
            EXPECT_EQ(out[size], 'Z') << p << " size " << size;
            if (r != nullptr)
                EXPECT_EQ(std::string(r), full) << p << " size " << size;
            else  // room for the path and 2 bytes always suffices
                EXPECT_LT(size, strlen(p) + 2) << p << " size " << size;
        }
    }
}

// Paths fold as posixpath.normpath folds them, except that a segment keeps the
// '/' that followed it in the path ("a/b/.." gives "a/", "." gives "./").
TEST(StrPath, NormalizeDotsMatchesPython)
{
    strtest::Rng rng(9);
    std::vector<std::string> paths;
    std::string input;
    const char *segs[] = {"a", "bb", ".", "..", "c.d", "...", ".e"};
    for (int i = 0; i < 300; i++) {
        // No path here starts with two slashes, since the separator is added only from the second
        // segment on. That matters because normpath keeps exactly two leading slashes, while
        // path_normalize_dots folds them into one.
        std::string p = (rng.next() % 2) ? "/" : "";
        int n = 1 + static_cast<int>(rng.next() % 6);
        for (int k = 0; k < n; k++)
            p += std::string(k ? "/" : "") + segs[rng.next() % 7];
        paths.push_back(p);
        input += p + "\n";
    }
    // Each path ends in a newline, so the split in the script yields one empty entry at the end,
    // which [:-1] drops.
    auto want = strtest::split_lines(strtest::python(
        "import sys, posixpath\n"
        "for p in sys.stdin.read().split('\\n')[:-1]:\n"
        "    print(posixpath.normpath(p))\n",
        input));
    ASSERT_EQ(want.size(), paths.size());
    for (size_t i = 0; i < paths.size(); i++) {
        std::string got = norm(paths[i].c_str());
        // Removes the trailing '/' that normpath never prints, except when the whole result is the
        // root.
        if (got.size() > 1 && got.back() == '/')
            got.pop_back();
        EXPECT_EQ(got, want[i]) << paths[i];
    }
}

TEST(StrPath, Parts)
{
    struct Case {
        // Extensions are looked for in the last segment only, so "a.b\\c" stays whole, and only
        // the last one goes, so "x.tar.gz" becomes "x.tar". A leading dot counts as well:
        // ".bashrc" is cut to nothing. Removing the tail separator spares a lone "/".
        const char *in, *name, *cut_name, *dir, *cut_ext, *del_tail;
        int seps;
    } cases[] = {
        {"/a/b.c/d.e01", "d.e01", "/a/b.c", "/a/b.c/", "/a/b.c/d", "/a/b.c/d.e01", 3},
        {"name", "name", "name", "", "name", "name", 0},
        {"dir/", "", "dir", "dir/", "dir/", "dir", 1},
        {"a.b\\c", "c", "a.b", "a.b\\", "a.b\\c", "a.b\\c", 1},
        {".bashrc", ".bashrc", ".bashrc", "", "", ".bashrc", 0},
        {"/", "", "", "/", "/", "/", 1},
        {"x.tar.gz", "x.tar.gz", "x.tar.gz", "", "x.tar", "x.tar.gz", 0},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(path_get_name(c.in), c.name) << c.in;
        // These helpers edit their argument in place, so each one gets a fresh copy of the input.
        std::string a(c.in), b(c.in), d(c.in), e(c.in);
        EXPECT_STREQ(path_cut_name(a.data()), c.cut_name) << c.in;
        EXPECT_STREQ(path_get_dir(b.data()), c.dir) << c.in;
        EXPECT_STREQ(path_get_dir_static(c.in), c.dir) << c.in;
        EXPECT_STREQ(path_cut_ext(d.data()), c.cut_ext) << c.in;
        EXPECT_STREQ(path_del_sep_tail(e.data()), c.del_tail) << c.in;
        EXPECT_EQ(path_count_sep(c.in), c.seps) << c.in;
    }
}

TEST(StrPath, Joining)
{
    struct Case {
        const char *dir, *name, *want;
        // The size includes the terminator: "/d/n" fits in 5 bytes, and with 4 the result is an
        // empty string rather than a cut path.
        size_t size;
    } cases[] = {
        {"", "n", "/n", 64},       {"/d/", "/n", "/d/n", 64}, {"/d", "n", "/d/n", 64},
        {"d\\", "n", "d\\n", 64},  {"d", "", "d/", 64},       {"/d", "n", "/d/n", 5},
        {"/d", "n", "", 4},        {"/dd", "n", "", 4},       {"toolong", "n", "", 4},
    };
    LogCapture cap;
    for (const auto &c : cases) {
        std::vector<char> buf(c.size + 1, 'Z');
        EXPECT_STREQ(path_join(buf.data(), c.size, c.dir, c.name), c.want) << c.dir << " + " << c.name;
        EXPECT_EQ(buf[c.size], 'Z');
    }
    char p[8] = "ab";
    EXPECT_STREQ(path_add_sep_not_exist_tail(p, 4), "ab/");
    // A second call finds the separator already there and adds nothing.
    EXPECT_STREQ(path_add_sep_not_exist_tail(p, 4), "ab/");
    char q[4] = "";
    // An empty text gets a separator too, and two bytes are just enough for it and the terminator.
    EXPECT_STREQ(path_add_sep_not_exist_tail2(q, 2, '\\'), "\\");
}

TEST(StrPathDeath, SepTailTooSmall)
{
    char d[8] = "ab";
    // "ab" needs four bytes once the separator and terminator are added. Given 3, this helper
    // stops the process, where path_join would return an empty string.
    EXPECT_DEATH(path_add_sep_not_exist_tail(d, 3), "expr\\[len\\+2<=olen\\]: assert failed");
}

TEST(StrPath, BuildUnescapeName)
{
    // The name is unescaped before joining, so "\\/x" turns into "/x" and its slash merges with
    // that of "/d/". A name that decodes to a NUL byte is refused. An empty name adds no
    // separator, unlike in path_join.
    struct Case {
        const char *path, *ename, *want;
        // One byte more than the result and its terminator is required: "/d/abc" takes 7 bytes,
        // yet 7 is refused and 8 accepted.
        size_t len;
    } cases[] = {
        {"/d", "a\\tb", "/d/a\tb", 64}, {"/d/", "\\/x", "/d/x", 64}, {"", "n", "/n", 64},
        {"/d", "", "/d", 64},           {"/d", "\\x00", "", 64},      {"/d", "abc", "", 7},
        {"/d", "abc", "/d/abc", 8},
    };
    LogCapture cap;
    for (const auto &c : cases) {
        std::vector<char> buf(c.len + 1, 'Z');
        EXPECT_STREQ(path_build_unescape_name(buf.data(), c.len, c.path, c.ename), c.want) << c.path << " " << c.ename;
        EXPECT_EQ(buf[c.len], 'Z');
    }
    EXPECT_NE(cap.text().find("path=[/d] escape_name=[abc] error: too long!!"), std::string::npos);
}

TEST(StrPath, AbsoluteForms)
{
    char cwd[PL_PATH_MAX], out[PL_PATH_MAX];
    ASSERT_EQ(os_getcwd(cwd, sizeof(cwd)), cwd);
    ASSERT_STREQ(cwd, getcwd(out, sizeof(out)));
    // Without a base directory the current one is used. An absolute path ignores the base, as the
    // "/base" case below shows.
    EXPECT_EQ(std::string(path_get_abs("x/../y", nullptr, out, sizeof(out))), std::string(cwd) + "/y");
    EXPECT_STREQ(path_get_abs("x/./y", "/base/", out, sizeof(out)), "/base/x/y");
    EXPECT_STREQ(path_get_abs("/a/../b/", "/base", out, sizeof(out)), "/b/");
    EXPECT_STREQ(path_get_abs("c:\\a\\..\\b", nullptr, out, sizeof(out)), "c:/b");
    // The name form also rewrites the drive, where path_get_abs keeps "c:".
    EXPECT_STREQ(path_get_abs_name("c:\\a\\..\\b", nullptr, out, sizeof(out)), "/c_/b");
    EXPECT_STREQ(path_get_abs("file:///x/./y", nullptr, out, sizeof(out)), "/x/y");

    const char *home = getenv("HOME");
    // The value is copied before setenv, because the pointer from getenv may not stay valid after
    // the variable changes.
    std::string saved = home ? home : "";
    setenv("HOME", "/home/u", 1);
    EXPECT_STREQ(path_expand_home("~/f", out, sizeof(out)), "/home/u/f");
    EXPECT_STREQ(path_get_abs("~/a/../f", nullptr, out, sizeof(out)), "/home/u/f");
    // A HOME that was unset has to be removed again, not left behind as an empty variable.
    if (home)
        setenv("HOME", saved.c_str(), 1);
    else
        unsetenv("HOME");
}

// prefix followed by {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX} in upper-case hex.
bool is_guid_name(const std::string &s, const std::string &prefix)
{
    // A dot stands for one upper-case hex digit; the braces and dashes must match literally.
    const std::string shape = "{........-....-....-....-............}";
    // The exact length is checked first, which keeps the indexing in the loop below within the
    // string.
    if (s.size() != prefix.size() + shape.size() || s.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (size_t i = 0; i < shape.size(); i++) {
        char c = s[prefix.size() + i];
        bool ok = shape[i] == '.' ? ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) : c == shape[i];
        if (!ok)
            return false;
    }
    return true;
}

TEST(StrPath, CompareQuoteGuid)
{
    // Outer spaces, repeated separators and the kind of separator are ignored, but letter case
    // counts here and is ignored only by path_casecmp.
    EXPECT_EQ(path_cmp(" \\a\\\\b ", "/a/b"), 0);
    EXPECT_NE(path_cmp("/A/b", "/a/b"), 0);
    EXPECT_EQ(path_casecmp("/A/b", "\\a\\B"), 0);
    char p[32] = "/a b/c";
    EXPECT_STREQ(path_dquote(p, sizeof(p)), "\"/a b/c\"");
    EXPECT_STREQ(path_dquote(p, sizeof(p)), "\"/a b/c\"");  // already quoted
    char q[32];
    // A semicolon calls for quotes just as a space does; a path with neither comes back unchanged.
    EXPECT_STREQ(path_dquote_buf("/a;b", q, sizeof(q)), "\"/a;b\"");
    EXPECT_STREQ(path_dquote_buf("/ab", q, sizeof(q)), "/ab");

    char out[PL_PATH_MAX];
    path_make_guid_name("/d/img.e01", out);
    // The braces follow "img" directly, so the extension is dropped and not put back after the
    // identifier.
    EXPECT_TRUE(is_guid_name(out, "/d/img")) << out;
    char out2[PL_PATH_MAX];
    path_make_guid_name("/d/img.e01", out2);
    EXPECT_STRNE(out, out2);
}

}  // namespace
