// Rule text parser: one table of texts and what they give (rules or the
// exact error), the normaliser's fixed point over the valid texts, files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "roreri/env/os_malloc.h"
#include "roreri/qexpr/qparser.h"

namespace {

// "enabled kind name opcode [value] expand" per rule.
int collect(void *user, int enabled, const char *name, int opcode, const char *value, int expand, int kind)
{
    // Callback for qparser_parse; user is the vector that receives one string per rule.
    auto *out = static_cast<std::vector<std::string> *>(user);
    // Kind is 0 for a plain rule, 1 for a negated one and 2 for a command. The expand flag must
    // stay the last character, because the fixed-point test cuts it off before comparing.
    out->push_back(std::to_string(enabled) + " " + std::to_string(kind) + " " + name + " " + std::to_string(opcode) +
                   " [" + value + "] " + std::to_string(expand));
    // 0 lets the parse go on; a negative result would end it.
    return 0;
}

// One text with either the rules it gives or the error it must stop with.
struct parse_case {
    std::string text;
    std::vector<std::string> rules; // when error is empty
    // Compared in full, position included. Empty means that the text is valid.
    std::string error;
};

// Both strings are longer than the parser accepts. They are defined ahead of cases because objects
// in one source file are initialised in order and cases uses them.
const std::string n300(300, 'n');
const std::string v300(300, 'v');

// Used to build long runs of escape pairs; n of 0 gives an empty string.
std::string repeat(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += s;
    return out;
}

// Shared by the table test and the fixed-point test. Errors start with line:column, and the column
// is 0 when the text ends too early or an opcode is unknown. A value holds up to 255 characters:
// in "x == " plus 300 v's the 256th sits at column 5 + 256 = 261, and an opening quote moves it to
// 262. With \t pairs the 256th starts at 5 + 511 = 516.
const parse_case cases[] = {
    // rules
    {"level <= 4; tag == net # comment", {"1 0 level 10 [4] 1", "1 0 tag 2 [net] 1"}, ""},
    {"level<=4", {"1 0 level 10 [4] 1"}, ""},
    {"x==5\ny>=0x10;z<1", {"1 0 x 2 [5] 1", "1 0 y 11 [0x10] 1", "1 0 z 6 [1] 1"}, ""},
    {"~ ! tag find bsv", {"0 1 tag 14 [bsv] 1"}, ""},
    {"~@ rule_mode and", {"0 2 rule_mode 0 [and] 0"}, ""},
    {"@ rule_mode and\n!tag != dd", {"1 2 rule_mode 0 [and] 0", "1 1 tag 3 [dd] 1"}, ""},
    {"@ include \"/tmp/my rules.txt\"", {"1 2 include 0 [/tmp/my rules.txt] 0"}, ""},
    {"msg gfind err; msg !glob *x*|y?;data findhex 41?42\n_x !findhex 00",
     {"1 0 msg 18 [err] 1", "1 0 msg 31 [*x*|y?] 1", "1 0 data 0 [41?42] 1", "1 0 _x 1 [00] 1"},
     ""},
    {"a.b@c-d_e startswith x; f endswith y; g match ^a$; h !match b; i !startswith j; k !endswith l; m !gfind n",
     {"1 0 a.b@c-d_e 22 [x] 1", "1 0 f 26 [y] 1", "1 0 g 34 [^a$] 1", "1 0 h 35 [b] 1", "1 0 i 23 [j] 1",
      "1 0 k 27 [l] 1", "1 0 m 19 [n] 1"},
     ""},
    {"tag == \"  a b;#\"", {"1 0 tag 2 [  a b;#] 1"}, ""},
    {"tag == '  a b ${x}'", {"1 0 tag 2 [a b ${x}] 0"}, ""},
    {"tag == \"${x}\"", {"1 0 tag 2 [${x}] 1"}, ""},
    {"tag == a\\tb\\\\c", {"1 0 tag 2 [a\tb\\c] 1"}, ""},
    {"tag == \\0", {"1 0 tag 2 [\\0] 1"}, ""}, // decodes to nothing: kept as read
    {"tag == \"open", {"1 0 tag 2 [open] 1"}, ""}, // the end completes it
    {"tag == a\r\nlevel < 3\r\n", {"1 0 tag 2 [a] 1", "1 0 level 6 [3] 1"}, ""},
    {"'block ; #\ncomment' x == 1", {"1 0 x 2 [1] 1"}, ""},
    {"# c; x == 1", {"1 0 x 2 [1] 1"}, ""},
    {"x == 1 # a\n  # b\ny == 2 ;", {"1 0 x 2 [1] 1", "1 0 y 2 [2] 1"}, ""},
    {"", {}, ""},
    {" \t\r\n\n", {}, ""},
    {"# only", {}, ""},
    // an escape pair is one character of the value: what the normaliser
    // writes for control characters reads back
    {"x == " + repeat("\\t", 255), {"1 0 x 2 [" + std::string(255, '\t') + "] 1"}, ""},
    {"x == " + std::string(200, '\x01'), {"1 0 x 2 [" + std::string(200, '\x01') + "] 1"}, ""},
    // a quote after a backslash stays in a quoted value
    {"tag == 'a \"b'", {"1 0 tag 2 [a \"b] 0"}, ""},
    {"tag == \"a \\\"b\" ; u == '\\'x'", {"1 0 tag 2 [a \"b] 1", "1 0 u 2 ['x] 0"}, ""},
    // after an opening quote the other quote is part of the value
    {"tag == \"'x\"; u == '\"'", {"1 0 tag 2 ['x] 1", "1 0 u 2 [\"] 0"}, ""},
    // quoted values that decode to line ends: their normal form escapes
    // them, so it keeps one rule per line and reads back
    {"@ i \"\\n= _", {"1 2 i 0 [\n= _] 0"}, ""},
    {"@ i \"a\nb c\"; x == \"\\r\\n a\"", {"1 2 i 0 [a\nb c] 0", "1 0 x 2 [\r\n a] 1"}, ""},
    // errors
    {"x !=5 1", {}, "1:0 opcode=[!=5] Unsupported"},
    {"x !=5", {}, "1:0 mode=7 Incomplete expression error"},
    {"level <=", {}, "1:0 mode=7 Incomplete expression error"},
    {"a == 1\nb <", {}, "2:0 mode=7 Incomplete expression error"},
    {"tag", {}, "1:0 mode=5 Incomplete expression error"},
    {"tag ", {}, "1:0 mode=6 Incomplete expression error"},
    {"x == \"\"", {}, "1:0 mode=8 Incomplete expression error"},
    {"'never closed\n", {}, "2:0 mode=3 Incomplete expression error"},
    {"!", {}, "1:0 mode=1 Incomplete expression error"},
    {"~", {}, "1:0 mode=4 Incomplete expression error"},
    {"x foo 1", {}, "1:0 opcode=[foo] Unsupported"},
    {"x = 1", {}, "1:0 opcode=[=] Unsupported"},
    {"!~tag == x", {}, "1:2 [~-0x7e] error: Var must start with letter or underscore"},
    {"5x == 1", {}, "1:1 [5-0x35] error: Var must start with letter or underscore"},
    {"x == 1;; y == 2", {}, "1:8 [;-0x3b] error: Var must start with letter or underscore"},
    {"~ 5", {}, "1:3 [5-0x35] error:  ban_cmd character cannot appear"},
    {"tag\t== x", {}, "1:4 [\t-0x 9] syntax error=2"},
    {"ta\ng == x", {}, "1:3 [\n-0x a] syntax error=2"},
    {"tag  5", {}, "1:6 [5-0x35] syntax error=3"},
    {"tag ==, x", {}, "1:7 [,-0x2c] syntax error=4"},
    {"tag == \nx", {}, "1:8 [\n-0x a] syntax error=5"},
    {"tag == a b", {}, "1:10 [b-0x62] syntax error=6"},
    {"'a\nb'\n\nx == 1 1", {}, "4:8 [1-0x31] syntax error=6"},
    {"x == \"a\nb\"\ny == 1 1", {}, "2:8 [1-0x31] syntax error=6"},
    {n300 + " == 1", {}, "1:256 name too long"},
    {"x == " + v300, {}, "1:261 value too long"},
    {"x == \"" + v300 + "\"", {}, "1:262 value too long"},
    {"x == " + repeat("\\t", 256), {}, "1:516 value too long"},
};

// Parses each text and then runs qparser_check on it, which must reach the same verdict and the
// same error without a callback.
TEST(QParser, Table)
{
    for (const auto &c : cases) {
        std::vector<std::string> got;
        char err[QPARSER_ERRBUF_SIZE];
        int rc = qparser_parse(c.text.c_str(), collect, &got, err);
        if (c.error.empty()) {
            EXPECT_EQ(rc, 0) << c.text << ": " << err;
            EXPECT_EQ(got, c.rules) << c.text;
            EXPECT_EQ(qparser_check(c.text.c_str(), err), 0) << c.text;
        } else {
            // Rules collected before the error are not compared; a failing text may already have
            // passed some on.
            EXPECT_EQ(rc, -1) << c.text;
            EXPECT_EQ(std::string(err), c.error) << c.text;
            EXPECT_EQ(qparser_check(c.text.c_str(), err), -1) << c.text;
            EXPECT_EQ(std::string(err), c.error) << c.text;
        }
    }
}

// Normalising a normal form must change nothing, and the normal form must still parse to the same
// rules.
TEST(QParser, NormaliseIsAFixedPoint)
{
    for (const auto &c : cases) {
        // A text with an error has no normal form.
        if (!c.error.empty())
            continue;
        char err[QPARSER_ERRBUF_SIZE];
        char *once = qparser_normalize(c.text.c_str(), err);
        // The result belongs to the caller and goes back through os_free.
        ASSERT_NE(once, nullptr) << c.text << ": " << err;
        char *twice = qparser_normalize(once, err);
        ASSERT_NE(twice, nullptr) << once << ": " << err;
        EXPECT_STREQ(twice, once) << c.text;
        EXPECT_EQ(qparser_check(once, err), 0) << once << ": " << err;
        // The same rules come back (the expand flag aside).
        std::vector<std::string> a, b;
        // Parses the original and its normal form separately. The expand flag may differ: 'a b' in
        // single quotes gives 0, but it is written back as "a b" in double quotes, which gives 1.
        qparser_parse(c.text.c_str(), collect, &a, err);
        qparser_parse(once, collect, &b, err);
        // Equal sizes are required before the loop, which indexes both lists by the length of a.
        ASSERT_EQ(a.size(), b.size()) << c.text;
        for (size_t i = 0; i < a.size(); i++)
            EXPECT_EQ(a[i].substr(0, a[i].size() - 1), b[i].substr(0, b[i].size() - 1)) << c.text;
        os_free(once);
        os_free(twice);
    }
}

// Pins the exact normal text: one rule per line, single blanks around the opcode, quotes only
// where the value needs them, and line ends inside a value written as escapes. An enabled rule
// starts with a blank where a disabled one has ~.
TEST(QParser, CanonicalForms)
{
    struct {
        const char *text;
        const char *want;
    } rows[] = {
        {"~ ! tag find bsv", "~ ! tag find bsv\n"},
        {"level<=4;tag   ==   net", " level <= 4\n tag == net\n"},
        {"@ include \"/tmp/my rules.txt\"", "@ include \"/tmp/my rules.txt\"\n"},
        {"@rule_mode or", "@ rule_mode or\n"},
        {"tag == 'a b'", " tag == \"a b\"\n"},
        {"tag == a\\tb", " tag == a\\tb\n"},
        {"tag == \"a;b\"", " tag == \"a;b\"\n"},
        {"tag == 'a \"b'", " tag == \"a \\\"b\"\n"},
        {"tag == \\\"b", " tag == \"\\\"b\"\n"},
        {"@ include \"a b\\\\c\"", "@ include \"a b\\\\c\"\n"},
        {"@ i \"\\n= _", "@ i \"\\n= _\"\n"},
        {"@ i \"a\nb c\"", "@ i \"a\\nb c\"\n"},
        {"# nothing", ""},
    };
    for (const auto &r : rows) {
        char err[QPARSER_ERRBUF_SIZE];
        char *n = qparser_normalize(r.text, err);
        ASSERT_NE(n, nullptr) << r.text << ": " << err;
        EXPECT_STREQ(n, r.want) << r.text;
        os_free(n);
    }
    char err[QPARSER_ERRBUF_SIZE];
    // On an error the result is null and err holds the same message the parser gives.
    EXPECT_EQ(qparser_normalize("x !=5 1", err), nullptr);
    EXPECT_STREQ(err, "1:0 opcode=[!=5] Unsupported");
}

// A callback's failure code comes back from qparser_parse unchanged and picks the message: -2
// reports the rule's name as an unknown variable, while -1 and -12 report a failed allocation.
TEST(QParser, CallbackFailures)
{
    struct {
        int rc;
        const char *err;
    } rows[] = {{-2, "var [tag] does not exist"}, {-1, "expr malloc failed"}, {-12, "expr malloc failed"}};
    for (const auto &r : rows) {
        char err[QPARSER_ERRBUF_SIZE];
        int n = 0;
        // The callback has to be a plain function pointer, so its return code and call counter are
        // passed through user.
        struct ctx_t {
            int rc;
            int *calls;
        } ctx{r.rc, &n};
        auto fn = [](void *user, int, const char *, int, const char *, int, int) {
            auto *c = static_cast<ctx_t *>(user);
            ++*c->calls;
            return c->rc;
        };
        // The text holds two rules, so a parse that went on after the failure would make the
        // counter 2.
        EXPECT_EQ(qparser_parse("tag == a; level < 3", fn, &ctx, err), r.rc);
        EXPECT_STREQ(err, r.err);
        EXPECT_EQ(n, 1); // the first failure ends the parse
    }
}

// The file variants report a file that cannot be opened as an error, where qexpr_load_file returns
// 0.
TEST(QParser, Files)
{
    char err[QPARSER_ERRBUF_SIZE];
    EXPECT_EQ(qparser_check_file("/nonexistent/zv_rules.txt", err), -1);
    EXPECT_STREQ(err, "file open failed");
    EXPECT_EQ(qparser_normalize_file("/nonexistent/zv_rules.txt", err), nullptr);
    EXPECT_STREQ(err, "file open failed");

    // A writable array, because mkstemp replaces the X's in place with the name it chose.
    char path[] = "/tmp/zv_qparser_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] = "level<=4\n~tag == x # off\n";
    // One byte less than the array, so the closing NUL does not end up in the file.
    ASSERT_EQ(write(fd, text, sizeof(text) - 1), (ssize_t)sizeof(text) - 1);
    close(fd);
    EXPECT_EQ(qparser_check_file(path, err), 0);
    char *n = qparser_normalize_file(path, err);
    ASSERT_NE(n, nullptr);
    // The trailing comment is gone, and a disabled rule without ! has two blanks after the ~.
    EXPECT_STREQ(n, " level <= 4\n~  tag == x\n");
    os_free(n);
    unlink(path);
}

} // namespace
