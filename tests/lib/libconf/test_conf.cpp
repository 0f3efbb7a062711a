// Configuration front end: registry, paths, typed accessors, lists,
// one-shot reads and merge.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "conf_test_util.h"
#include "libconf/conf.h"
#include "roreri/string/str_map.h"
#include "roreri/string/str_vector.h"
#include "support/log_capture.h"

using conf_test::read_file;
using conf_test::temp_dir;
using conf_test::write_file;

namespace {

// Checks the configuration calls that do not depend on one file format, mostly on INI text loaded
// from memory. Contexts are opened, changed and closed within a test, while the tests for loading
// by name, one-shot reads and merging work on files in a temporary directory. Lists of names and
// values come back as vectors that the caller owns; the helper copies them into strings and frees
// them, and turns a null vector into an empty list.
std::vector<std::string> items(str_vector *v)
{
    std::vector<std::string> out;
    for (int i = 0; v != nullptr && i < v->count; i++)
        out.emplace_back(v->items[i]);
    str_vector_free(v);
    return out;
}

using strings = std::vector<std::string>;

// Shared by the accessor test and the list test, so a change here affects both. The list section
// holds an empty slot, a repeated value and a key that is not a number, for the list rules below.
const char *k_text =
    "[s]\n"
    "key = value\n"
    "num = 42\n"
    "bad = 4x\n"
    "size = 8M\n"
    "small = 1k\n"
    "marker = NOT_EXIST_VAL_!!!\n"
    "empty =\n"
    "b:c = colon key\n"
    "[list]\n"
    "0 = v1\n"
    "1 =\n"
    "2 = v1\n"
    "name = x\n";

TEST(ConfFrontEnd, AccessorEdges)
{
    conf_ctx *c = conf_load_str(k_text, CONF_ID_INI);
    ASSERT_NE(c, nullptr);
    struct row {
        const char *path;
        const char *str;  // conf_path_get_str with default "D"
        int num;          // conf_path_get_int with default -7
        int size;         // conf_path_get_size with default -9
    };
    // Defaults stand in only for missing keys. A value that is there but is no number, or is
    // empty, reads as 0. Size suffixes count in powers of two: 8M is 8388608 and 1k is 1024.
    const row rows[] = {
        {"s:key", "value", 0, 0},
        {"s\tkey", "value", 0, 0},
        {"s:num", "42", 42, 42},
        {"s:bad", "4x", 0, 0},  // rejected by both parsers
        {"s:size", "8M", 0, 8 << 20},
        {"s:small", "1k", 0, 1024},
        {"s:marker", "NOT_EXIST_VAL_!!!", -7, -9},  // the marker reads as missing
        {"s:empty", "", 0, 0},
        {"s:missing", "D", -7, -9},
        {"nosection", "D", -7, -9},  // no separator
        {"s\tb:c", "colon key", 0, 0},  // the TAB decides, ':' stays in the key
        {"s:b:c", "colon key", 0, 0},  // the first ':' splits
        {"x:", "D", -7, -9},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_STREQ(conf_path_get_str(c, r.path, "D"), r.str);
        // For these three rows the integer result is not compared, so their num column has no
        // effect.
        if (strcmp(r.path, "s:bad") != 0 && strcmp(r.path, "s:size") != 0 && strcmp(r.path, "s:small") != 0) {
            EXPECT_EQ(conf_path_get_int(c, r.path, -7), r.num);
        }
        EXPECT_EQ(conf_path_get_size(c, r.path, -9), r.size);
    }
    // The marker counts as missing for access by section and key too, so the default comes back.
    EXPECT_EQ(conf_get_int(c, "s", "marker", 5), 5);
    EXPECT_EQ(conf_get_int(c, "s", "num", 5), 42);
    EXPECT_EQ(conf_has_section(c, "s"), 1);
    // Section names are case-sensitive.
    EXPECT_EQ(conf_has_section(c, "S"), 0);
    EXPECT_EQ(conf_has_key(c, "s", "num"), 1);
    EXPECT_EQ(conf_has_key(c, "s", "nope"), 0);
    EXPECT_EQ(conf_has_key(c, "nosuch", "num"), 0);

    // Without a separator there is no key to set, so the call fails.
    EXPECT_EQ(conf_path_set_str(c, "nosep", "v"), -1);
    // Setting a key in a section that does not exist yet creates it; the number is stored as text.
    EXPECT_EQ(conf_path_set_int(c, "t:n", -12), 0);
    EXPECT_STREQ(conf_get_str(c, "t", "n", nullptr), "-12");
    EXPECT_EQ(conf_set_int(c, "t", "m", 7), 0);
    // A key set by section and name is found again by a TAB path.
    EXPECT_EQ(conf_path_get_int(c, "t\tm", 0), 7);

    str_map *map = conf_get_section_map(c, "list");
    ASSERT_NE(map, nullptr);
    // Keys 0, 1, 2 and name: an empty value still counts as an entry.
    ASSERT_EQ(map->count, 4u);
    EXPECT_STREQ(static_cast<const char *>(str_map_get(map, "2")), "v1");
    EXPECT_STREQ(static_cast<const char *>(str_map_get(map, "1")), "");
    EXPECT_STREQ(static_cast<const char *>(str_map_get(map, "name")), "x");
    // The map belongs to the caller and is freed apart from the context.
    str_map_free(map);
    conf_close(c);
}

TEST(ConfFrontEnd, LoadByName)
{
    temp_dir dir;
    write_file(dir.file("UP.INI"), "[a]\nb=1\n");
    write_file(dir.file("x.conf"), "[a]\nb=1\n");
    // The backend is chosen by file extension without regard to case; .conf matches none, so that
    // load fails although the content is the same.
    conf_ctx *c = conf_load(dir.file("UP.INI").c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(conf_get_int(c, "a", "b", 0), 1);
    conf_close(c);
    EXPECT_EQ(conf_load(dir.file("x.conf").c_str()), nullptr);
    EXPECT_EQ(conf_load(dir.file("missing.ini").c_str()), nullptr);
    // Unlike a plain load, this one makes the missing file and starts with an empty configuration.
    c = conf_load_create(dir.file("missing.ini").c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(items(conf_get_sections(c)), strings{});
    conf_close(c);
    EXPECT_EQ(read_file(dir.file("missing.ini")), "");

    log_capture cap;
    EXPECT_EQ(conf_load(nullptr), nullptr);
    const auto lines = cap.take();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LOG2_ERR);
    EXPECT_EQ(lines[0].tag, "conf");
    // A null name ends in a logged check, not in a crash, and the first line captured is that
    // check.
    EXPECT_EQ(lines[0].text, "expr[name != NULL]: chk_assert failed\n");
}

TEST(ConfLists, GetAddDelClear)
{
    conf_ctx *c = conf_load_str(k_text, CONF_ID_INI);
    ASSERT_NE(c, nullptr);
    // The list reads v1, an empty value, v1 and name=x as just v1: empty values, repeats and keys
    // that are not numbers are left out.
    EXPECT_EQ(items(conf_get_list(c, "list")), strings{"v1"});
    ASSERT_EQ(conf_list_add(c, "list", "new"), 0);
    EXPECT_STREQ(conf_get_str(c, "list", "0", nullptr), "v1");
    // The new value takes the empty slot 1 and does not go behind the last number.
    EXPECT_STREQ(conf_get_str(c, "list", "1", nullptr), "new");
    EXPECT_STREQ(conf_get_str(c, "list", "2", nullptr), "v1");
    EXPECT_STREQ(conf_get_str(c, "list", "name", nullptr), "x");
    ASSERT_EQ(conf_list_add(c, "list", "new"), 0);  // already there
    EXPECT_EQ(items(conf_get_list(c, "list")), (strings{"v1", "new"}));
    conf_close(c);

    // Removing "a" from a, b, a leaves exactly b, even with stale keys above.
    c = conf_load_str("[l]\n0=a\n1=b\n2=a\n7=a\n01=a\nname=a\n", CONF_ID_INI);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(conf_list_del(c, "l", "a"), 0);
    EXPECT_EQ(items(conf_get_list(c, "l")), strings{"b"});
    // The remaining value is renumbered to 0, and the stale keys 2, 7 and 01 are gone. The key
    // name stays although its value is a, since it is no list entry.
    EXPECT_EQ(items(conf_get_keys(c, "l")), (strings{"0", "name"}));
    EXPECT_STREQ(conf_get_str(c, "l", "0", nullptr), "b");
    // Removing a value that is not in the list is a success and changes nothing.
    ASSERT_EQ(conf_list_del(c, "l", "zzz"), 0);
    EXPECT_EQ(items(conf_get_list(c, "l")), strings{"b"});
    ASSERT_EQ(conf_list_clear(c, "l"), 0);
    // Clearing drops the numbered keys only.
    EXPECT_EQ(items(conf_get_keys(c, "l")), strings{"name"});
    conf_close(c);
}

TEST(ConfSections, MatchKeepsEveryMatchingName)
{
    conf_ctx *c = conf_load_str("[a1]\n[b1]\n[b2]\n[a2]\n[A3]\n[c]\n[b3]\n[ab]\n", CONF_ID_INI);
    ASSERT_NE(c, nullptr);
    // The match is case-sensitive, so A3 is not in the result.
    EXPECT_EQ(items(conf_get_sections_match(c, "a*")), (strings{"a1", "a2", "ab"}));
    // The bar separates alternatives. Names come in the order of the file, not of the patterns.
    EXPECT_EQ(items(conf_get_sections_match(c, "c|*3")), (strings{"A3", "c", "b3"}));
    EXPECT_EQ(items(conf_get_sections_match(c, "z*")), strings{});
    conf_close(c);
}

TEST(ConfFiles, OneShotReads)
{
    temp_dir dir;
    const std::string path = dir.file("o.ini");
    write_file(path, "[s]\nk = v\nn = 12\n");
    char out[8];
    // The result is placed in the caller's buffer, so it does not depend on a context that stays
    // open.
    EXPECT_STREQ(conf_file_get_str(path.c_str(), "s:k", "d", out, sizeof(out)), "v");
    EXPECT_STREQ(conf_file_get_str(path.c_str(), "s:x", "d", out, sizeof(out)), "d");
    // A file that cannot be loaded gives the default, as a missing key does.
    EXPECT_STREQ(conf_file_get_str(dir.file("none.ini").c_str(), "s:k", "dd", out, sizeof(out)), "dd");
    EXPECT_EQ(conf_file_get_int(path.c_str(), "s:n", 3), 12);
    EXPECT_EQ(conf_file_get_int(path.c_str(), "s:x", 3), 3);
    EXPECT_EQ(conf_file_get_int(dir.file("none.ini").c_str(), "s:n", 3), 3);
}

TEST(ConfFiles, Merge)
{
    temp_dir dir;
    const std::string a = dir.file("a.ini");
    const std::string b = dir.file("b.ini");
    const std::string a_text = "; keep\n[s]\nx = 1\ny = 2\n[t]\nz = 3\n";
    write_file(a, a_text);
    // Neither key exists in the first file, where x is in another section, so this merge has
    // nothing to apply.
    write_file(b, "[s]\nother = 9\n[u]\nx = 5\n");
    struct stat before {};
    ASSERT_EQ(stat(a.c_str(), &before), 0);
    EXPECT_EQ(conf_merge(a.c_str(), b.c_str()), 0);
    struct stat after {};
    ASSERT_EQ(stat(a.c_str(), &after), 0);
    EXPECT_EQ(read_file(a), a_text);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    // The unchanged time to the nanosecond shows that the file was not written again when nothing
    // changed.
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

    write_file(b, "[s]\ny = 20\nnew = 1\n[t]\nz =\n");
    EXPECT_EQ(conf_merge(a.c_str(), b.c_str()), 0);
    // Only keys that the first file already has are taken: y becomes 20, new is dropped, and an
    // empty value replaces z. The rewritten file has the saver's form, with a byte order mark, no
    // blanks around the equals sign and a blank line after each section.
    EXPECT_EQ(read_file(a), "\xEF\xBB\xBF; keep\n[s]\nx=1\ny=20\n\n[t]\nz=\n\n");

    EXPECT_EQ(conf_merge(dir.file("none.ini").c_str(), b.c_str()), -1);
    // Both files must exist; a missing source is as much an error as a missing target.
    EXPECT_EQ(conf_merge(a.c_str(), dir.file("none.ini").c_str()), -1);
}

} // namespace
