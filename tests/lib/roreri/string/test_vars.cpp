/*
 * Checks the expansion of $NAME, ${NAME} and %NAME% references, and the glob variant that puts a
 * wildcard in place of each reference. Lookups read the real process environment, so tests set
 * variables through env_guard, which restores them when the test ends. Results of the allocating
 * calls pass through take, which frees them, while the _buf calls write into an array of the test.
 * A log_capture has to exist before the call whose log lines are examined.
 */
#include "roreri/string/str_vars.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "roreri/env/os_malloc.h"
#include "roreri/os/os_sysinfo.h"
#include "support/log_capture.h"

namespace {

// Sets variables for one test and puts the old values back.
class env_guard {
public:
    // A null value unsets the variable. The old value is copied before the change, because setenv
    // or unsetenv may invalidate the pointer getenv returned.
    void set(const char *name, const char *value)
    {
        const char *old = getenv(name);
        saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Undoes in reverse order, so a name set twice ends with its first saved value. The had flag
    // keeps an unset variable apart from an empty one.
    ~env_guard()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->had)
                setenv(it->name.c_str(), it->value.c_str(), 1);
            else
                unsetenv(it->name.c_str());
        }
    }

private:
    struct saved {
        std::string name;
        bool had;
        std::string value;
    };
    std::vector<saved> saved_;
};

// Takes ownership of s. A null result fails the test but still yields a printable text, so the
// caller's comparison can run.
std::string take(char *s)
{
    EXPECT_NE(s, nullptr);
    std::string r = s != nullptr ? s : "<null>";
    os_free(s);
    return r;
}

struct row {
    const char *in;
    const char *out;
    int errors;  // err lines logged
};

TEST(str_vars, dollar_forms)
{
    env_guard env;
    env.set("HOME", "/home/u");
    env.set("NOPE", nullptr);
    env.set("ZV_T_A", "1");
    // An unbraced name ends at '/', ':', '-', '\\' or '$', but a space or a dot belongs to it:
    // "$USER.log" looks up "USER.log" and, when that fails, comes back in braces. An empty name
    // vanishes without an error, which is why "$$HOME" equals "$HOME".
    const row rows[] = {
        {"$HOME/x", "/home/u/x", 0},
        {"${HOME}x", "/home/ux", 0},
        {"$HOME-x", "/home/u-x", 0},
        {"$$HOME", "/home/u", 0},
        {"$HOME", "/home/u", 0},
        {"a:$HOME:b=$HOME\\c", "a:/home/u:b=/home/u\\c", 0},
        {"$ZV_T_A$ZV_T_A", "11", 0},
        {"$HOME x", "${HOME x}", 1},
        {"$USER.log", "${USER.log}", 1},
        {"$NOPE", "${NOPE}", 1},
        {"${HOME", "${HOME", 1},
        {"${}", "", 0},
        {"x$", "x", 0},
        {"x$/y", "x/y", 0},
        {"", "", 0},
        {"no refs", "no refs", 0},
    };
    for (const auto &r : rows) {
        log_capture cap;
        EXPECT_EQ(take(str_expand_vars(r.in)), r.out) << r.in;
        auto lines = cap.take();
        int errs = 0;
        for (const auto &l : lines)
            errs += l.level == 3;
        EXPECT_EQ(errs, r.errors) << r.in << " " << log_capture::join(lines);
    }
}

TEST(str_vars, failure_lines_name_text_and_var)
{
    env_guard env;
    env.set("NOPE", nullptr);
    log_capture cap;
    EXPECT_EQ(take(str_expand_vars("a/$NOPE")), "a/${NOPE}");
    auto lines = cap.take();
    // Fatal on purpose, as lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u) << log_capture::join(lines);
    EXPECT_EQ(lines[0].text, "[a/$NOPE] var=[NOPE] get_failed");
    // HOME needs no value here: the missing brace is reported as a syntax error and the text stays
    // as it was.
    EXPECT_EQ(take(str_expand_vars("x${HOME")), "x${HOME");
    lines = cap.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "[x${HOME] syntax error");
}

TEST(str_vars, glob_and_percent_forms)
{
    env_guard env;
    env.set("NOPE", nullptr);
    env.set("ZV_T_P", "/bin:/usr/bin");
    // Neither variable is set by the test, since this form replaces references without needing
    // values.
    EXPECT_EQ(take(str_expand_vars_glob("/a/$X/${Y}.log")), "/a/?*/?*.log");
    log_capture cap;
    const row rows[] = {
        {"%ZV_T_P%", "/bin:/usr/bin", 0}, {"<%ZV_T_P%>", "</bin:/usr/bin>", 0},
        {"%NOPE%", "%NOPE%", 0},          {"100%%", "100", 0},
        {"50%", "50%", 0},                {"a%abc", "a%abc", 0},
        {"", "", 0},                      {"%ZV_T_P%%NOPE%", "/bin:/usr/bin%NOPE%", 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(take(str_expand_pct_vars(r.in)), r.out) << r.in;
    // Unlike the dollar forms, an unresolved percent reference stays in place without a log line.
    EXPECT_TRUE(cap.take().empty());
}

TEST(str_vars, long_names_and_runs_come_out_whole)
{
    env_guard env;
    // Name, value and literal run to thousands of characters each, so any fixed-size step inside
    // the expansion would cut the result.
    std::string name = "ZV_T_" + std::string(5000, 'N');
    std::string value(6000, 'v');
    env.set(name.c_str(), value.c_str());
    std::string literal(9000, 'l');
    EXPECT_EQ(take(str_expand_vars((literal + "/$" + name + "/" + literal).c_str())),
              literal + "/" + value + "/" + literal);
    EXPECT_EQ(take(str_expand_vars(("${" + name + "}").c_str())), value);
    EXPECT_EQ(take(str_expand_pct_vars(("%" + name + "%" + literal).c_str())), value + literal);
    // an unresolved long name comes back whole in braces
    std::string missing = std::string(4500, 'M');
    log_capture cap;
    EXPECT_EQ(take(str_expand_vars(("$" + missing).c_str())), "${" + missing + "}");
}

TEST(str_vars, buffer_forms_are_strict)
{
    env_guard env;
    env.set("HOME", "/home/u");
    char buf[16];
    EXPECT_STREQ(str_expand_vars_buf("$HOME/x", buf, sizeof(buf)), "/home/u/x");
    // The dot is read as part of the first name, so nothing remains between the two wildcards.
    EXPECT_STREQ(str_expand_vars_glob_buf("$A.$B", buf, sizeof(buf)), "?*?*");
    EXPECT_STREQ(str_expand_pct_vars_buf("%HOME%", buf, sizeof(buf)), "/home/u");
    log_capture cap;
    // The result needs 18 characters plus the terminator, more than 16, and gives an empty text
    // instead of a cut one.
    EXPECT_STREQ(str_expand_vars_buf("$HOME/0123456789", buf, sizeof(buf)), "");
    EXPECT_EQ(os_getenv("ZV_T_SURELY_UNSET_VAR"), nullptr);
    EXPECT_STREQ(os_getenv("HOME"), "/home/u");
}

}  // namespace
