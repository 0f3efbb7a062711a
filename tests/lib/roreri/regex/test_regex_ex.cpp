// Regular expressions against grep -E and sed -E as oracles (LC_ALL=C, one
// line per text).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "roreri/env/os_malloc.h"
#include "roreri/regex/regex_ex.h"
#include "support/log_capture.h"

namespace {

// Checks the regex match and replace calls by giving the same pattern and text to grep -E and sed
// -E and comparing the answers. Each table row goes into a one-line temporary file, the pattern is
// quoted for the shell, and the tool's output comes back through a pipe. Bad patterns and a
// replacement holding sed's special characters are checked against fixed values instead. Quoting
// closes the single-quoted string, adds an escaped quote and opens it again, so a'b becomes
// 'a'\''b'.
std::string shell_quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

std::string run(const std::string &cmd)
{
    std::string out;
    // When the pipe can't be opened the result is empty, which the callers' checks on the output
    // size turn into a test failure.
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// A temporary file holding text and a line feed.
struct line_file {
    std::string path;
    explicit line_file(const std::string &text)
    {
        // mkstemp writes the chosen name over the X characters, so this must be a writable array
        // and path can be set only after the call.
        char tmpl[] = "/tmp/zv_regex_XXXXXX";
        int fd = mkstemp(tmpl);
        path = tmpl;
        // The line feed makes even an empty text one line; without it the file would hold no line
        // and ^$ could not match.
        std::string line = text + "\n";
        EXPECT_EQ(write(fd, line.data(), line.size()), (ssize_t)line.size());
        close(fd);
    }
    ~line_file() { unlink(path.c_str()); }
};

struct match_case {
    const char *pattern;
    const char *text;
};

// Ignoring case can change the answer either way: ^net[0-9]$ on NET0 goes from 0 to 1, while
// [^a-z] on abC goes from 1 to 0.
const match_case match_cases[] = {
    {"^net[0-9]$", "net0"},
    {"^net[0-9]$", "net10"},
    {"^net[0-9]$", "NET0"},
    {"net$", "subnet"},
    {"^$", ""},
    {"a|b", "xxbx"},
    {"cat|dog", "hotdog"},
    {"cat|dog", "bird"},
    {"^(ab)+$", "ababab"},
    {"^(ab)+$", "ababa"},
    {"x{2,3}", "axxb"},
    {"^x{2,3}$", "xxxx"},
    {"colou?r", "COLOR"},
    {"[[:digit:]]+", "abc"},
    {"[[:upper:]]", "abc"},
    {"[^a-z]", "abc"},
    {"[^a-z]", "abC"},
    {"[a-c]x*$", "zzzB"},
    {"\\.ini$", "zvdd.ini"},
    {"\\.ini$", "zvddxini"},
    {"(err|warn)[ ]+[0-9]{3}", "WARN  404 seen"},
    {"^[_[:alpha:]][_[:alnum:]]*$", "level_2"},
};

TEST(Regex, MatchAgreesWithGrep)
{
    for (const auto &c : match_cases) {
        line_file f(c.text);
        std::string q = shell_quote(c.pattern);
        // Each grep prints a count of 0 or 1 and a line feed, so the output is four characters
        // such as "0\n1\n": index 0 is the plain answer and index 2 the one ignoring case.
        std::string cmd = "LC_ALL=C grep -E -c -e " + q + " " + f.path + "; LC_ALL=C grep -E -i -c -e " + q + " " +
                          f.path;
        std::string out = run(cmd);
        ASSERT_EQ(out.size(), 4u) << cmd << " -> " << out;
        EXPECT_EQ(regmatch(c.text, c.pattern), out[0] - '0') << c.pattern << " on " << c.text;
        EXPECT_EQ(regmatch_icase(c.text, c.pattern), out[2] - '0') << c.pattern << " on " << c.text << " (icase)";
    }
}

TEST(Regex, BadPatternLogsAndFails)
{
    log_capture cap;
    // The text equals the pattern, so 0 shows that a pattern that fails to compile isn't compared
    // literally.
    EXPECT_EQ(regmatch("(", "("), 0);
    EXPECT_EQ(regmatch_icase("x", "a{2"), 0);
    auto lines = cap.take();
    ASSERT_EQ(lines.size(), 2u) << log_capture::join(lines);
    EXPECT_NE(lines[0].text.find("regcomp"), std::string::npos);
    EXPECT_EQ(lines[0].level, LOG2_ERR);
    EXPECT_EQ(lines[0].tag, "pal");
}

struct replace_case {
    const char *text;
    const char *pattern;
    const char *rep;
};

// Patterns that can match nothing are the hard rows: x* on abc gives -a-b-c-, and b* gives -a-c-,
// with no extra empty match right after the b.
const replace_case replace_cases[] = {
    {"a-b-c", "-", "+"},
    {"a-b-c", "x", "+"},
    {"abc", "x*", "-"},
    {"abc", "b*", "-"},
    {"abbbc", "b*", "-"},
    {"", "x*", "-"},
    {"aaa", "a", "aa"},
    {"aaa", "^a", "b"},
    {"aaa", "a$", "b"},
    {"hello world", "o", ""},
    {"hello world", "[[:space:]]+", "_"},
    {"net1 net22 net333", "net[0-9]+", "N"},
    {"one two", "(one|two)", "x"},
    {"abab", "(ab)*", "-"},
    {"xyz", "$", "!"},
    {"xyz", "^", "!"},
    {"a.b.c", "\\.", "::"},
};

TEST(Regex, ReplaceAgreesWithSed)
{
    for (const auto &c : replace_cases) {
        line_file f(c.text);
        // A slash would end the sed expression early, and & or a backslash in the replacement has
        // a special meaning to sed, so rows must keep clear of them.
        std::string expr = std::string("s/") + c.pattern + "/" + c.rep + "/g";
        std::string out = run("LC_ALL=C sed -E -e " + shell_quote(expr) + " " + f.path);
        // sed prints the line feed even for an empty result, so no output at all means the command
        // failed.
        ASSERT_FALSE(out.empty()) << expr;
        out.pop_back(); // the line feed
        char *r = cns_reg(c.text, c.pattern, c.rep);
        ASSERT_NE(r, nullptr) << expr;
        EXPECT_EQ(std::string(r), out) << "[" << c.text << "] " << expr;
        os_free(r);
    }
}

TEST(Regex, ReplaceSpecialCases)
{
    char *r = cns_reg("a-b-c", "-", "-");
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "a-b-c");
    os_free(r);
    // The replacement is literal.
    r = cns_reg("ab", "a", "&\\1");
    ASSERT_NE(r, nullptr);
    // sed would put the match in place of & and a group in place of \1; here both stay as typed
    // and only the a is replaced.
    EXPECT_STREQ(r, "&\\1b");
    os_free(r);

    log_capture cap;
    EXPECT_EQ(cns_reg("abc", "(", "x"), nullptr);
    auto lines = cap.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find(": regex '('\n"), std::string::npos) << lines[0].text;
}

} // namespace
