/*
 * Opens serial ports at a fixed set of speeds and moves bytes over them on plain file descriptors.
 * os_serial_open sets the descriptor up for waiting calls and returns it, with 0 kept for failure;
 * read, write and close then work on that number and share no other state.
 */
#include "roreri/os/os_serial.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "roreri/env/pl_proc.h"
#include "roreri/os/pl_assert.h"

namespace {

// A rate missing from this table, such as 57600, is refused with a log line and not rounded to a
// neighbour.
const struct {
    int rate;
    speed_t code;
} serial_speeds[] = {
    {38400, B38400}, {19200, B19200}, {9600, B9600}, {4800, B4800}, {2400, B2400}, {1200, B1200}, {300, B300},
};

// The speed step: 1 with the speed applied to the line, 0 after logging the failure.
int serial_set_parity(int fd, int rate)
{
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        PAL_LOG(LOG2_ERR | LOG_F_ERRNO, "tcgetattr error: ");
        return 0;
    }
    for (const auto &s : serial_speeds) {
        if (s.rate != rate)
            continue;
        // Only the speeds change: the rest of tio goes back as tcgetattr delivered it, so
        // character size, parity and line mode stay as they were.
        cfsetispeed(&tio, s.code);
        cfsetospeed(&tio, s.code);
        if (tcsetattr(fd, TCSANOW, &tio) != 0) {
            PAL_LOG(LOG2_ERR | LOG_F_ERRNO, "tcsetattr error: ");
            return 0;
        }
        return 1;
    }
    PAL_ERR("BaudRate=%d invaild\n", rate);
    return 0;
}

} // namespace

int os_serial_open(const char *path, int rate)
{
    // O_NOCTTY keeps the port from becoming the controlling terminal, and O_NONBLOCK keeps open
    // from waiting for a carrier.
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        PAL_LOG(LOG2_ERR | LOG_F_ERRNO, "open %s error: ", path ? path : "");
        return 0;
    }
    // Clears O_NONBLOCK again once the port is open, so that later reads and writes wait.
    if (fcntl(fd, F_SETFL, 0) < 0) {
        PAL_LOG(LOG2_ERR | LOG_F_ERRNO, "fcntl %s error: ", path);
        close(fd);
        return 0;
    }
    if (!serial_set_parity(fd, rate)) {
        close(fd);
        return 0;
    }
    if (fd == 0) {
        // 0 means failure to the callers: move the port out of the way
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        if (moved < 0)
            return 0;
        fd = moved;
    }
    return fd;
}

ssize_t os_serial_read(int fd, void *buf, size_t len, int timeout_ms)
{
    int r;
    if (timeout_ms < 0) {
        // the time limit is part of the wait: a negative one is refused as before
        errno = EINVAL;
        r = -1;
    } else {
        struct pollfd pfd = {fd, POLLIN, 0};
        r = poll(&pfd, 1, timeout_ms);
        // poll reports a descriptor that is not open as a positive result, so it is turned into an
        // error here.
        if (r > 0 && (pfd.revents & POLLNVAL)) {
            errno = EBADF;
            r = -1;
        }
    }
    if (r < 0) {
        PAL_LOG(LOG2_ERR | LOG_F_ERRNO, "select error: ");
        return -1;
    }
    if (r == 0)
        return 0;
    size_t done = 0;
    // Short reads are joined: with len 10, reads of 4 and 6 bytes move done to 4 and then 10.
    while (done < len) {
        ssize_t n = read(fd, (char *)buf + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    return (ssize_t)done;
}

ssize_t os_serial_write(int fd, const void *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, (const char *)buf + done, len - done);
        if (n >= 0) {
            done += (size_t)n;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            os_sleep_ms(1000);
            continue;
        }
        return -1;
    }
    return (ssize_t)len;
}

int os_serial_close(int fd)
{
    return close(fd);
}
