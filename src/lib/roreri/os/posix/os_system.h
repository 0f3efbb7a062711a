// Commands through system(), processes seen through /proc, privilege drop
// and restore, resource limits, shutdown.
#pragma once

#include <cstddef>
#include <cstdint>

struct pl_vector;

// The raw result of system(); -1 (logged) on failure.
int os_system1(const char *command);
// os_system1 turned into an exit code (os_waitpid_status_2_eno) unless
// negative.
int os_system_status(const char *command);

int os_getpid();
// 1 when "/proc/<pid>/" is a directory.
int os_pid_exists(int pid);
// Target of "/proc/<pid>/exe" into buf (4096 bytes); 0 or -1.
int os_pid_get_exe(int pid, char *buf, size_t size);
// The command line of a process, arguments separated by one blank; an
// argument holding a blank, tab, ' or " in double quotes, where " and the
// backslash get a backslash before them; empty arguments skipped.  0 or -1.
int os_pid_get_cmdline(int pid, char *buf, size_t size);
// Ids of the processes running the executable that name resolves to (PATH
// searched), in a u32 typed array the caller frees; NULL when the name
// cannot be resolved or /proc cannot be read.
pl_vector *os_pid_list_by_exe(const char *name);
// 1 when SIGKILL was sent.
int os_pid_kill(int pid);
// 0 "halt", 1 "poweroff", 2 "reboot": 1 when the command returned 0, else 0.
int os_shutdown(int kind);
// Drops set-user / set-group privileges to the real ids, for good
// (permanent 1) or until os_priv_restore.  Any failed step aborts.
void os_priv_drop(int permanent);
void os_priv_restore();
int os_is_root();
int os_hibernate_disable();
int os_hibernate_enable();
// Raises a resource limit to unlimited, else to its hard limit; 0 or -1.
int os_ulimit(int resource);
// NOFILE, FSIZE and LOCKS raised, then umask 022; 0.
int os_limits_init();
// Standard descriptors 0 to 2 that the process was started without are
// taken by /dev/null opened the other way round (standard input write-only,
// output and error read-only): the next open cannot become one of them, and
// using one still fails with EBADF as before.  The count taken.
int os_std_fds_hold();
// Forks; the parent gets 0 (-1 when the fork failed); the child reports
// "execl failed" and exits with 1.
int os_fork_stub();
