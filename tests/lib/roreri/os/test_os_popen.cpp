// Commands with pipes: outputs, exit codes, modes, descriptor hygiene.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "roreri/env/os_malloc.h"
#include "roreri/os/posix/os_popen.h"
#include "support/log_capture.h"

namespace {
// A null pointer becomes "<null>", which keeps "no output at all" apart from an empty string. The
// buffer belongs to the caller and goes back through os_free, after the copy is made.
std::string take(char *p) {
    std::string s = p ? p : "<null>";
    os_free(p);
    return s;
}
}  // namespace

// A killed command yields the bare signal number, 9, and not the shell's 128 + 9. Output is
// compared as a C string, so "ab\0cd" reads as "ab". The 204800-byte row exceeds the usual 64 KiB
// pipe: reading standard output to its end first would leave both sides waiting for each other. A
// null err in a row selects the size check.
TEST(os_popen, run_sh_gives_outputs_and_codes) {
    struct row {
        const char *cmd;
        const char *out;
        const char *err;
        int code;
        const char *log;  // expected part of an err line, or ""
    } rows[] = {
        {"printf a; printf b >&2; exit 3", "a", "b", 3, ""},
        {"kill -9 $$", "<null>", "<null>", 9, "killed by the 9 signal"},
        {"printf 'ab\\000cd'", "ab", "<null>", 0, ""},
        {"true", "<null>", "<null>", 0, ""},
        // a child that fills the error pipe before writing its output
        {"head -c 204800 /dev/zero | tr '\\0' e >&2; printf done", "done", nullptr, 0, ""},
        {"printf x; printf y >&2; printf z; exec 1>&-; printf w >&2", "xz", "yw", 0, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.cmd);
        log_capture cap;
        char *out = nullptr;
        char *err = nullptr;
        EXPECT_EQ(os_popen_run_sh(r.cmd, &out, &err), r.code);
        EXPECT_EQ(take(out), r.out);
        if (r.err != nullptr) {
            EXPECT_EQ(take(err), r.err);
        } else {
            std::string e = take(err);
            EXPECT_EQ(e.size(), 204800u);
            EXPECT_EQ(e.find_first_not_of('e'), std::string::npos);
        }
        const std::string lines = log_capture::join(cap.take());
        // Rows without an expected text still check that an ordinary exit, even with code 3, is
        // not reported as a signal.
        if (*r.log)
            EXPECT_NE(lines.find(r.log), std::string::npos) << lines;
        else
            EXPECT_EQ(lines.find("signal"), std::string::npos) << lines;
    }
}

TEST(os_popen, argv_form_and_modes) {
    char *out = nullptr;
    // A shell would report a missing program as 127; the argv form gives 2 and leaves out null, so
    // out can be reused below without a free.
    EXPECT_EQ(os_popen_run_argv("no-such-program-zv7 x", &out, nullptr), 2);
    EXPECT_EQ(out, nullptr);
    // Double quotes group words without a shell: "a b" reaches printf as one argument and c as the
    // second.
    EXPECT_EQ(os_popen_run_argv("printf \"%s|%s\" \"a b\" c", &out, nullptr), 0);
    EXPECT_EQ(take(out), "a b|c");
    EXPECT_EQ(os_popen_run_sh("exit 0", nullptr, nullptr), 0);
    for (const char *mode : {"rw", "", "R", "w+"}) {
        // Cleared on every round, or EINVAL from the previous mode could pass for this one.
        errno = 0;
        EXPECT_EQ(os_popen("true", mode), nullptr) << mode;
        EXPECT_EQ(errno, EINVAL) << mode;
    }
}

TEST(os_popen, write_mode_feeds_the_command) {
    char path[] = "/tmp/zv_popen_w_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string cmd = std::string("cat > ") + path;
    os_popen_ctx *c = os_popen(cmd.c_str(), "w");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(write(c->fd, "hello", 5), 5);
    // cat ends only when its input is closed, so the file may be read only after this call has
    // closed the pipe and collected the status.
    EXPECT_EQ(os_pclose(c), 0);
    char buf[16] = {};
    fd = open(path, O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read(fd, buf, sizeof(buf)), 5);
    close(fd);
    unlink(path);
    EXPECT_STREQ(buf, "hello");
}

// The child keeps only 0, 1 and 2: a descriptor the parent holds at 300
// without close-on-exec, and the popen's own pipes, are gone in the command.
TEST(os_popen, child_sees_only_the_standard_descriptors) {
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // dup2 leaves close-on-exec off on the copy, so 300 would reach the command unless the popen
    // code closes it.
    ASSERT_EQ(dup2(fd, 300), 300);
    close(fd);
    ASSERT_EQ(fcntl(300, F_GETFD), 0) << "no close-on-exec on the probe";
    char *out = nullptr;
    // the shell's own table, listed by another process
    EXPECT_EQ(os_popen_run_sh("ls /proc/$$/fd | tr '\\n' ' '", &out, nullptr), 0);
    close(300);
    EXPECT_EQ(take(out), "0 1 2 ");
}

TEST(os_popen, wait_status_texts) {
    // Raw Linux wait statuses. An exit code sits in the second byte (3 << 8 gives 3), a killing
    // signal in the low seven bits (9), and a low byte of 0x7f means stopped, with the signal
    // above it (19). 0xffff means continued, which is none of these and gives -1.
    struct row {
        int status;
        int want;
        const char *log;
    } rows[] = {
        {3 << 8, 3, ""},
        {9, 9, "[t] pid=5 killed by the 9 signal"},
        {(19 << 8) | 0x7f, 19, "[t] pid=5 stop by the 19 signal"},
        {0xffff, -1, "[t] pid=5 wait_ret status=0xffff"},
    };
    for (const row &r : rows) {
        log_capture cap;
        EXPECT_EQ(os_waitpid_status_2_eno(5, r.status, "t"), r.want);
        const auto lines = cap.take();
        if (*r.log) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].text, r.log);
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}
