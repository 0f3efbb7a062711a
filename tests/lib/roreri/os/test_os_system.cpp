// Processes through /proc, system(), limits, privileges and daemonising,
// each process-changing call in a forked child.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "roreri/basic/pl_vector.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/posix/os_daemon.h"
#include "roreri/os/posix/os_system.h"

namespace {

// Runs fn in a forked child; its exit status (or 128 + signal).
template <class F>
int in_child(F fn) {
    // Empties the stdio buffers before the fork; otherwise the child would hold a copy of pending
    // output and could print it a second time.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // A hung child is ended by SIGALRM after ten seconds, so the waitpid below cannot block
        // for good; the result is then 128 + 14 = 142.
        alarm(10);
        // Leaves without exit handlers or the rest of the test program, which belong to the
        // parent. Just the low eight bits of the result reach the parent.
        _exit(fn());
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace

TEST(os_system, cmdline_of_a_child_with_odd_arguments) {
    // The pipe keeps python alive: it blocks reading stdin until the last write end is closed,
    // which gives the test time to inspect it.
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        // If the child kept its own copy of the write end, it would never see end of file and the
        // waitpid at the end would hang.
        close(in[1]);
        // The arguments cover the quoting cases: blank, empty, single quote, double quote,
        // backslash and tab.
        execl("/usr/bin/python3", "python3", "-c", "import sys; sys.stdin.read()", "a b", "", "'", "q\"x", "back\\slash",
               "t\tab", "plain", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(in[0]);
    // the exec may not have happened yet: wait until the line is python's
    char buf[4096] = "";
    // Polls up to 5000 times with a pause of 1 ms, so about five seconds at least before the
    // comparison below fails.
    for (int i = 0; i < 5000; i++) {
        // empty (-1) for a moment while the exec replaces the image
        if (os_pid_get_cmdline(pid, buf, sizeof(buf)) == 0 && std::string(buf).rfind("python3", 0) == 0) break;
        usleep(1000);
    }
    // Arguments with blanks, tabs or quotes come back in double quotes, and an inner double quote
    // gets a backslash. A backslash alone needs no quoting, and the empty argument disappears from
    // the line.
    EXPECT_STREQ(buf,
                 "python3 -c \"import sys; sys.stdin.read()\" \"a b\" \"'\" \"q\\\"x\" back\\slash \"t\tab\" plain");
    EXPECT_EQ(os_pid_exists(pid), 1);
    char exe[4096];
    EXPECT_EQ(os_pid_get_exe(pid, exe, sizeof(exe)), 0);
    EXPECT_NE(std::string(exe).find("python3"), std::string::npos) << exe;
    close(in[1]);
    int st;
    // The child must be reaped before the next check, because an ended but unreaped process keeps
    // its entry in /proc.
    waitpid(pid, &st, 0);
    EXPECT_EQ(os_pid_exists(pid), 0);
    EXPECT_EQ(os_pid_get_cmdline(pid, buf, sizeof(buf)), -1);
    EXPECT_EQ(os_getpid(), getpid());
}

TEST(os_system, system_status_and_kill) {
    EXPECT_EQ(os_system_status("exit 4"), 4);
    // A command ended by a signal yields the bare signal number, not 128 + 9, so this result looks
    // the same as "exit 9".
    EXPECT_EQ(os_system_status("kill -9 $$"), 9);
    const pid_t pid = fork();
    if (pid == 0) {
        pause();
        _exit(0);
    }
    // The return value 1 just says that the signal was sent; the wait status below proves that
    // SIGKILL ended the child.
    EXPECT_EQ(os_pid_kill(pid), 1);
    int st;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    EXPECT_EQ(os_shutdown(3), 0) << "unknown kinds run nothing";
}

// Limits and the file mask belong to the process, and a lowered hard limit cannot be raised again
// without privilege, so each case gets its own child.
TEST(os_system, limits_in_a_child) {
    EXPECT_EQ(in_child([] {
                  struct rlimit before;
                  getrlimit(RLIMIT_NOFILE, &before);
                  if (os_limits_init() != 0) return 1;
                  struct rlimit after;
                  getrlimit(RLIMIT_NOFILE, &after);
                  // The soft limit for open files must not shrink and has to reach the hard limit.
                  if (after.rlim_cur < before.rlim_cur || after.rlim_cur != after.rlim_max) return 2;
                  // The mask can be read by this call only by replacing it; the child ends right
                  // after, so the 0 left behind does no harm.
                  const mode_t m = umask(0);
                  return m == 022 ? 0 : 3;
              }),
              0);
    EXPECT_EQ(in_child([] { return os_ulimit(RLIMIT_FSIZE) == 0 ? 0 : 1; }), 0);
    EXPECT_EQ(in_child([] { return os_ulimit(12345) == -1 ? 0 : 1; }), 0);
}

TEST(os_system, privileges_in_a_child) {
    // ids all equal: a temporary drop changes nothing, the restore returns
    EXPECT_EQ(in_child([] {
                  const uid_t u = geteuid();
                  os_priv_drop(0);
                  if (geteuid() != u) return 1;
                  os_priv_restore();
                  return geteuid() == u ? 0 : 2;
              }),
              0);
    // a restore without an earlier drop aborts
    EXPECT_EQ(in_child([] {
                  os_priv_restore();
                  return 0;
              }),
              128 + SIGABRT);
    // Giving the real ids another value while the effective ones stay 0 needs root, so the last
    // case is left out for other users.
    if (geteuid() != 0) {
        std::cout << "skipping the set-user drop: not root\n";
        return;
    }
    // root with real ids of nobody: a temporary drop and restore, then a
    // permanent one that cannot be undone
    EXPECT_EQ(in_child([] {
                  // Real ids become 65534 while effective and saved ids stay 0, the state of a
                  // set-user-id root program started by an ordinary user.
                  if (setresgid(65534, 0, 0) != 0 || setresuid(65534, 0, 0) != 0) return 1;
                  os_priv_drop(0);
                  // A temporary drop moves the effective ids to the real ones. The saved ids have
                  // to stay 0, or the restore that follows could not return.
                  if (geteuid() != 65534 || getegid() != 65534) return 2;
                  os_priv_restore();
                  if (geteuid() != 0 || getegid() != 0) return 3;
                  os_priv_drop(1);
                  if (geteuid() != 65534 || getuid() != 65534) return 4;
                  // This fails only when the saved id is gone as well, which is what separates the
                  // permanent drop from the temporary one.
                  return seteuid(0) == -1 ? 0 : 5;
              }),
              0);
}

TEST(os_system, daemonize_in_a_child) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const pid_t sid = getsid(0);
    const int rc = in_child([&] {
        close(p[0]);
        // The first process exits inside this call with 0, which in_child sees as the result. The
        // lines after it run in the daemon, which reports through the pipe because the test cannot
        // wait for it.
        if (os_daemonize() != 0) return 1;
        // the daemon: a new session it does not lead, stdin on /dev/null
        char line[64];
        struct stat st;
        // A process that does not lead its session cannot gain a controlling terminal by opening
        // one. /dev/null is a character device, which the last condition checks.
        const bool ok = getsid(0) != sid && getsid(0) != getpid() && fstat(0, &st) == 0 && S_ISCHR(st.st_mode);
        snprintf(line, sizeof(line), "%d %d", ok ? 1 : 0, static_cast<int>(umask(0)));
        if (write(p[1], line, strlen(line)) < 0) _exit(3);
        _exit(0);
    });
    // The test's own write end must go first, or the read loop below would never meet end of file.
    close(p[1]);
    EXPECT_EQ(rc, 0) << "the first process exits with 0";
    char buf[64] = "";
    // The loop collects until end of file, which comes once the daemon has exited, so it also
    // serves as the wait for the daemon.
    ssize_t n = 0, k;
    while ((k = read(p[0], buf + n, sizeof(buf) - 1 - n)) > 0) n += k;
    close(p[0]);
    EXPECT_STREQ(buf, "1 0");
}

TEST(os_system, fork_stub_child_reports_and_exits) {
    EXPECT_EQ(in_child([] {
                  // Returns 0 in the calling process. The exit status 1 checked below is the
                  // forked child's expected ending, not a failure.
                  if (os_fork_stub() != 0) return 1;
                  int st = 0;
                  wait(&st);
                  return WIFEXITED(st) && WEXITSTATUS(st) == 1 ? 0 : 2;
              }),
              0);
}

TEST(os_system, pid_list_by_exe_finds_a_running_child) {
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        // As long as cat held a write end of its own stdin pipe, closing the parent's end would
        // not stop it.
        close(in[1]);
        execl("/bin/cat", "cat", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(in[0]);
    bool found = false;
    for (int i = 0; i < 5000 && !found; i++) {
        pl_vector *v = os_pid_list_by_exe("/bin/cat");
        ASSERT_NE(v, nullptr);
        // The search gives an index or -1, so 0 already counts as found.
        found = u32_vector_find(v, static_cast<uint32_t>(pid)) >= 0;
        EXPECT_EQ(u32_vector_find(v, static_cast<uint32_t>(getpid())), -1);
        // The list belongs to the caller and is released on each pass of the polling loop.
        u32_vector_free(v);
        if (!found) usleep(1000);  // until the exec happened
    }
    EXPECT_TRUE(found);
    close(in[1]);
    int st;
    waitpid(pid, &st, 0);
    EXPECT_EQ(os_pid_list_by_exe("no-such-exe-zv7"), nullptr);
}
