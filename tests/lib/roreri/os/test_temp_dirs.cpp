// The tests' scratch directories (support/test_files.h): made below the
// run's temporary folder and gone when the process that made them exits,
// also when no destructor ran (a death test's child, a process-wide
// directory); one that cannot be made stops the process, with no fallback.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "support/test_files.h"

namespace {

bool exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// Runs body in a forked child, which sends the path body returns and exits
// with exit(0), as a death test's child does; the path.
std::string in_child(const std::function<std::string()> &body)
{
    int fds[2];
    if (pipe(fds) != 0) return "<no pipe>";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string p = body();
        if (write(fds[1], p.data(), p.size()) != ssize_t(p.size())) _exit(3);
        close(fds[1]);
        exit(0);
    }
    close(fds[1]);
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) got.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return got;
}

}  // namespace

TEST(TempDirs, GoWithTheProcessThatMadeThem)
{
    const std::string root = test_files::temp_root();
    // a directory whose owner is never destroyed
    const std::string abandoned = in_child([] {
        alignas(test_files::temp_dir) static unsigned char room[sizeof(test_files::temp_dir)];
        auto *t = new (room) test_files::temp_dir("zv_tdtest_");
        test_files::write_file(*t / "out", std::string("left"));
        return t->path();
    });
    ASSERT_EQ(abandoned.rfind(root + "/zv_tdtest_", 0), 0u) << abandoned;
    EXPECT_FALSE(exists(abandoned));
    // a directory of the whole process
    const std::string shared = in_child([] { return test_files::temp_dir::make_for_process("zv_tdtest_"); });
    ASSERT_EQ(shared.rfind(root + "/zv_tdtest_", 0), 0u) << shared;
    EXPECT_FALSE(exists(shared));
    // a child's exit leaves its parent's directories in place
    test_files::temp_dir mine("zv_tdtest_");
    const std::string parents = test_files::temp_dir::make("zv_tdtest_");
    in_child([] { return std::string(); });
    EXPECT_TRUE(exists(mine.path()));
    EXPECT_TRUE(exists(parents));
    EXPECT_TRUE(test_files::temp_dir::remove_tree(parents));
}

TEST(TempDirsDeathTest, OneThatCannotBeMadeStopsTheProcess)
{
    EXPECT_DEATH(
        {
            setenv("TMPDIR", "/nonexistent/zv_none", 1);
            test_files::temp_dir::make_for_process("zv_tdtest_");
        },
        "cannot make a scratch directory /nonexistent/zv_none/zv_tdtest_XXXXXX");
}
