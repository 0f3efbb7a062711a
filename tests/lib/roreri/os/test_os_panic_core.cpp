// Core-dump set-up over a fixture root (the real core pattern is never
// written), each case in a child process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "os_test_util.h"
#include "roreri/os/os_panic.h"
#include "roreri/os/os_sys_root.h"
#include "roreri/os/pl_assert.h"

using ostest::run;

namespace {

// For use inside a forked child, where a failed EXPECT would be recorded only in the child's copy
// of memory. It prints the condition and leaves with status 1, so the parent's ExitedWithCode(0)
// fails; _exit skips the exit handlers and stdio buffers copied from the parent.
#define CHILD_CHECK(cond)                                                            \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "child check failed: %s (line %d)\n", #cond, __LINE__); \
            fflush(stderr);                                                          \
            _exit(1);                                                                \
        }                                                                            \
    } while (0)

const char kPattern[] = "/proc/sys/kernel/core_pattern";

// A fixture root holding a core pattern file; set it in the child before
// anything can write the pattern.
struct core_fixture {
    ostest::temp_dir root;
    ostest::temp_dir dumps;
    core_fixture()
    {
        run("mkdir -p '" + root.path() + "/proc/sys/kernel'");
        ostest::write_file(root.path() + kPattern, "core\n");
    }
    std::string pattern() const { return ostest::read_file(root.path() + kPattern); }
    void enter() const
    {
        os_sys_root_set(root.path().c_str());
        // Reading the root back guards the running machine: if the redirection did not take hold,
        // the child leaves with 3 before it reaches a call that writes the pattern.
        if (std::string(os_sys_root_get()) != root.path())
            _exit(3);
    }
};

// The fast style only forks. The threadsafe style would start the binary again and build a second
// fixture, so the files changed by the child would not be the ones the parent inspects afterwards.
class PanicCore : public ::testing::Test {
protected:
    // The children share the parent's temporary directories.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
    core_fixture fx;
};

} // namespace

TEST_F(PanicCore, PatternAndLimit)
{
    const std::string dir = fx.dumps / "cores";
    {
        auto child = [&] {
            fx.enter();
            CHILD_CHECK(os_panic_init_core_dump(dir.c_str()) == 0);
            CHILD_CHECK(fx.pattern() == dir + "/%e-%p-%t-%c.core");
            struct rlimit rl;
            // Resource limits belong to the process, so this one has to be read in the child that
            // made the call.
            CHILD_CHECK(getrlimit(RLIMIT_CORE, &rl) == 0 && rl.rlim_cur == RLIM_INFINITY);
            _exit(0);
        };
        EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
    }
}

TEST_F(PanicCore, SetDumpDirKeepsLastTenCores)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs the root user";
    const std::string dir = fx.dumps.path();
    // The files are made in number order and the numbers are padded to two digits, so name order
    // and creation order agree: of 12 cores, keeping ten leaves 03 to 12.
    for (int i = 1; i <= 12; i++) {
        char name[32];
        snprintf(name, sizeof(name), "/zvdd-%02d.core", i);
        ASSERT_TRUE(ostest::write_file(dir + name, "x"));
    }
    // Not a core file, so the clean-up must neither delete it nor count it among the ten.
    ASSERT_TRUE(ostest::write_file(dir + "/notes.txt", "x"));
    {
        auto child = [&] {
            fx.enter();
            CHILD_CHECK(os_painc_set_dump_dir(dir.c_str(), "zvdd") == 0);
            CHILD_CHECK(fx.pattern() == dir + "/%e-%p-%t-%c.core");
            _exit(0);
        };
        EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
    }
    EXPECT_EQ(run("ls '" + dir + "' | tr '\\n' ' '"),
              "notes.txt zvdd-03.core zvdd-04.core zvdd-05.core zvdd-06.core zvdd-07.core zvdd-08.core "
              "zvdd-09.core zvdd-10.core zvdd-11.core zvdd-12.core ");
}

TEST_F(PanicCore, UnprivilegedUserGetsMinusOne)
{
    const std::string dir = fx.dumps / "cores";
    {
        auto child = [&] {
            fx.enter();
            // The group goes first, because once the user id is dropped the process no longer has
            // the right to change its groups.
            if (geteuid() == 0)
                CHILD_CHECK(setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0);
            CHILD_CHECK(os_painc_set_dump_dir(dir.c_str(), "zvdd") == -1);
            _exit(0);
        };
        EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
    }
    // The text is still what the fixture constructor wrote, so the refused call did not touch the
    // pattern.
    EXPECT_EQ(fx.pattern(), "core\n");
}

TEST_F(PanicCore, HardAssertionEndsBySignalAfterSetUp)
{
    const std::string dir = fx.dumps / "deep/cores";
    {
        auto child = [&] {
            // No core whatever the system's pattern says.
            prctl(PR_SET_DUMPABLE, 0);
            fx.enter();
            os_panic_install();
            // This call is what makes the ending differ: with it the assertion ends in SIGSEGV,
            // without it (next test) in status 254.
            CHILD_CHECK(os_panic_init_core_dump(dir.c_str()) == 0);
            int one = 1;
            PAL_ASSERT(one == 2);
            // Reached only if the assertion returned; 5 matches neither expected ending.
            _exit(5);
        };
        EXPECT_EXIT(child(), testing::KilledBySignal(SIGSEGV), "expr\\[one == 2\\]: assert failed");
    }
    struct stat st;
    EXPECT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(PanicCore, WithoutSetUpStatus254)
{
    {
        auto child = [&] {
            os_panic_install();
            int one = 1;
            PAL_ASSERT(one == 2);
            _exit(5);
        };
        EXPECT_EXIT(child(), testing::ExitedWithCode(254), "assert failed");
    }
}
