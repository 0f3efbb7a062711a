// Driver of bench/log_speed.sh: logs N records through one target of a
// logger with the console off and prints the records per second.
//   log_speed MODE N DIR    MODE: text pcap reader udp write
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libbsv/bsv_log.h"
#include "liblog/log2.h"
#include "roreri/roreri/pl_init.h"

// Seconds on a clock that does not jump when the system time is set. Only differences of two calls
// mean anything.
static double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int main(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    const std::string mode = argv[1];
    const int n = atoi(argv[2]);
    const std::string dir = argv[3];
    pl_init();
    log2_ctx *c = log2_new();
    log2_ioctl(c, LOG2_SHELL_ENABLE, LOG2_ARG(0), 0);
    log2_ioctl(c, LOG2_SET_LEVEL, LOG2_ARG(LOG2_INFO), 0);
    log2_ioctl(c, LOG2_SET_FILE_SIZE, LOG2_ARG(1 << 30), 0);
    bsv_log *reader = nullptr;
    // Goes with every timed record; the udp mode adds LOG_F_NET to it below.
    uint32_t flags = LOG2_INFO;
    if (mode == "text") {
        log2_set_file(c, (dir + "/t.log").c_str());
    } else if (mode == "pcap") {
        log2_set_file(c, (dir + "/p.pcap").c_str());
    } else if (mode == "reader") {
        log2_printf(c, LOG2_INFO, "b", __FILE__, __LINE__, __func__, "registers\n");
        reader = bsv_open_log_name("log?bsv_rbuf_size=64m");
        // The timed records have the tag "bench" and texts that begin with "record", so the tag
        // and msg conditions hold for each of them.
        bsv_reader_set_filter(reader, "level <= 6\ntag != none\nmsg != x");
    } else if (mode == "udp") {
        // An optional fourth argument replaces the default target.
        log2_ioctl(c, LOG2_SET_BSVLOG, argc > 4 ? argv[4] : "udp://127.0.0.1:9", 0);
        flags |= LOG_F_NET;
        usleep(200000);  // the socket opens in its own thread
    } else if (mode == "write") {
        // The baseline without the logger: one write call for each ready-made line. It has its own
        // loop and result line and returns before the shared loop.
        const int fd = open((dir + "/w.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        // Large enough for any n: 70 fixed characters, at most ten digits and the newline make 81.
        char line[160];
        const double t0 = now();
        for (int i = 0; i < n; i++) {
            const int len = snprintf(line, sizeof(line),
                                     "2026-01-01 00:00:00.000000 INFO  1234 --- [main] bench main(): record %d\n", i);
            // A short write counts as a failure too, as the rate would otherwise include lines
            // that were cut.
            if (write(fd, line, static_cast<size_t>(len)) != len)
                return 1;
        }
        printf("%.0f\n", n / (now() - t0));
        close(fd);
        return 0;
    } else {
        return 2;
    }
    // Started after the target is set up, so opening files and the 200 ms wait for the socket are
    // not timed.
    const double t0 = now();
    for (int i = 0; i < n; i++)
        log2_printf(c, flags, "bench", __FILE__, __LINE__, __func__, "record %d\n", i);
    // The rate is taken before the reader and the logger are closed, so work left for the closing
    // is not in it.
    printf("%.0f\n", n / (now() - t0));
    bsv_close_log(reader);
    log2_exit(c);
    return 0;
}
