// Commands through system(), processes through /proc, privileges, limits.
#include "roreri/os/posix/os_system.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "roreri/env/os_malloc.h"
#include "roreri/basic/pl_vector.h"
#include "roreri/os/os_chdir.h"
#include "roreri/os/os_dir.h"
#include "roreri/os/os_dir3.h"
#include "roreri/os/os_file.h"
#include "roreri/os/os_file3.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/posix/os_popen.h"
#include "roreri/string/str_atoi.h"
#include "roreri/string/str_cmdline.h"
#include "roreri/string/str_path.h"
#include "roreri/string/str_safe.h"

// Runs shell commands, inspects processes, switches privileges and sets resource limits through
// POSIX calls and Linux's /proc, with plain int results. Both os_system_status and os_shutdown
// start their command through os_system1, so a failing system() is logged in one place. The
// process queries build a path below /proc from the pid and read what the kernel shows there. A
// temporary os_priv_drop stores the effective ids and the group list in g_priv, and
// os_priv_restore reads them back, so the drop has to come first.
int os_system1(const char *command)
{
    const int r = system(command);
    if (r == -1)
        PAL_LOG(LOG2_ERR | LOG_F_ERRNO, "system [%s] error: ", command);
    return r;
}

int os_system_status(const char *command)
{
    const int r = os_system1(command);
    // A negative value is the failure that os_system1 has logged, not a wait status, so it
    // bypasses the conversion.
    if (r < 0)
        return r;
    return os_waitpid_status_2_eno(0, r, command);
}

int os_getpid()
{
    return static_cast<int>(getpid());
}

int os_pid_exists(int pid)
{
    char path[64];
    // The cast turns a negative pid into a large number: -1 gives "/proc/4294967295/", which stat
    // then fails to find.
    str_sprintf_s(path, sizeof(path), "/proc/%u/", static_cast<unsigned>(pid));
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int os_pid_get_exe(int pid, char *buf, size_t size)
{
    char path[64];
    str_sprintf_s(path, sizeof(path), "/proc/%u/exe", static_cast<unsigned>(pid));
    // Has to come before size - 1, which would wrap to a huge length for 0.
    if (size == 0)
        return -1;
    // readlink writes no terminator, so one byte is held back for it; a longer target is cut to
    // size - 1 bytes without an error.
    const ssize_t n = readlink(path, buf, size - 1);
    if (n < 0)
        return -1;
    buf[n] = '\0';
    return 0;
}

int os_pid_get_cmdline(int pid, char *buf, size_t size)
{
    char path[64];
    str_sprintf_s(path, sizeof(path), "/proc/%u/cmdline", static_cast<unsigned>(pid));
    size_t len = 0;
    char *raw = os_cat_bin(path, &len);
    if (raw == nullptr)
        return -1;
    std::string line;
    size_t i = 0;
    while (i < len) {
        // Arguments are separated by zero bytes. For "ls\0-l\0" (len 6), n is 2 and i moves to 3,
        // then n is 2 again and i reaches 6. The bound covers a last argument without its zero
        // byte.
        const size_t n = strnlen(raw + i, len - i);
        const std::string_view arg(raw + i, n);
        i += n + 1;
        if (arg.empty())
            continue;
        if (!line.empty())
            line += ' ';
        // A backslash alone does not cause quoting: a\b is added unchanged, while a "b becomes "a
        // \"b".
        if (arg.find_first_of(" \t'\"") == std::string_view::npos) {
            line += arg;
            continue;
        }
        line += '"';
        for (char c : arg) {
            if (c == '"' || c == '\\')
                line += '\\';
            line += c;
        }
        line += '"';
    }
    os_free(raw);
    str_safecopy(buf, size, line.c_str());
    return 0;
}

int os_pid_kill(int pid)
{
    return kill(static_cast<pid_t>(pid), SIGKILL) == 0 ? 1 : 0;
}

int os_shutdown(int kind)
{
    static const char *const kCommands[] = {"halt", "poweroff", "reboot"};
    // The range must match kCommands, which kind indexes directly.
    if (kind < 0 || kind > 2)
        return 0;
    return os_system1(kCommands[kind]) == 0 ? 1 : 0;
}

// Privileges.

namespace {

// The -1 values mean that nothing was saved yet; os_priv_restore aborts when it finds them in
// either id.
struct saved_priv {
    uid_t euid = static_cast<uid_t>(-1);
    gid_t egid = static_cast<gid_t>(-1);
    int ngroups = -1;
    gid_t groups[32] = {};
};

saved_priv g_priv;

}  // namespace

void os_priv_drop(int permanent)
{
    const uid_t ruid = getuid();
    const uid_t old_euid = geteuid();
    const gid_t rgid = getgid();
    const gid_t old_egid = getegid();
    if (!permanent) {
        g_priv.euid = old_euid;
        g_priv.egid = old_egid;
        g_priv.ngroups = getgroups(32, g_priv.groups);
    }
    // Changing the supplementary groups needs root, so this happens before the user id is given
    // up.
    if (old_euid == 0)
        setgroups(1, &rgid);
    // The group goes before the user, since a process that has left root may no longer change its
    // group ids.
    if (old_egid != rgid) {
        if (setregid(permanent ? rgid : static_cast<gid_t>(-1), rgid) == -1)
            abort();
    }
    if (old_euid != ruid) {
        // With -1 the real id is untouched and the saved set-user-ID keeps the old value, which
        // lets os_priv_restore return to it. Setting the real id as well, as the permanent case
        // does, replaces the saved one too.
        if (setreuid(permanent ? ruid : static_cast<uid_t>(-1), ruid) == -1)
            abort();
    }
    if (permanent) {
        // Proves that the drop is final by trying to go back: regaining the old id counts as a
        // failure.
        if (old_egid != rgid && (setegid(old_egid) != -1 || getegid() != rgid))
            abort();
        if (old_euid != ruid && (seteuid(old_euid) != -1 || geteuid() != ruid))
            abort();
    } else {
        if (old_egid != rgid && getegid() != rgid)
            abort();
        if (old_euid != ruid && geteuid() != ruid)
            abort();
    }
}

void os_priv_restore()
{
    if (g_priv.euid == static_cast<uid_t>(-1) || g_priv.egid == static_cast<gid_t>(-1))
        abort();
    // The reverse order of the drop: the user id returns first, because setting the group ids may
    // need its privileges.
    if (geteuid() != g_priv.euid) {
        if (seteuid(g_priv.euid) == -1 || geteuid() != g_priv.euid)
            abort();
    }
    if (getegid() != g_priv.egid) {
        if (setegid(g_priv.egid) == -1 || getegid() != g_priv.egid)
            abort();
    }
    // A saved count of -1 means getgroups failed, for instance with more than 32 groups, and then
    // there is no list to put back.
    if (g_priv.euid == 0 && g_priv.ngroups >= 0)
        setgroups(static_cast<size_t>(g_priv.ngroups), g_priv.groups);
}

int os_is_root()
{
    return geteuid() == 0 ? 1 : 0;
}

int os_hibernate_disable()
{
    return 0;
}

int os_hibernate_enable()
{
    return 0;
}

int os_ulimit(int resource)
{
    struct rlimit rl;
    if (getrlimit(resource, &rl) != 0) {
        PAL_LOG(LOG2_ERR | LOG_F_ERRNO, "getrlimit [%d] error:", resource);
        return -1;
    }
    struct rlimit want = {RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(resource, &want) == 0)
        return 0;
    // Raising the hard limit needs privileges, but lifting the soft limit up to it does not: with
    // 1024 soft and 4096 hard, an ordinary process ends at 4096.
    want.rlim_cur = rl.rlim_max;
    want.rlim_max = rl.rlim_max;
    PAL_VERB("rlim.rlim_max=%d\n", static_cast<int>(rl.rlim_max));
    if (setrlimit(resource, &want) == 0)
        return 0;
    PAL_LOG(LOG2_ERR | LOG_F_ERRNO, "setrlimit [%d] error:", resource);
    return -1;
}

int os_std_fds_hold()
{
    // In order: an open takes the lowest free number, which is the closed
    // one when those below it are open.
    int held = 0;
    for (int fd = 0; fd <= 2; fd++) {
        // Only EBADF shows that the number is free; any other outcome leaves the descriptor alone.
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // O_CLOEXEC removes the placeholder on exec, so a program started from here finds the
        // descriptor closed again.
        const int got = open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
        if (got < 0)
            break;
        if (got != fd) {
            close(got);
            break;
        }
        held++;
    }
    return held;
}

int os_limits_init()
{
    os_ulimit(RLIMIT_NOFILE);
    os_ulimit(RLIMIT_FSIZE);
    os_ulimit(RLIMIT_LOCKS);
    umask(022);
    return 0;
}

int os_fork_stub()
{
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        perror("execl failed");
        // _exit skips the exit handlers and the stdio flush, which would otherwise run on the
        // child's copy of the parent's state.
        _exit(1);
    }
    return 0;
}

pl_vector *os_pid_list_by_exe(const char *name)
{
    char exe[PL_PATH_MAX];
    if (os_path_search_exe(name, exe, sizeof(exe)) != 0)
        return nullptr;
    os_dir_ctx *d = os_opendir("/proc/");
    if (d == nullptr)
        return nullptr;
    pl_vector *v = u32_vector_new(8);
    if (v == nullptr) {
        os_closedir(d);
        return nullptr;
    }
    for (os_dirent *e; (e = os_readdir(d)) != nullptr;) {
        if (e->st.type != OS_DIRENT_DIR || !str_is_digits(e->name))
            continue;
        char link[600];
        str_sprintf_s(link, sizeof(link), "/proc/%s/exe", e->name);
        char target[PL_PATH_MAX];
        // The link cannot be read for kernel threads, for processes of other users without the
        // rights, or for one that ended during the scan; such entries are passed over.
        if (os_readlink(link, target, sizeof(target)) < 1)
            continue;
        char real[PL_PATH_MAX];
        os_realpath_max(target, real);
        if (os_is_same_file(real, exe) == 1)
            u32_vector_push_back(v, static_cast<uint32_t>(str_atoi(e->name)));
    }
    os_closedir(d);
    // No match yields an empty vector, not a null pointer, so callers can tell it from a failure.
    return v;
}
