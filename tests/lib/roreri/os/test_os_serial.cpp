/*
 * Checks opening, reading and writing a serial line over a pseudo-terminal, so no hardware is
 * needed. SetUp makes a new pair for each test; the functions under test open the slave, while the
 * test plays the remote device through the master and inspects the settings with stty, tcgetattr
 * and fcntl. An open that returns 0 has failed, so the shared fd holds 0 while nothing is open and
 * TearDown closes only a positive one.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "roreri/os/os_serial.h"
#include "support/log_text.h"

namespace {

// A pseudo-terminal pair: the master end and the slave's path.
class SerialPty : public testing::Test {
protected:
    void SetUp() override
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        // ptsname returns a static buffer, so the path is copied into a string. The slave can be
        // opened only after grantpt and unlockpt.
        slave = ptsname(master);
    }
    void TearDown() override
    {
        if (fd > 0)
            os_serial_close(fd);
        close(master);
    }
    int master = -1;
    int fd = 0;
    std::string slave;
};

// Asks a separate process for the speed, so the result does not rest on this process's own view of
// the terminal. An empty string means that stty could not be started or printed nothing.
std::string stty_speed(const std::string &path)
{
    std::string out;
    FILE *p = popen(("stty -F " + path + " speed").c_str(), "r");
    if (!p)
        return out;
    char buf[64];
    while (fgets(buf, sizeof(buf), p))
        out += buf;
    pclose(p);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

} // namespace

TEST_F(SerialPty, OpenAppliesTheSpeed)
{
    fd = os_serial_open(slave.c_str(), 9600);
    ASSERT_GT(fd, 0);
    EXPECT_EQ(stty_speed(slave), "9600");
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0); // blocking
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    os_serial_close(fd);
    // Otherwise TearDown would close the same number a second time.
    fd = 0;

    struct {
        int rate;
        speed_t code;
    } rates[] = {{38400, B38400}, {19200, B19200}, {9600, B9600}, {4800, B4800},
                 {2400, B2400},   {1200, B1200},   {300, B300}};
    for (auto &c : rates) {
        int f = os_serial_open(slave.c_str(), c.rate);
        ASSERT_GT(f, 0) << c.rate;
        struct termios tio;
        ASSERT_EQ(tcgetattr(f, &tio), 0);
        EXPECT_EQ(cfgetospeed(&tio), c.code) << c.rate;
        EXPECT_EQ(cfgetispeed(&tio), c.code) << c.rate;
        os_serial_close(f);
    }
}

TEST_F(SerialPty, OpenFailures)
{
    // 600 and 115200 are real line speeds outside the table above; they are refused with 0 and not
    // rounded to a neighbour.
    struct {
        const char *path; // nullptr: the slave
        int rate;
        const char *logged;
    } cases[] = {
        {nullptr, 600, "BaudRate=600 invaild\n"},
        {nullptr, 115200, "BaudRate=115200 invaild\n"},
        {"/nonexistent/tty", 9600, "open /nonexistent/tty error: "},
        {"/dev/null", 9600, "tcgetattr error: "}, // not a terminal
    };
    for (auto &c : cases) {
        log_capture capture;
        log_text cap{capture, {}};
        EXPECT_EQ(os_serial_open(c.path ? c.path : slave.c_str(), c.rate), 0) << c.rate;
        EXPECT_TRUE(cap.has(c.logged)) << cap.text();
    }
}

TEST_F(SerialPty, ReadAndWrite)
{
    fd = os_serial_open(slave.c_str(), 9600);
    ASSERT_GT(fd, 0);
    char buf[64];
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(os_serial_read(fd, buf, sizeof(buf), 100), 0); // nothing came
    // The bound is 90 for a 100 ms time-out, which leaves room for rounding in the timers.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));

    const char line[] = "serial data\n";
    ASSERT_EQ(write(master, line, sizeof(line) - 1), (ssize_t)sizeof(line) - 1);
    EXPECT_EQ(os_serial_read(fd, buf, sizeof(line) - 1, 2000), (ssize_t)sizeof(line) - 1);
    EXPECT_EQ(std::string(buf, sizeof(line) - 1), line);

    const char reply[] = "reply\n";
    EXPECT_EQ(os_serial_write(fd, reply, sizeof(reply) - 1), (ssize_t)sizeof(reply) - 1);
    // Echo and reply may arrive together or in pieces, so the text is gathered until "reply" shows
    // up. The newline is left out of the search because terminal output processing may turn it
    // into "\r\n".
    std::string got;
    // the master also sees the echo of what it wrote
    for (int i = 0; i < 20 && got.find("reply") == std::string::npos; i++) {
        struct pollfd pfd = {master, POLLIN, 0};
        if (poll(&pfd, 1, 2000) != 1)
            break;
        ssize_t n = read(master, buf, sizeof(buf));
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    EXPECT_NE(got.find("reply"), std::string::npos) << got;

    log_capture capture;
    log_text cap{capture, {}};
    errno = 0;
    // A negative time-out is an error here, not a request to wait for ever.
    EXPECT_EQ(os_serial_read(fd, buf, sizeof(buf), -1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(cap.has("select error: ")) << cap.text();
    EXPECT_EQ(os_serial_write(-1, "x", 1), -1);
}

// The system hands out the lowest free number. The result must therefore be 3 or more, 0 must be
// free again, and close-on-exec must be set on the moved descriptor, since a plain duplicate does
// not inherit that flag.
TEST_F(SerialPty, DescriptorZeroIsMovedAway)
{
    // in a child: with descriptor 0 closed, the open would return 0, which means failure
    EXPECT_EXIT(
        {
            close(0);
            int f = os_serial_open(slave.c_str(), 9600);
            _exit(f >= 3 && fcntl(0, F_GETFD) == -1 && (fcntl(f, F_GETFD) & FD_CLOEXEC) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
