// Application frame, each case in a child process: the start changes the
// whole process, and the option stage may end it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/roreri/os/os_test_util.h"
#include "liblog/log2.h"
#include "roreri/env/os_malloc.h"
#include "roreri/tframe/app/app.h"
#include "roreri/tframe/app/app_opt.h"
#include "support/log_capture.h"
#include "support/test_files.h"

namespace {

// A failed gtest assertion in a forked child would stay in the child's memory, so a failed
// condition ends the child with status 1, and the parent's wait for status 0 turns that into a
// test failure. The message goes to standard error first, because _exit flushes no stdio buffers.
#define CHILD_CHECK(cond)                                                              \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            fprintf(stderr, "child check failed: %s (line %d)\n", #cond, __LINE__);   \
            fflush(stderr);                                                            \
            _exit(1);                                                                  \
        }                                                                              \
    } while (0)

// Sends standard error of the child to a file it can read back.
void stderr_to(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Status 3 tells a failed redirection from a failed check, which ends with 1. The copy that
    // dup2 makes does not inherit close-on-exec, so commands started by the child still have a
    // standard error.
    if (fd < 0 || dup2(fd, 2) != 2)
        _exit(3);
    close(fd);
}

// Turns fourteen digits of local time into seconds: "20251127093005" becomes tm_year 125, tm_mon
// 10, day 27, 09:30:05. Text that does not yield all six numbers gives -1.
time_t compact_to_time(const std::string &s)
{
    struct tm tm = {};
    if (sscanf(s.c_str(), "%4d%2d%2d%2d%2d%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
               &tm.tm_sec) != 6)
        return -1;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // Lets mktime find out whether daylight saving time applies; the 0 left by the initializer
    // would put summer times off by an hour.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// Each forked child counts in its own copy, which starts at 0.
int g_exit_calls = 0;
int count_exit()
{
    g_exit_calls++;
    return 0;
}

// Accepts any arguments. Setting it as opt_proc is what brings in the option stage: the first test
// leaves it out and expects no banner.
int test_opt(int, char **)
{
    return 0;
}

char *test_dump()
{
    return os_strdup("[conf]\nkey = 1\n");
}

// The negative result makes the option stage end the process with status 1.
int negative_check()
{
    return -1;
}

// Fills in the fields the banner is built from. None of these tests creates the configuration file
// named here, so the default configuration adds no settings of its own.
void identity()
{
    g_app.app_name = "zvdd";
    g_app.app_ver = "1.7.7.0";
    g_app.app_ver_date = "2025-11-27";
    g_app.app_desc = "test frame";
    g_app.app_conf_file = "zvdd_frame_test_missing.ini";
}

// The "fast" style forks right at EXPECT_EXIT, so a child sees the locals of the running test, and
// its changes to g_app, app_opt and the environment die with it. The "threadsafe" style would run
// the test again from the top and make new directories.
class AppOpt : public ::testing::Test {
protected:
    // The children share the parent's temporary directories.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

} // namespace

TEST_F(AppOpt, CommandLineEnvironmentAndExitOnce)
{
    ostest::temp_dir tmp;
    const std::string err = tmp / "stderr";
    {
        // The body is a lambda because EXPECT_EXIT is a macro: the commas in the args initializer
        // would split it into several macro arguments.
        auto child = [&] {
            stderr_to(err);
            identity();
            g_app.exit_proc = count_exit;
            const char *args[] = {"zvdd", "if=a b", "of=c", nullptr};
            app_opt_init(3, const_cast<char **>(args));
            // Each argument is followed by one space, the last one too, and only the one that
            // contains a space is quoted.
            CHILD_CHECK(std::string(g_app.cmdline) == "zvdd \"if=a b\" of=c ");
            const char *pid = getenv("pid");
            // getpid() runs in the child here, so the variable must have been set after the fork.
            CHILD_CHECK(pid != nullptr && std::string(pid) == std::to_string(getpid()));
            const char *start = getenv("proc_start_time");
            // Four digits for the year and two for each of the other five fields make 14.
            CHILD_CHECK(start != nullptr && strlen(start) == 14 &&
                        strspn(start, "0123456789") == 14);
            std::string now = ostest::run("date +%Y%m%d%H%M%S");
            // The times are compared in seconds, not as digits: 095959 and 100000 are one second
            // apart but differ by 4041 as numbers. One second is allowed because the clock may
            // tick between the start and the date command.
            CHILD_CHECK(llabs(static_cast<long long>(compact_to_time(now) - compact_to_time(start))) <= 1);
            // The second call must find the exit work done and leave the callback alone.
            app_exit();
            app_exit();
            CHILD_CHECK(g_exit_calls == 1);
            // No option callback: no banner and nothing of the option stage.
            std::string text = test_files::read_file(err);
            CHILD_CHECK(text.find("zvdd-") == std::string::npos);
            CHILD_CHECK(text.find("Load default") == std::string::npos);
            _exit(0);
        };
        EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
    }
}

TEST_F(AppOpt, NullArgvLeavesCommandLineEmpty)
{
    {
        auto child = [&] {
            app_opt_init(0, nullptr);
            // With no vector to join, the command line must still be a readable empty string.
            CHILD_CHECK(g_app.cmdline[0] == 0);
            app_exit();
            _exit(0);
        };
        EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
    }
}

TEST_F(AppOpt, SecretsNeverInCommandLineOrLog)
{
    {
        auto child = [&] {
            // The capture begins before the start, so lines logged during app_opt_init are
            // searched as well.
            log_capture cap;
            setenv("ZV_LOG_LEVEL", "verb", 1);
            identity();
            g_app.opt_proc = test_opt;
            // the strings of a real argument vector are writable
            char a0[] = "zvdd", a1[] = "if=zvp://u:secret@h/x?key=00ff", a2[] = "of=/tmp/plain", a3[] = "--x";
            char *args[] = {a0, a1, a2, a3, nullptr};
            // The masking works in place with one star per character: "secret" becomes six stars
            // and "00ff" four, so the argument keeps its length.
            app_opt_init(4, args);
            // the originals (what the process list shows) have lost their
            // secrets, the program's copy has them all
            CHILD_CHECK(std::string(a1) == "if=zvp://u:******@h/x?key=****");
            CHILD_CHECK(std::string(a2) == "of=/tmp/plain" && std::string(a3) == "--x");
            // The copy keeps the rule of main that argv[argc] is null.
            CHILD_CHECK(g_app.argc == 4 && g_app.argv[4] == nullptr);
            CHILD_CHECK(std::string(g_app.argv[1]) == "if=zvp://u:secret@h/x?key=00ff");
            CHILD_CHECK(std::string(g_app.argv[0]) == "zvdd" && std::string(g_app.argv[3]) == "--x");
            std::string cmd = g_app.cmdline;
            CHILD_CHECK(cmd.find("secret") == std::string::npos);
            CHILD_CHECK(cmd.find("00ff") == std::string::npos);
            CHILD_CHECK(cmd.find("if=zvp://") == 0 || cmd.find(" if=zvp://") != std::string::npos);
            CHILD_CHECK(cmd.find(" of=/tmp/plain --x ") != std::string::npos);
            // The banner is printed before the captured lines are taken, so it is covered by the
            // search below.
            app_baner();
            for (const auto &l : cap.take()) {
                CHILD_CHECK(l.text.find("secret") == std::string::npos);
                CHILD_CHECK(l.text.find("00ff") == std::string::npos);
            }
            _exit(0);
        };
        EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
    }
}

TEST_F(AppOpt, OptionStageBanner)
{
    ostest::temp_dir tmp;
    const std::string err = tmp / "stderr";
    {
        auto child = [&] {
            stderr_to(err);
            identity();
            g_app.app_notice = "a notice";
            g_app.opt_proc = test_opt;
            const char *args[] = {"zvdd", nullptr};
            app_opt_init(1, const_cast<char **>(args));
            std::string text = test_files::read_file(err);
            // The line joins name, platform, version, date and description from identity(), and
            // the notice follows on a line of its own. The platform part ties this check to Linux
            // on x86_64.
            CHILD_CHECK(text.find("zvdd-linux-x86_64 v1.7.7.0 (2025-11-27) - test frame\na notice\n") !=
                        std::string::npos);
            app_exit();
            _exit(0);
        };
        EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
    }
    // The quiet flag keeps standard error clean.
    {
        auto child = [&] {
            stderr_to(err);
            identity();
            app_opt.quiet = 1;
            g_app.opt_proc = test_opt;
            app_opt_init(0, nullptr);
            // Only the head of the banner is looked for, so other output on standard error would
            // not fail this case.
            CHILD_CHECK(test_files::read_file(err).find("zvdd-linux") == std::string::npos);
            _exit(0);
        };
        EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
    }
}

TEST_F(AppOpt, OptionStageEnds)
{
    // The configuration dump prints its text and ends with 0.
    {
        auto child = [&] {
            identity();
            app_opt.conf_dump = 1;
            app_opt.quiet = 1;
            g_app.conf_dump_proc = test_dump;
            g_app.opt_proc = test_opt;
            dup2(2, 1);  // the dump goes to standard output: show it where the matcher looks
            app_opt_init(0, nullptr);
            // Reached only if app_opt_init returns. Status 5 differs from 0, 1 and 254, the codes
            // expected in this test, so a stage that fails to end the process is noticed.
            _exit(5);
        };
        EXPECT_EXIT(child(), testing::ExitedWithCode(0), "\\[conf\\]\nkey = 1\n");
    }
    // Without a dump callback: the err line, still status 0.
    {
        auto child = [&] {
            identity();
            app_opt.conf_dump = 1;
            app_opt.quiet = 1;
            g_app.opt_proc = test_opt;
            app_opt_init(0, nullptr);
            _exit(5);
        };
        EXPECT_EXIT(child(), testing::ExitedWithCode(0), "g_app.conf_dump_proc = NULL!");
    }
    // A negative check ends with 1.
    {
        auto child = [&] {
            identity();
            app_opt.quiet = 1;
            g_app.check_proc = negative_check;
            g_app.opt_proc = test_opt;
            app_opt_init(0, nullptr);
            _exit(5);
        };
        // No CHILD_CHECK runs in this child, so status 1 cannot come from a failed check.
        EXPECT_EXIT(child(), testing::ExitedWithCode(1), "");
    }
    // A missing identity field is a hard assertion.
    {
        auto child = [&] {
            identity();
            // Cleared after identity() has set everything, so this is the one field that can trip
            // the assertion.
            g_app.app_ver_date = nullptr;
            g_app.opt_proc = test_opt;
            app_opt_init(0, nullptr);
            _exit(5);
        };
        EXPECT_EXIT(child(), testing::ExitedWithCode(254), "expr\\[g_app.app_ver_date!=NULL\\]: assert failed");
    }
}

TEST_F(AppOpt, RootWarningAndDefaultConfiguration)
{
    {
        auto child = [&] {
            log_capture cap;
            identity();
            app_opt.quiet = 1;
            app_opt.need_root = 1;
            g_app.opt_proc = test_opt;
            const char *conf = nullptr;
            // The callback captures nothing and so cannot reach conf; it passes the path back
            // through an environment variable instead.
            g_app.conf_proc = [](const char *path) {
                setenv("ZV_FRAME_CONF", path != nullptr ? path : "(null)", 1);
                return 0;
            };
            app_opt_init(0, nullptr);
            conf = getenv("ZV_FRAME_CONF");
            // With no conf_path among the options, the callback gets app_conf_file unchanged.
            CHILD_CHECK(conf != nullptr && std::string(conf) == "zvdd_frame_test_missing.ini");
            bool loaded = false, warned = false;
            for (const auto &l : cap.take()) {
                // rfind with position 0 is a prefix test; the rest of the line is left open.
                if (l.text.rfind("Load default ", 0) == 0 && l.level == LOG2_VERB)
                    loaded = true;
                if (l.text == "root privileges are required to run the program\n")
                    warned = true;
            }
            CHILD_CHECK(loaded);
            // An equality checks both directions: an ordinary user must get the warning and root
            // must not, so the test holds under either account.
            CHILD_CHECK(warned == (geteuid() != 0));
            _exit(0);
        };
        EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
    }
}

TEST_F(AppOpt, OptionStageReadsLoggerSettings)
{
    ostest::temp_dir tmp;
    const std::string ini = tmp / "frame.ini";
    // Written once by the parent and read by both children below. Without the file they would
    // prove nothing, hence the assertion.
    ASSERT_TRUE(ostest::write_file(ini, "[log]\nlevel = err\n"));
    {
        auto child = [&] {
            identity();
            app_opt.quiet = 1;
            app_opt.conf_path = os_strdup(ini.c_str());
            g_app.opt_proc = test_opt;
            app_opt_init(0, nullptr);
            CHILD_CHECK(log2_get_level(nullptr) == LOG2_ERR);
            app_exit();
            _exit(0);
        };
        EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
    }
    // The level name of the options wins over the file.
    {
        auto child = [&] {
            identity();
            app_opt.quiet = 1;
            app_opt.conf_path = os_strdup(ini.c_str());
            app_opt.level = os_strdup("warn");
            g_app.opt_proc = test_opt;
            app_opt_init(0, nullptr);
            // The file still says err, and the child above shows that this alone gives LOG2_ERR,
            // so LOG2_WARN can only come from the option.
            CHILD_CHECK(log2_get_level(nullptr) == LOG2_WARN);
            _exit(0);
        };
        EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
    }
}
