// Running commands with pipes on their standard streams, collecting their
// output and exit codes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// One started command.
struct os_popen_ctx {
    char *command;  // copy of the command line, for log lines
    int pid;
    int fd;      // parent's end of the main pipe: the child's stdout ("r") or stdin ("w"); -1 once closed
    int err_fd;  // read end of the child's stderr pipe; -1 once closed
    int done;    // 1 once the child's exit was collected
    int code;    // its code (os_waitpid_status_2_eno) when done
};

// Starts the command through "/bin/sh -c" (os_popen) or split into an
// argument vector and run by execvp (os_popen_argv).  mode exactly "r" or
// "w", else NULL with EINVAL.  The child keeps only descriptors 0, 1 and 2;
// a failing exec ends it with errno as its exit status.
os_popen_ctx *os_popen(const char *command, const char *mode);
os_popen_ctx *os_popen_argv(const char *command, const char *mode);
// Everything the child writes to stdout / stderr up to the end of the pipe,
// read in 4096-byte pieces appended as texts (a piece ends at its first
// NUL); NULL when nothing came.
char *os_popen_read_out(os_popen_ctx *ctx);
char *os_popen_read_err(os_popen_ctx *ctx);
// The next bytes of the child's stdout (up to len), waiting with poll() on
// both pipes; whatever arrives on stderr meanwhile is appended as text to
// *err (a new text when *err is NULL; err may be NULL to drop it).  The
// count read, 0 at the end of stdout, -1 on failure.  Once stdout ended the
// rest of stderr can be read with os_popen_read_err.
int64_t os_popen_read_some(os_popen_ctx *ctx, void *buf, size_t len, char **err);
// Both outputs read together up to their ends; each text is NULL when
// nothing came.  0, or -1 when reading failed (the texts keep what came).
int os_popen_collect(os_popen_ctx *ctx, char **out, char **err);
// Closes both pipes, waits up to 1000 ms for the child (never kills it),
// frees the record; 0.
int os_pclose(os_popen_ctx *ctx);
// Polls the child once: 0 while it runs, its code once it ended, -1 on a
// wait error.
int os_perrno_get(os_popen_ctx *ctx);
// The child's code, or -1 on a wait error or when timeout_ms passed.
int os_perrno_wait(os_popen_ctx *ctx, uint32_t timeout_ms);
// Exit status, signal number (killed or stopped, logged) or -1 of a wait
// status; text names the command in the log line (NULL: "").
int os_waitpid_status_2_eno(int pid, int status, const char *text);
// Runs the command (form 1 through the shell, else without) reading its two
// outputs; *out and *err receive the texts when the pointers are given (the
// caller frees them).  The child's code, or -1.
int os_popen_run(const char *command, int form, char **out, char **err);
int os_popen_run_sh(const char *command, char **out, char **err);
int os_popen_run_argv(const char *command, char **out, char **err);
