// Commands with pipes: start, output collection, waiting and exit codes.
#include "roreri/os/posix/os_popen.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "roreri/env/os_malloc.h"
#include "roreri/env/pl_proc.h"
#include "roreri/os/pal_log.h"
#include "roreri/string/str_buf.h"
#include "roreri/string/str_cmdline.h"

namespace {

// Runs a command as a child process with one pipe for its input or output and another for its
// error output. start makes the pipes and forks; the parent then reads through os_popen_read_some
// or os_popen_collect, waits with os_perrno_wait, and ends with os_pclose, which frees the
// context. The context carries the descriptors, with -1 for a closed one, and the exit code once
// the child has been reaped. os_popen_run does the whole sequence in one call.
constexpr size_t kPiece = 4096;

// Setting -1 makes a second call harmless; os_popen_run closes the output itself and os_pclose
// then comes by again.
void close_fd(int *fd)
{
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// Closes every descriptor from 3 up in the child.
void close_from_3()
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0)
        return;
#endif
    const long max = sysconf(_SC_OPEN_MAX);
    // Reached when the kernel has no close_range; 1024 stands in when the system names no limit.
    for (long fd = 3; fd < (max > 0 ? max : 1024); fd++)
        close(static_cast<int>(fd));
}

// Argument vector of a command line in one allocation (made before fork).
char **make_argv(const char *command)
{
    int count = 0;
    size_t size = 0;
    // The first pass has nowhere to store and only measures; the second, below, fills the memory.
    str_cmdline_to_argv(command, nullptr, nullptr, &count, &size);
    if (count < 2)
        return nullptr;
    const size_t ptrs = static_cast<size_t>(count) * sizeof(char *);
    char *mem = static_cast<char *>(os_malloc0(ptrs + size + 1));
    if (mem == nullptr)
        return nullptr;
    // The pointers stand in front and the text behind them: 3 pointers of 8 bytes put the text at
    // offset 24. One os_free releases both.
    char **argv = reinterpret_cast<char **>(mem);
    str_cmdline_to_argv(command, argv, mem + ptrs, &count, &size);
    return argv;
}

os_popen_ctx *start(const char *command, const char *mode, bool shell)
{
    // Only the exact modes r and w are taken; a form such as "re" is refused with EINVAL.
    if (command == nullptr || mode == nullptr || (strcmp(mode, "r") != 0 && strcmp(mode, "w") != 0)) {
        errno = EINVAL;
        return nullptr;
    }
    const bool rd = mode[0] == 'r';
    // Everything the parent needs is made before fork: the child only
    // dup2s, closes and execs.
    auto *ctx = static_cast<os_popen_ctx *>(os_malloc0(sizeof(os_popen_ctx)));
    if (ctx == nullptr)
        return nullptr;
    ctx->command = os_strdup(command);
    char **argv = shell ? nullptr : make_argv(command);
    if (ctx->command == nullptr || (!shell && argv == nullptr)) {
        // A command that gives no argument vector is reported as EINVAL; if copying the command
        // failed, errno stays as it was.
        if (!shell && argv == nullptr && ctx->command != nullptr)
            errno = EINVAL;
        os_free(argv);
        os_free(ctx->command);
        os_free(ctx);
        return nullptr;
    }
    int main_p[2];
    int err_p[2];
    if (pipe2(main_p, O_CLOEXEC) != 0) {
        os_free(argv);
        os_free(ctx->command);
        os_free(ctx);
        return nullptr;
    }
    if (pipe2(err_p, O_CLOEXEC) != 0) {
        // The clean-up calls may change errno, so the cause is saved and put back for the caller.
        const int e = errno;
        close(main_p[0]);
        close(main_p[1]);
        os_free(argv);
        os_free(ctx->command);
        os_free(ctx);
        errno = e;
        return nullptr;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        const int e = errno;
        close(main_p[0]);
        close(main_p[1]);
        close(err_p[0]);
        close(err_p[1]);
        os_free(argv);
        os_free(ctx->command);
        os_free(ctx);
        errno = e;
        return nullptr;
    }
    if (pid == 0) {
        // dup2 clears close-on-exec on the new descriptor; an end that
        // already sits on its number keeps the flag, so clear it there.
        const int want = rd ? 1 : 0;
        // In mode r the child writes the main pipe as its stdout; in mode w it reads the pipe as
        // its stdin.
        const int end = rd ? main_p[1] : main_p[0];
        if (end == want)
            fcntl(end, F_SETFD, 0);
        else
            dup2(end, want);
        if (err_p[1] == 2)
            fcntl(2, F_SETFD, 0);
        else
            dup2(err_p[1], 2);
        // Must follow the dup2 calls, because it closes the original pipe ends.
        close_from_3();
        // The parent blocks the stop signals for its signal thread and
        // ignores SIGPIPE; both would carry over into the command.
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (shell)
            execl("/bin/sh", "sh", "-c", command, static_cast<char *>(nullptr));
        else
            execvp(argv[0], argv);
        // exec returns only on failure, and its errno becomes the exit code: a missing program run
        // directly gives ENOENT, 2. _exit skips the parent's exit handlers and buffered output,
        // which the child holds copies of.
        _exit(errno);
    }
    // The parent must drop the child's ends: while it held a write end itself, its own read would
    // never see the end.
    close(rd ? main_p[1] : main_p[0]);
    close(err_p[1]);
    os_free(argv);
    ctx->pid = pid;
    ctx->fd = rd ? main_p[0] : main_p[1];
    ctx->err_fd = err_p[0];
    return ctx;
}

// Appends n bytes read from a pipe as a text: up to its first NUL.
int append_piece(str_buf *b, const char *piece, size_t n)
{
    // Bytes after a NUL are lost only within this piece; the next piece is appended again.
    return str_buf_append(b, piece, strnlen(piece, n));
}

char *read_to_end(int fd)
{
    str_buf *b = str_buf_new();
    if (b == nullptr)
        return nullptr;
    char piece[kPiece];
    for (;;) {
        const ssize_t n = read(fd, piece, sizeof(piece));
        if (n < 0 && errno == EINTR)
            continue;
        // A read error ends the loop just as the end of the pipe does, and the text so far is
        // returned.
        if (n <= 0)
            break;
        if (append_piece(b, piece, static_cast<size_t>(n)) != 0)
            break;
    }
    return str_buf_detach(b);
}

// Appends the text of a piece to *acc (a text made with os_malloc).
void append_text(char **acc, const char *piece, size_t n)
{
    const size_t add = strnlen(piece, n);
    if (add == 0)
        return;
    const size_t have = *acc != nullptr ? strlen(*acc) : 0;
    char *p = static_cast<char *>(os_realloc(*acc, have + add + 1));
    // Without memory the piece is dropped, and *acc keeps its old, still valid text.
    if (p == nullptr)
        return;
    memcpy(p + have, piece, add);
    p[have + add] = '\0';
    *acc = p;
}

}  // namespace

os_popen_ctx *os_popen(const char *command, const char *mode)
{
    return start(command, mode, true);
}

os_popen_ctx *os_popen_argv(const char *command, const char *mode)
{
    return start(command, mode, false);
}

// Drains this pipe alone. A command that fills its error pipe meanwhile stops until someone reads
// it; os_popen_collect watches both.
char *os_popen_read_out(os_popen_ctx *ctx)
{
    return ctx->fd >= 0 ? read_to_end(ctx->fd) : nullptr;
}

char *os_popen_read_err(os_popen_ctx *ctx)
{
    return ctx->err_fd >= 0 ? read_to_end(ctx->err_fd) : nullptr;
}

// Waits until output arrives and returns its byte count, 0 at the end or -1 on failure. Error
// output met on the way is added to *err, or thrown away when err is null. buf gets raw bytes with
// no closing NUL.
int64_t os_popen_read_some(os_popen_ctx *ctx, void *buf, size_t len, char **err)
{
    if (ctx->fd < 0)
        return 0;
    for (;;) {
        struct pollfd p[2] = {{ctx->fd, POLLIN, 0}, {ctx->err_fd, POLLIN, 0}};
        const nfds_t n = ctx->err_fd >= 0 ? 2 : 1;
        const int rc = poll(p, n, -1);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // The error pipe is emptied even when only output is wanted, so that the child cannot
        // block on it. A pipe closed by its writer may show POLLHUP without POLLIN; the read then
        // returns 0.
        if (n == 2 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            char piece[kPiece];
            const ssize_t got = read(ctx->err_fd, piece, sizeof(piece));
            if (got > 0) {
                if (err != nullptr)
                    append_text(err, piece, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close_fd(&ctx->err_fd);  // the error output ended
            }
        }
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t got = read(ctx->fd, buf, len);
            if (got < 0 && errno == EINTR)
                continue;
            return got;
        }
    }
}

// Both texts belong to the caller, also after -1, when they hold what was read before the failure.
int os_popen_collect(os_popen_ctx *ctx, char **out, char **err)
{
    *out = nullptr;
    *err = nullptr;
    str_buf *b = str_buf_new();
    if (b == nullptr)
        return -1;
    int result = 0;
    char piece[kPiece];
    for (;;) {
        const int64_t n = os_popen_read_some(ctx, piece, sizeof(piece), err);
        if (n < 0)
            result = -1;
        if (n <= 0)
            break;
        append_piece(b, piece, static_cast<size_t>(n));
    }
    *out = str_buf_detach(b);
    // Whatever the child still writes on stderr after closing stdout.
    if (ctx->err_fd >= 0) {
        // Returns only when every holder of the error pipe has closed it, so a background process
        // that kept it delays this call.
        char *rest = read_to_end(ctx->err_fd);
        if (rest != nullptr) {
            append_text(err, rest, strlen(rest));
            os_free(rest);
        }
        close_fd(&ctx->err_fd);
    }
    return result;
}

// Folds the wait status into one number: exit code 3 gives 3, and death by SIGKILL gives 9. The
// number alone does not tell an exit code from a signal; the log line does.
int os_waitpid_status_2_eno(int pid, int status, const char *text)
{
    if (text == nullptr)
        text = "";
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        PAL_ERR("[%s] pid=%d killed by the %d signal", text, pid, WTERMSIG(status));
        return WTERMSIG(status);
    }
    if (WIFSTOPPED(status)) {
        PAL_ERR("[%s] pid=%d stop by the %d signal", text, pid, WSTOPSIG(status));
        return WSTOPSIG(status);
    }
    PAL_ERR("[%s] pid=%d wait_ret status=0x%x", text, pid, static_cast<unsigned>(status));
    return -1;
}

int os_perrno_get(os_popen_ctx *ctx)
{
    int status = 0;
    const pid_t r = waitpid(ctx->pid, &status, WNOHANG);
    // 0 here means still running, but a command that ended well gives 0 as well; ctx->done tells
    // them apart.
    if (r == 0)
        return 0;
    if (r < 0) {
        PAL_LOG(LOG2_DBG | LOG_F_ERRNO, "waitpid pid=%d error: ", ctx->pid);
        return -1;
    }
    if (r != ctx->pid)
        return 0;
    // A child can be reaped only once, so its code is kept in the context for later calls.
    ctx->code = os_waitpid_status_2_eno(ctx->pid, status, ctx->command);
    ctx->done = 1;
    return ctx->code;
}

int os_perrno_wait(os_popen_ctx *ctx, uint32_t timeout_ms)
{
    if (ctx->done)
        return ctx->code;
    // Asks about once a millisecond, so timeout_ms is also the number of tries; with 0 only an
    // already known code is returned. Running out of time does not kill the command.
    for (uint32_t i = 0; i < timeout_ms; i++) {
        if (os_perrno_get(ctx) < 0)
            return -1;
        if (ctx->done)
            return ctx->code;
        os_sleep_ms(1);
    }
    PAL_ERR("waitpid pid=%d timeout_ms=%u...", ctx->pid, timeout_ms);
    return -1;
}

int os_pclose(os_popen_ctx *ctx)
{
    if (ctx == nullptr)
        return 0;
    // Closed before the wait: a command reading its input sees the end, and one still writing is
    // not left blocked on a full pipe.
    close_fd(&ctx->fd);
    close_fd(&ctx->err_fd);
    os_perrno_wait(ctx, 1000);
    os_free(ctx->command);
    os_free(ctx);
    return 0;
}

// Form 1 goes through the shell, other values run the program directly. Texts handed out are the
// caller's to free; if the start fails, *out and *err are not written.
int os_popen_run(const char *command, int form, char **out, char **err)
{
    os_popen_ctx *ctx = form == 1 ? os_popen(command, "r") : os_popen_argv(command, "r");
    if (ctx == nullptr)
        return -1;
    char *o = nullptr;
    char *e = nullptr;
    os_popen_collect(ctx, &o, &e);
    if (out != nullptr)
        *out = o;
    else
        os_free(o);
    if (err != nullptr)
        *err = e;
    else
        os_free(e);
    close_fd(&ctx->fd);
    // The code is taken here because os_pclose always returns 0 and frees the context. Once it is
    // known, the wait inside os_pclose returns at once.
    const int result = os_perrno_wait(ctx, 1000);
    os_pclose(ctx);
    return result;
}

int os_popen_run_sh(const char *command, char **out, char **err)
{
    return os_popen_run(command, 1, out, err);
}

int os_popen_run_argv(const char *command, char **out, char **err)
{
    return os_popen_run(command, 0, out, err);
}
