/*
 * Checks a wildcard matcher that compares a whole text with a pattern, and variants that try a
 * list of patterns separated by '|'. A table fixes the rules for stars, sets, escapes and letter
 * case, and runs with tracing both off and on, since tracing must not change a result. Generated
 * pairs are then judged by bash as well, and the two answers have to agree.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "roreri/string/str_glob.h"
#include "str_test_util.h"

namespace {

using strtest::LogCapture;

TEST(StrGlob, Table)
{
    // The less obvious rules: a ']' right after the opening bracket or the '!' is a member of the
    // set, a set that is never closed is plain text, and a backslash at the end matches itself. A
    // star also crosses '/'. Ranges compare unsigned bytes, or \xE9 would fall outside \x80 to
    // \xFF.
    struct Case {
        const char *pat, *text;
        int nocase, want;
    } cases[] = {
        {"*.e01", "a.e01", 0, 1},   {"*.e01", ".e01", 0, 1},     {"*.e01", "a.e011", 0, 0},
        {"*.e01", "A.E01", 1, 1},   {"*.e01", "A.E01", 0, 0},    {"a?c", "abc", 0, 1},
        {"a?c", "ac", 0, 0},        {"a*c", "ac", 0, 1},         {"a*c", "abc", 0, 1},
        {"a*c", "abbc", 0, 1},      {"*a*b*", "xaxb", 0, 1},     {"[!a-c]x", "dx", 0, 1},
        {"[!a-c]x", "bx", 0, 0},    {"[]]x", "]x", 0, 1},        {"[a-", "[a-", 0, 1},
        {"[a-", "a", 0, 0},         {"\\*", "*", 0, 1},          {"\\*", "a", 0, 0},
        {"", "", 0, 1},             {"", "a", 0, 0},             {"*", "", 0, 1},
        {"*", "any/thing", 0, 1},   {"a\\", "a\\", 0, 1},        {"[A-C]", "b", 1, 1},
        {"[a-c]", "B", 1, 1},       {"[a-c]", "B", 0, 0},        {"?", "", 0, 0},
        {"[ab]", "", 0, 0},         {"*/x", "a/b/x", 0, 1},      {"?:*", "C:\\x", 1, 1},
        {"[!]]", "a", 0, 1},        {"[!]]", "]", 0, 0},         {"a*b*c", "abxbxc", 0, 1},
        {"a*b", "ab\xC3", 0, 0},    {"\xC3*", "\xC3\xA9", 0, 1}, {"[\x80-\xFF]", "\xE9", 0, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(pl_glob_match(c.pat, c.text, c.nocase, 0), c.want) << c.pat << " ~ " << c.text;
        EXPECT_EQ(pl_glob_match(c.pat, c.text, c.nocase, 1), c.want) << "debug " << c.pat;
    }
}

TEST(StrGlob, Lists)
{
    EXPECT_EQ(pl_glob_imatch_any("DISK.VHDX", "*.vmdk|*.vhd|*.vhdx"), 1);
    EXPECT_EQ(pl_glob_match_any("DISK.VHDX", "*.vmdk|*.vhd|*.vhdx"), 0);
    EXPECT_EQ(pl_glob_match_any("a", ""), 0);
    EXPECT_EQ(pl_glob_match_any("", "x|"), 1);  // the empty pattern
    EXPECT_EQ(pl_glob_imatch_any_dbg("A.E01", "*.s01|*.e01"), 1);
    LogCapture cap;
    EXPECT_EQ(pl_glob_match_any_dbg("b", "a|??"), 0);
    EXPECT_NE(cap.text().find("d=[a] c=[b] back_pat=0 return false"), std::string::npos) << cap.text();
    EXPECT_NE(cap.text().find("Wildcard: anything but nul"), std::string::npos) << cap.text();
    // The count is taken before the plain call, so a single stray trace line would show.
    size_t n = cap.count();
    EXPECT_EQ(pl_glob_match_any("b", "a|?x"), 0);
    EXPECT_EQ(cap.count(), n);  // no debug lines without the flag
}

// Generated pattern/text pairs agree with bash [[ $t == $p ]].
TEST(StrGlob, MatchesBash)
{
    strtest::Rng rng(3);
    std::vector<std::pair<std::string, std::string>> cases;
    std::string input;
    for (int i = 0; i < 600; i++) {
        std::string p = rng.word("ab*?[]!-\\", 7);
        // A backslash inside a set is an ordinary member here, an escape in bash.
        if (p.find('[') != std::string::npos && p.find('\\', p.find('[')) != std::string::npos)
            continue;
        // Neither alphabet contains '%', so it can separate pattern and text on the line that bash
        // reads.
        std::string t = rng.word("ab-]!\\", 6);
        if (i % 3 == 0)  // texts that have a fair chance to match
            t = p.substr(0, p.size() / 2) + rng.word("ab", 2);
        cases.emplace_back(p, t);
        input += p + "%" + t + "\n";
    }
    // $p is left unquoted because bash treats a quoted right side as plain text. The C locale
    // makes ranges go by byte value, and read -r keeps the backslashes.
    std::string out = strtest::run(
        "LC_ALL=C bash -c 'while IFS=% read -r p t; do "
        "if [[ $t == $p ]]; then echo 1; else echo 0; fi; done'",
        input);
    auto want = strtest::split_lines(out);
    // Checked first because the results are matched to the cases by position.
    ASSERT_EQ(want.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        EXPECT_EQ(pl_glob_match(cases[i].first.c_str(), cases[i].second.c_str(), 0, 0), std::stoi(want[i]))
            << "pattern [" << cases[i].first << "] text [" << cases[i].second << "]";
    }
}

}  // namespace
