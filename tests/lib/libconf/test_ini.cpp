// INI backend: parsing, writing, the dictionary and saving.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "conf_test_util.h"
#include "libconf/conf.h"
#include "libconf/ini/dictionary.h"
#include "libconf/ini/ini_conf.h"
#include "libconf/ini/iniparser.h"
#include "roreri/string/str_vector.h"
#include "support/alloc_hook.h"
#include "support/log_capture.h"

using conf_test::fixture;
using conf_test::read_file;
using conf_test::temp_dir;
using conf_test::write_file;

namespace {

// Tests the INI backend on three levels: the parser on text and files, the dictionary that holds
// the entries, and the front end that loads, changes and saves through both. In the dictionary a
// section is an entry under its own name, and a key is stored as section, TAB and key, which is
// why the direct lookups contain a TAB. Round trips save and load again to show that no value or
// comment changes on the way. The later tests turn to failures: overlong lines, NUL bytes,
// exhausted memory and files that are not regular.
std::vector<std::string> items(str_vector *v)
{
    std::vector<std::string> out;
    for (int i = 0; v != nullptr && i < v->count; i++)
        out.emplace_back(v->items[i]);
    str_vector_free(v);
    return out;
}

// Writes the input, loads it, saves it over itself and returns the bytes. Failures come back as
// marker texts, so a comparison with the expected bytes shows which step failed.
std::string saved_form(const std::string &dir_file, const std::string &input)
{
    write_file(dir_file, input);
    conf_ctx *c = conf_load(dir_file.c_str());
    if (c == nullptr)
        return "<load failed>";
    const int rc = conf_save(c);
    conf_close(c);
    return rc == 0 ? read_file(dir_file) : "<save failed>";
}

TEST(IniRoundTrip, FixturesSaveToTheirExpectedBytes)
{
    temp_dir dir;
    for (const char *name : {"comments", "quoted", "continued", "crlf_bom", "plain", "syntax"}) {
        SCOPED_TRACE(name);
        const std::string input = read_file(fixture(std::string(name) + ".ini"));
        const std::string expected = read_file(fixture(std::string(name) + ".expected"));
        // An empty fixture would test nothing, so it stops the test.
        ASSERT_FALSE(input.empty());
        const std::string once = saved_form(dir.file("a.ini"), input);
        EXPECT_EQ(once, expected);
        ASSERT_EQ(once.compare(0, 3, "\xEF\xBB\xBF"), 0);
        // The saved form is stable: loading and saving it again changes nothing.
        EXPECT_EQ(saved_form(dir.file("b.ini"), once), expected);
    }
}

TEST(IniRoundTrip, ValuesAsRead)
{
    conf_ctx *c = conf_load(fixture("quoted.ini").c_str());
    ASSERT_NE(c, nullptr);
    const std::pair<const char *, const char *> rows[] = {
        {"a", "x;y#z"}, {"b", "p # q"}, {"c", ""}, {"d", ""},
        {"e", " padded "}, {"f", ""}, {"g", ""}, {"h", "plain value"},
    };
    // The default differs from every expected value, so a key with an empty value is told apart
    // from a missing one.
    for (const auto &[key, value] : rows)
        EXPECT_STREQ(conf_get_str(c, "q", key, "<missing>"), value) << key;
    conf_close(c);

    c = conf_load(fixture("continued.ini").c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(conf_get_str(c, "c", "k", nullptr), "a b");
    EXPECT_STREQ(conf_get_str(c, "c", "last", nullptr), "1");
    conf_close(c);

    c = conf_load(fixture("comments.ini").c_str());
    ASSERT_NE(c, nullptr);
    // Keys before the first section belong to the section with the empty name, which the list of
    // sections below does not contain.
    EXPECT_STREQ(conf_get_str(c, "", "top", nullptr), "1");
    EXPECT_STREQ(conf_get_str(c, "net", "Host", nullptr), "Example");
    // Neither key names nor section names are folded to one case.
    EXPECT_EQ(conf_get_str(c, "net", "host", nullptr), nullptr);
    EXPECT_EQ(conf_get_str(c, "NET", "Host", nullptr), nullptr);
    EXPECT_EQ(items(conf_get_sections(c)), (std::vector<std::string>{"net", "empty"}));
    conf_close(c);
}

// Values that the plain writer would cut, trim, empty or continue are
// written so that they read back the same.
TEST(IniRoundTrip, SetValuesReadBackUnchanged)
{
    temp_dir dir;
    const std::string path = dir.file("v.ini");
    // Comment signs, outer blanks, quotes and a final backslash all have a meaning to the parser,
    // so each needs care when it is written.
    const char *values[] = {"a;b", "x # y", " lead", "trail ", "\"\"", "''", "ends\\", "\"q", "'s",
                            "both\"and'", "", "plain"};
    conf_ctx *c = conf_load_create(path.c_str());
    ASSERT_NE(c, nullptr);
    for (size_t i = 0; i < std::size(values); i++)
        ASSERT_EQ(conf_set_str(c, "s", std::to_string(i).c_str(), values[i]), 0);
    ASSERT_EQ(conf_save(c), 0);
    // Closed and loaded again, so the values compared come from the file and not from memory.
    conf_close(c);
    c = conf_load(path.c_str());
    ASSERT_NE(c, nullptr);
    for (size_t i = 0; i < std::size(values); i++)
        EXPECT_STREQ(conf_get_str(c, "s", std::to_string(i).c_str(), "<missing>"), values[i]) << i;
    conf_close(c);
}

TEST(IniParse, LineLengthEdge)
{
    // The longest line accepted: 2 + 1021 = 1023 bytes, without the newline. It must load both
    // with and without a final newline.
    const std::string ok = "k=" + std::string(1021, 'v');  // 1023 bytes
    ASSERT_EQ(ok.size(), 1023u);
    for (const std::string &tail : {std::string("\n"), std::string("")}) {
        ini_dict *d = ini_load_text(("[s]\n" + ok + tail).c_str());
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(std::string(ini_get_value(d, "s\tk", "")), std::string(1021, 'v'));
        dictionary_destroy(d);
    }
    // Joined continuation lines count as one line.
    const std::string joined = "k=" + std::string(500, 'a') + "\\\n" + std::string(521, 'b') + "\n";
    ini_dict *d = ini_load_text(("[s]\n" + joined).c_str());
    ASSERT_NE(d, nullptr);
    // 2 + 500 + 521 is again 1023; the backslash and the newline between the parts are not
    // counted.
    EXPECT_EQ(strlen(ini_get_value(d, "s\tk", "")), 1021u);
    dictionary_destroy(d);

    const std::pair<std::string, int> too_long[] = {
        {"[s]\n" + ok + "v\n", 2},
        {"[s]\n" + ok + "v", 2},
        {"[s]\nk=" + std::string(500, 'a') + "\\\n" + std::string(522, 'b') + "\n", 3},
    };
    for (const auto &[text, lineno] : too_long) {
        log_capture cap;
        EXPECT_EQ(ini_load_text(text.c_str()), nullptr);
        const auto lines = cap.take();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().level, LOG2_ERR);
        EXPECT_EQ(lines.back().tag, "conf");
        // Only the last message is compared, as others may come before it.
        EXPECT_EQ(lines.back().text, "input line too long in (" + std::to_string(lineno) + "): \n");
    }
}

TEST(IniParse, SyntaxErrorsAreLoggedAndDropped)
{
    log_capture cap;
    // The bad headers open no section, so y still goes into section a.
    ini_dict *d = ini_load_text("[a]\nx = 1\n[]\nno equals\n[ ]\ny=2\n");
    ASSERT_NE(d, nullptr);
    std::vector<std::string> errors;
    // Syntax errors are logged at debug level and do not fail the load.
    for (const auto &l : cap.take())
        if (l.level == LOG2_DBG && l.text.rfind("syntax error", 0) == 0)
            errors.push_back(l.text);
    EXPECT_EQ(errors, (std::vector<std::string>{"syntax error in (3):\n-> []\n", "syntax error in (4):\n-> no equals\n",
                                                "syntax error in (5):\n-> [ ]\n"}));
    EXPECT_EQ(ini_section_count(d), 1);
    EXPECT_STREQ(ini_get_value(d, "a\ty", nullptr), "2");
    dictionary_destroy(d);
}

TEST(IniParse, CommentsRepeatedKeysAndTail)
{
    ini_dict *d = ini_load_text("; c1\n\n[s]\n  # k comment\nk = 1\nk = 2\n# end\n");
    ASSERT_NE(d, nullptr);
    // Comment and blank lines are kept word for word with the entry that follows them; the section
    // takes both the comment and the empty line.
    EXPECT_STREQ(dictionary_comment_of(d, "s"), "; c1\n\n");
    EXPECT_STREQ(dictionary_comment_of(d, "s\tk"), "  # k comment\n");
    // A repeated key keeps one entry and takes the later value, so the count below is 2: the
    // section and its key.
    EXPECT_STREQ(ini_get_value(d, "s\tk", nullptr), "2");
    // Comments after the last entry have no entry to belong to, so the dictionary keeps them by
    // themselves.
    EXPECT_STREQ(d->tail, "# end\n");
    EXPECT_EQ(d->n, 2);
    dictionary_destroy(d);
}

// Fixes the hash to known results. Bytes above 0x7f, as in the last row, count as negative
// numbers; reading them as unsigned would change the sum.
TEST(IniDict, HashIsOneAtATimeOverSignedBytes)
{
    const std::pair<const char *, uint32_t> rows[] = {
        {"", 0}, {"a", 0xca2e9442u}, {"net\tport", 0x1a7ec4bfu}, {"\xc3\xa9t\xe9", 0x42994dc0u}};
    for (const auto &[key, hash] : rows)
        EXPECT_EQ(dictionary_hash(key), hash) << key;
    EXPECT_EQ(dictionary_hash(nullptr), 0u);
}

TEST(IniDict, SlotsHolesGrowthAndWrap)
{
    ini_dict *d = dictionary_create(0);
    // A requested size of 0 is raised to the smallest one, 128 slots.
    ASSERT_EQ(d->size, 128);
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(dictionary_store_value(d, ("k" + std::to_string(i)).c_str(), "v"), 0);
    // Leaves a hole at slot 2; later entries are not moved down.
    ASSERT_EQ(dictionary_remove(d, "k2"), 0);
    EXPECT_EQ(dictionary_remove(d, "k2"), -1);
    // The hole stays; the new entry goes after the last used slot.
    ASSERT_EQ(dictionary_store(d, "new", "x", "c\n"), 0);
    EXPECT_EQ(dictionary_find(d, "new"), 5);
    EXPECT_EQ(d->key[2], nullptr);
    // A stored key keeps its slot and comment, takes the new value.
    ASSERT_EQ(dictionary_store(d, "new", nullptr, "other\n"), 0);
    EXPECT_EQ(dictionary_find(d, "new"), 5);
    EXPECT_STREQ(dictionary_comment_of(d, "new"), "c\n");
    // The key exists with a null value, so that null is returned and not the default, which is for
    // missing keys only.
    EXPECT_EQ(dictionary_lookup(d, "new", "def"), nullptr);
    // Filling to the end wraps into the hole; then the arrays double.
    for (int i = 6; i < 128; i++)
        ASSERT_EQ(dictionary_store_value(d, ("f" + std::to_string(i)).c_str(), "v"), 0);
    ASSERT_EQ(dictionary_store_value(d, "wrapped", "v"), 0);
    // Slots 6 to 127 are now taken, so the search starts over from the front and finds the hole.
    EXPECT_EQ(dictionary_find(d, "wrapped"), 2);
    EXPECT_EQ(d->n, 128);
    // All 128 slots are in use, so this store has to grow the arrays. Old entries keep their
    // slots, and the new one gets slot 128.
    ASSERT_EQ(dictionary_store_value(d, "grown", "v"), 0);
    EXPECT_EQ(d->size, 256);
    EXPECT_EQ(dictionary_find(d, "grown"), 128);
    EXPECT_STREQ(dictionary_lookup(d, "k4", nullptr), "v");
    // An entry needs a key; a null one is refused.
    EXPECT_EQ(dictionary_store(d, nullptr, "v", nullptr), -1);
    dictionary_destroy(d);
}

TEST(IniDict, SectionRemoveAndRename)
{
    ini_dict *d = ini_load_text("[a]\nx=1\n# y comment\ny=2\n[ab]\nz=3\n[b]\nw=4\n");
    ASSERT_NE(d, nullptr);
    {
        log_capture cap;
        // Renaming onto an existing section would mix the keys of both, so it is refused and
        // nothing is changed.
        EXPECT_EQ(dictionary_secrename(d, "a", "b"), -1);
        const auto lines = cap.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, LOG2_ERR);
        EXPECT_EQ(lines[0].text, "nsec=b exist error\n");
    }
    EXPECT_STREQ(ini_get_value(d, "a\tx", nullptr), "1");
    // Taken before the rename, to show that entries keep their place and so their order in a saved
    // file.
    const int slot_y = dictionary_find(d, "a\ty");
    EXPECT_EQ(dictionary_secrename(d, "a", "c"), 0);
    EXPECT_EQ(dictionary_find(d, "c\ty"), slot_y);
    EXPECT_STREQ(dictionary_comment_of(d, "c\ty"), "# y comment\n");
    EXPECT_STREQ(ini_get_value(d, "ab\tz", nullptr), "3");  // a prefix, not the section
    // A section that does not exist gives -2, apart from the -1 for a name already taken.
    EXPECT_EQ(dictionary_secrename(d, "nosuch", "n"), -2);
    EXPECT_EQ(dictionary_remove_section(d, "c"), 0);
    EXPECT_EQ(dictionary_remove_section(d, "c"), -2);
    EXPECT_EQ(ini_has_entry(d, "ab"), 1);
    // Seven entries were loaded, sections included. Removing c takes the section and its two keys,
    // which leaves ab and b with one key each.
    EXPECT_EQ(d->n, 4);
    dictionary_destroy(d);
}

TEST(IniBackend, NameCheckAndResults)
{
    // 0 means the backend takes the name. Only the last extension counts, in any case, and a bare
    // "ini" has none.
    const std::pair<const char *, int> names[] = {
        {"a.ini", 0}, {"A.INI", 0}, {"x.Zvi", 0}, {"x.inf", 0}, {"x.CFG", 0}, {"x.dat", 0},
        {"x.txt", 1}, {"ini", 1},   {"x.ini.bak", 1},
    };
    for (const auto &[name, result] : names)
        EXPECT_EQ(ini_conf_check(name), result) << name;

    temp_dir dir;
    // "*.dat" in any case never loads: no transform is registered.
    for (const char *name : {"x.dat", "y.DAT"}) {
        write_file(dir.file(name), "[a]\nb=1\n");
        EXPECT_EQ(conf_load(dir.file(name).c_str()), nullptr) << name;
    }
    conf_ctx *c = conf_load_str("[a]\nb=1\n", CONF_ID_INI);
    ASSERT_NE(c, nullptr);
    // A missing section and a missing key have different results, -2 and -1.
    EXPECT_EQ(conf_del_section(c, "none"), -2);
    EXPECT_EQ(conf_del_key(c, "a", "none"), -1);
    EXPECT_EQ(conf_del_key(c, "a", "b"), 0);
    {
        log_capture cap;
        EXPECT_EQ(conf_rename_key(c, "a", "b", "c"), 0);
        const auto lines = cap.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, LOG2_WARN);
        EXPECT_EQ(lines[0].text, "noimpl\n");
    }
    EXPECT_EQ(conf_save(c), -1);  // made from text: no file
    conf_close(c);
}

TEST(IniBackend, NewSectionsGoLastAndTopKeysSurvive)
{
    temp_dir dir;
    const std::string path = dir.file("n.ini");
    write_file(path, "top = 1\n[a]\nx = 1\n");
    conf_ctx *c = conf_load(path.c_str());
    ASSERT_NE(c, nullptr);
    // The new section is set first, then the other two keys, so the order of the file cannot
    // simply follow the order of the calls.
    ASSERT_EQ(conf_set_str(c, "new", "k", "v"), 0);
    ASSERT_EQ(conf_set_str(c, "", "top2", "2"), 0);
    ASSERT_EQ(conf_set_str(c, "a", "y", "2"), 0);
    ASSERT_EQ(conf_save(c), 0);
    conf_close(c);
    // Keys without a section must stand before the first header, or they would read back as part
    // of a section. Added keys join their own section, and the new section goes last.
    EXPECT_EQ(read_file(path), "\xEF\xBB\xBFtop=1\ntop2=2\n[a]\nx=1\ny=2\n\n[new]\nk=v\n\n");
    c = conf_load(path.c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(conf_get_str(c, "", "top2", nullptr), "2");
    EXPECT_EQ(items(conf_get_sections(c)), (std::vector<std::string>{"a", "new"}));
    conf_close(c);
}

TEST(IniBackend, WithoutSectionsEveryEntryHasItsFullKey)
{
    ini_dict *d = ini_load_text("; c\na = 1\nb = x;y\n");
    ASSERT_NE(d, nullptr);
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    ini_write(d, f);
    // The buffer and its length are final only after the stream is closed; the buffer is then
    // freed by the caller.
    fclose(f);
    // The section name is empty, so the full key is just TAB and key. The value ends at the
    // semicolon, which starts a comment without quotes.
    EXPECT_EQ(std::string(buf, len), "\ta = 1\n\tb = x\n");
    free(buf);
    dictionary_destroy(d);
}

TEST(IniBackend, FileModesAndCloseOnExec)
{
    temp_dir dir;
    const std::string created = dir.file("created.ini");
    conf_ctx *c = conf_load_create(created.c_str());
    ASSERT_NE(c, nullptr);
    // A new file is for its owner only, as settings may be private.
    EXPECT_EQ(conf_test::mode_of(created), 0600);
    conf_close(c);

    // A save whose file has gone creates it with 0600; an existing file keeps
    // its mode.
    const std::string kept = dir.file("kept.ini");
    write_file(kept, "[a]\nb=1\n");
    // Set explicitly, so the result does not depend on the umask.
    ASSERT_EQ(chmod(kept.c_str(), 0644), 0);
    c = conf_load(kept.c_str());
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(conf_save(c), 0);
    EXPECT_EQ(conf_test::mode_of(kept), 0644);
    // The context stays open while its file is removed, so the next save has to create the file
    // again.
    ASSERT_EQ(unlink(kept.c_str()), 0);
    ASSERT_EQ(conf_save(c), 0);
    EXPECT_EQ(conf_test::mode_of(kept), 0600);
    conf_close(c);

    // A file that exists but cannot be read is never truncated by a create.
    if (geteuid() != 0) {
        const std::string locked = dir.file("locked.ini");
        write_file(locked, "[a]\nb=1\n");
        // Write-only for the owner: an open for writing would succeed where reading fails, and
        // that is how content could be lost. Root is left out because it can read the file in
        // spite of its mode.
        ASSERT_EQ(chmod(locked.c_str(), 0200), 0);
        EXPECT_EQ(conf_load_create(locked.c_str()), nullptr);
        // Made readable again so the content can be compared.
        ASSERT_EQ(chmod(locked.c_str(), 0600), 0);
        EXPECT_EQ(read_file(locked), "[a]\nb=1\n");
    }
}

TEST(IniBackend, OpenFailures)
{
    temp_dir dir;
    EXPECT_EQ(conf_load(dir.file("missing.ini").c_str()), nullptr);
    EXPECT_EQ(conf_load(dir.file("missing.txt").c_str()), nullptr);
    // Creating makes the file but not a missing directory.
    EXPECT_EQ(conf_load_create(dir.file("nodir/x.ini").c_str()), nullptr);
    // There is no backend with this number.
    EXPECT_EQ(conf_load_str("[a]\n", 3), nullptr);
    // 1102 bytes in one line are over the limit of 1023. The error has to reach the caller through
    // the file path as well.
    write_file(dir.file("long.ini"), "[s]\nk=" + std::string(1100, 'x') + "\n");
    EXPECT_EQ(conf_load(dir.file("long.ini").c_str()), nullptr);
}

// On the plain subset python's configparser reads the same sections, keys
// and values.
TEST(IniOracle, ConfigParserReadsTheSame)
{
    const std::string path = fixture("plain.ini");
    // The options bring Python's reader to the same rules: repeated names allowed, only the equals
    // sign as separator, comments within a line, and the case of keys kept.
    const std::string script =
        "import configparser,sys\n"
        "p=configparser.RawConfigParser(strict=False,delimiters=('=',),inline_comment_prefixes=(';','#'))\n"
        "p.optionxform=str\n"
        "p.read(sys.argv[1])\n"
        "for s in p.sections():\n"
        "  for k,v in p.items(s):\n"
        "    sys.stdout.write(s+'\\t'+k+'\\t'+v+'\\n')\n";
    temp_dir dir;
    write_file(dir.file("oracle.py"), script);
    const std::string cmd = "/usr/bin/python3 " + dir.file("oracle.py") + " " + path;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string expected;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        expected.append(buf, n);
    // A failed script must stop the test here and not pass as an output that happens to differ.
    ASSERT_EQ(pclose(p), 0);
    ASSERT_FALSE(expected.empty());

    conf_ctx *c = conf_load(path.c_str());
    ASSERT_NE(c, nullptr);
    std::string got;
    // Sections and keys are joined in the order in which they are returned, so the comparison
    // covers the order too.
    for (const std::string &s : items(conf_get_sections(c)))
        for (const std::string &k : items(conf_get_keys(c, s.c_str())))
            got += s + "\t" + k + "\t" + conf_get_str(c, s.c_str(), k.c_str(), "") + "\n";
    conf_close(c);
    EXPECT_EQ(got, expected);
}

} // namespace

namespace {

// A failed allocation anywhere in a load gives no dictionary or the whole
// one: a partial dictionary saved back would lose the rest of the file.
TEST(IniParse, OutOfMemoryNeverGivesAPartialDictionary)
{
    // One section and 150 keys make 151 entries, more than the first 128 slots, so the loop below
    // also fails allocations made while the dictionary grows.
    std::string text = "[a]\n";
    for (int i = 0; i < 150; i++)
        text += "k" + std::to_string(i) + " = v\n";
    long total = 0;
    {
        alloc_hook hook;
        ini_dict *d = ini_load_text(text.c_str());
        // The first run only counts: its number of allocations sets how many places the loop has
        // to try.
        total = hook.calls();
        ASSERT_NE(d, nullptr);
        dictionary_destroy(d);
    }
    ASSERT_GT(total, 150);
    int failed = 0;
    for (long i = 0; i < total; i++) {
        // Declared outside the block, so the hook is gone before the checks below, which allocate
        // memory themselves.
        ini_dict *d = nullptr;
        {
            log_capture quiet;
            alloc_hook hook(i, true);
            d = ini_load_text(text.c_str());
        }
        if (d == nullptr) {
            failed++;
            continue;
        }
        // A load that gets through in spite of the failure must be complete, down to the last key.
        EXPECT_EQ(d->n, 151) << "allocation " << i;
        EXPECT_STREQ(ini_get_value(d, "a\tk149", nullptr), "v") << "allocation " << i;
        dictionary_destroy(d);
    }
    // Shows that the hook took effect; without this check, a loop in which nothing failed would
    // pass.
    EXPECT_GT(failed, 0);
}

} // namespace

// A NUL byte ends the text of a line early: named as such, not as a line
// that is too long, and the load fails.
TEST(IniParse, NulByteIsReportedAsSuch)
{
    temp_dir dir;
    // The lengths are given because a plain C string would stop at the NUL: 14 and 10 bytes. For
    // the same reason the text goes through a file and not through the text loader.
    const std::pair<std::string, int> cases[] = {
        {std::string("[s]\nk=a\0b\nx=1\n", 14), 2},
        {std::string("[s]\n\0\nx=1\n", 10), 2},
    };
    for (const auto &[text, lineno] : cases) {
        write_file(dir.file("nul.ini"), text);
        log_capture cap;
        EXPECT_EQ(ini_load_file(dir.file("nul.ini").c_str()), nullptr);
        const auto lines = cap.take();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().text, "NUL byte in line (" + std::to_string(lineno) + ")\n");
    }
}

// Settings files are read only when regular and of a sane size: a FIFO
// never stalls the start, and nothing that exists is created over.
TEST(IniBackend, OnlyRegularFilesOfASaneSizeAreRead)
{
    temp_dir dir;
    const std::string fifo = dir.file("fifo.ini");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading can block until a writer comes, so the load runs in its own
    // thread and a stalled one is reported as a failure.
    auto loaded = std::async(std::launch::async, [&] { return conf_load_create(fifo.c_str()); });
    if (loaded.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets the blocked open go on
        if (fd >= 0) close(fd);
        // The thread uses the path of this function, so it must end before the test returns.
        loaded.wait();
        FAIL() << "the load of a FIFO blocked";
    }
    EXPECT_EQ(loaded.get(), nullptr);
    struct stat st;
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    // The create must leave what it found in place and not put a regular file there.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(conf_load(dir.path().c_str()), nullptr);  // a directory
    EXPECT_EQ(ini_load_file(dir.path().c_str()), nullptr);

    const std::string big = dir.file("big.ini");
    write_file(big, "[s]\nk=v\n");
    // Extends the small file to one byte over the limit without writing that much data.
    ASSERT_EQ(truncate(big.c_str(), INI_FILE_MAX + 1), 0);
    EXPECT_EQ(ini_load_file(big.c_str()), nullptr);
    // Eight bytes are exactly the original text, so the same file loads again once its size is
    // back in range.
    ASSERT_EQ(truncate(big.c_str(), 8), 0);
    ini_dict *d = ini_load_file(big.c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(ini_get_value(d, "s\tk", ""), "v");
    dictionary_destroy(d);
}

// Lookups go through the hash index: every entry of a large file is found,
// also after removals, renames and growth, and the slot order is kept.
TEST(IniDict, LargeFilesFindEveryEntry)
{
    std::string text;
    for (int s = 0; s < 100; s++) {
        text += "[sec" + std::to_string(s) + "]\n";
        for (int k = 0; k < 300; k++)
            text += "key" + std::to_string(k) + "=" + std::to_string(s * 1000 + k) + "\n";
    }
    ini_dict *d = ini_load_text(text.c_str());
    ASSERT_NE(d, nullptr);
    // 100 sections with 300 keys each, and every section counts as an entry itself: 30100.
    EXPECT_EQ(d->n, 100 * 301);
    for (int s = 0; s < 100; s += 7)
        for (int k = 0; k < 300; k += 13)
            EXPECT_EQ(std::string(ini_get_value(d, ("sec" + std::to_string(s) + "\tkey" + std::to_string(k)).c_str(), "")),
                      std::to_string(s * 1000 + k));
    EXPECT_EQ(dictionary_remove(d, "sec3\tkey5"), 0);
    EXPECT_EQ(dictionary_find(d, "sec3\tkey5"), -1);
    // Removing an entry must not hide others from the index, here the key next to it.
    EXPECT_STREQ(dictionary_lookup(d, "sec3\tkey6", ""), "3006");
    EXPECT_EQ(dictionary_secrename(d, "sec4", "moved"), 0);
    // A rename has to update the index as well: the old name is gone and the new one leads to the
    // old value.
    EXPECT_EQ(dictionary_find(d, "sec4\tkey1"), -1);
    EXPECT_STREQ(dictionary_lookup(d, "moved\tkey1", ""), "4001");
    EXPECT_EQ(dictionary_store_value(d, "sec3\tkey5", "again"), 0);
    EXPECT_STREQ(dictionary_lookup(d, "sec3\tkey5", ""), "again");
    EXPECT_EQ(dictionary_store_value(d, "sec3\tkey6", "changed"), 0);
    EXPECT_STREQ(dictionary_lookup(d, "sec3\tkey6", ""), "changed");
    // One entry was removed and stored again, and the rename and the changed value add none, so
    // the count is the same as at the start.
    EXPECT_EQ(d->n, 100 * 301);
    // slot order is the order of writing
    EXPECT_STREQ(d->key[0], "sec0");
    EXPECT_STREQ(d->key[1], "sec0\tkey0");
    dictionary_destroy(d);
}
