// Platform start and end, each in a child process: the start changes the
// whole process (limits, umask, signal mask, signal thread).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/roreri/os/os_test_util.h"
#include "liblog/log2.h"
#include "roreri/os/os_file5.h"
#include "roreri/os/os_sysinfo.h"
#include "roreri/roreri/pl_init.h"
#include "roreri/tframe/app/app.h"
#include "roreri/vfile/zvfile.h"
#include "roreri/vfile/zvfile_imp.h"
#include "support/log_capture.h"

namespace {

// Starts and ends the platform in child processes and checks what that leaves behind: identity
// fields, umask, log levels, signal handling and exit status. Child bodies are mostly lambdas
// handed to EXPECT_EXIT; a failed check there must travel as an exit status, so CHILD_CHECK prints
// the condition and exits with 1. Expected host name and hardware address are worked out in the
// parent through python and reach the child by capture. The configuration path test needs no
// child. The helper here strips trailing line ends from command output, so "box\r\n" becomes
// "box".
std::string chomp(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// Ends a death-test child: 0 when every check held, else 1 with the reason
// on standard error.
#define CHILD_CHECK(cond)                                                    \
    do {                                                                     \
        if (!(cond)) {                                                       \
            fprintf(stderr, "child check failed: %s (line %d)\n", #cond, __LINE__); \
            fflush(stderr);                                                  \
            _exit(1);                                                        \
        }                                                                    \
    } while (0)

// The fast style forks at the EXPECT_EXIT, so the child goes on with the parent's variables as
// they are. The threadsafe style would run the test again from its beginning and make another
// temporary directory.
class PlInit : public ::testing::Test {
protected:
    // The children share the parent's temporary directories.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

} // namespace

TEST_F(PlInit, SecondStartOnlyLogsAndEndWithoutStartIsNoop)
{
    {
        auto child = [&] {
            // Nothing has been started in this child yet, and ending must still return 0.
            CHILD_CHECK(pl_exit() == 0);
            log_capture cap;
            CHILD_CHECK(pl_init() == 0);
            // Drops what the first start logged, so that the count below covers the second start
            // alone.
            cap.take();
            CHILD_CHECK(pl_init() == 0);
            auto lines = cap.take();
            CHILD_CHECK(lines.size() == 1);
            CHILD_CHECK(lines[0].text == "==>" && lines[0].tag == "pal" && lines[0].level == 8);
            CHILD_CHECK(pl_exit() == 0);
            CHILD_CHECK(pl_exit() == 0);
            // A start after an end runs every step again.
            CHILD_CHECK(zvfile_list() == nullptr);
            // The null list before and the filled list after show that the end cleared the started
            // state; otherwise this call would only log, as the second start did.
            CHILD_CHECK(pl_init() == 0);
            CHILD_CHECK(zvfile_list() != nullptr);
            // _exit leaves at once, without running the exit handlers the child inherited from the
            // test process.
            _exit(0);
        };
        EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
    }
}

TEST_F(PlInit, IdentityUmaskAndStandardOutput)
{
    std::string host = chomp(ostest::run(ostest::python() + " -c 'import socket; print(socket.gethostname())'"));
    // Linux reports "(none)" while no host name has been set; for that and for an empty name the
    // expected field is "none".
    if (host.empty() || host == "(none)")
        host = "none";
    // Takes the first interface, in directory order, whose address read as a hexadecimal number is
    // at least 1<<24, and prints 0 if there is none. An all-zero address is passed over;
    // 02:00:00:00:00:01 would print 2199023255553.
    const std::string mac = chomp(ostest::run(
        ostest::python() +
        " -c 'import os\n"
        "v=0\n"
        "d=\"/sys/class/net\"\n"
        "for n in (os.listdir(d) if os.path.isdir(d) else []):\n"
        "  try: t=open(d+\"/\"+n+\"/address\").read().strip()\n"
        "  except OSError: continue\n"
        "  try: m=int(t.replace(\":\",\"\")[:12] or \"0\",16)\n"
        "  except ValueError: continue\n"
        "  if m>=1<<24: v=m; break\n"
        "print(v)'"));
    ostest::temp_dir tmp;
    const std::string out = tmp / "stdout";
    {
        auto child = [&] {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            // Descriptor 1 must point to the file before the start, so that the start already
            // finds it as standard output.
            CHILD_CHECK(fd >= 0 && dup2(fd, 1) == 1);
            close(fd);
            // A mask other than 022 beforehand makes sure that the 022 seen below was set by the
            // start.
            umask(077);
            CHILD_CHECK(pl_init() == 0);
            // umask can be read only by setting it; the call returns the previous mask.
            mode_t m = umask(0);
            CHILD_CHECK(m == 022);
            CHILD_CHECK(pl_write(1, "to stdout\n", 10) == 10);
            CHILD_CHECK(std::string(g_app.os_name) == "linux");
            CHILD_CHECK(std::string(g_app.app_arch) == "x86_64");
            CHILD_CHECK(g_app.os_id == 2 && g_app.arch_id == 2);
            CHILD_CHECK(g_app.ready == 1);
            CHILD_CHECK(std::string(g_app.hostname) == host);
            CHILD_CHECK(std::to_string(g_app.mac) == mac);
            CHILD_CHECK(g_app.start_time > 1700000000 && g_app.boot_time > 0 &&
                        g_app.boot_time <= g_app.start_time && g_app.start_ms > 0);
            // The first line of the file must be the written text, so this also fails if the start
            // had put anything on standard output before it.
            FILE *f = fopen(out.c_str(), "re");
            char buf[64] = "";
            CHILD_CHECK(f != nullptr && fgets(buf, sizeof(buf), f) != nullptr);
            CHILD_CHECK(std::string(buf) == "to stdout\n");
            _exit(0);
        };
        EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
    }
}

TEST_F(PlInit, LevelFromEnvironment)
{
    struct row {
        const char *value;
        int level;    // level and console level afterwards
        const char *stderr_re;
    };
    // An unknown name doesn't stop the start: the level becomes 7 and the name is reported on
    // standard error. An empty pattern matches any output, so the first two rows don't require
    // silence.
    const row rows[] = {
        {"err", 3, ""},
        {"verb", 8, ""},
        {"loud", 7, "error: invalid level \\[loud\\]"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.value);
        {
            auto child = [&] {
                // Set in the child and before the start, so the value is there to be read and
                // doesn't carry over to the next row.
                setenv("ZV_LOG_LEVEL", r.value, 1);
                pl_init();
                log2_ctx *c = log2_default_peek();
                CHILD_CHECK(c != nullptr);
                CHILD_CHECK(log2_get_level(nullptr) == r.level);
                CHILD_CHECK(c->shell_level == r.level);
                _exit(0);
            };
            EXPECT_EXIT(child(), testing::ExitedWithCode(0), r.stderr_re);
        }
    }
}

TEST_F(PlInit, StopSignalAfterStartEndsWith253)
{
    {
        auto child = [&] {
            pl_init();
            kill(getpid(), SIGTERM);
            // Waits about five seconds (500 times 10 ms) for the signal to end the process. If it
            // doesn't, the exit status 0 below fails the expected 253.
            for (int i = 0; i < 500; i++)
                usleep(10000);
            _exit(0);
        };
        EXPECT_EXIT(child(), testing::ExitedWithCode(253), "now exit!!");
    }
}

TEST_F(PlInit, ExitHelpers)
{
    {
        auto child = [&] {
            pl_init();
            // This call must not return: a child body that returns counts as a failed death test.
            pl_exit_status(7);
        };
        EXPECT_EXIT(child(), testing::ExitedWithCode(7), "");
    }
    EXPECT_EXIT(pl_exit_now(9), testing::ExitedWithCode(9), "");
}

TEST(PlConfPath, BesideExecutableWithoutConfDirectory)
{
    char dir[4096], path[4096];
    ASSERT_EQ(os_exe_get_dir(dir, sizeof(dir)), 0);
    std::string conf = std::string(dir) + "/conf";
    struct stat st;
    // The expected path holds only without a conf entry beside the executable, so the test is
    // skipped when one exists.
    if (stat(conf.c_str(), &st) == 0)
        GTEST_SKIP() << "a conf directory exists beside the test";
    ASSERT_EQ(pl_conf_path("zvdd.ini", path, sizeof(path)), 0);
    EXPECT_EQ(std::string(path), std::string(dir) + "/zvdd.ini");
}
