// The syslog target against python3 receivers on the loopback address.
#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>
#include <regex.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "liblog/log2.h"
#include "liblog/syslog_client.h"
#include "log_peer.h"

namespace {

// Searches for the pattern anywhere in text, so callers add ^ and $ themselves. An invalid pattern
// gives false, the same as no match. The text is passed as a C string and matching ends at its
// first NUL, which is why patterns below can end in "\n$" although the message has a NUL after the
// newline.
bool matches(const std::string &text, const std::string &pattern)
{
    regex_t re;
    if (regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0)
        return false;
    const bool hit = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return hit;
}

std::string host_name()
{
    struct utsname u;
    uname(&u);
    std::string h = u.nodename;
    return h.empty() || h == "(none)" ? "unknown" : h;
}

// A logger that writes only to syslog at url, with the given prefix flags.
log2_ctx *syslog_logger(const std::string &url, uint32_t flags)
{
    log2_ctx *c = log2_new();
    log2_ioctl(c, LOG2_SHELL_ENABLE, LOG2_ARG(0), 0);
    // Level 9 is the highest level logged below, so no row is dropped before it reaches syslog.
    log2_ioctl(c, LOG2_SET_LEVEL, LOG2_ARG(9), 0);
    log2_ioctl(c, LOG2_SET_FLAGS, LOG2_ARG(flags), 0);
    // EXPECT, not ASSERT: the fatal form works only in functions that return void. A refused URL
    // is reported and the logger is still handed back.
    EXPECT_EQ(log2_ioctl(c, LOG2_SET_SYSLOG, url.c_str(), 0), 0);
    log2_ioctl(c, LOG2_SYSLOG_ENABLE, LOG2_ARG(1), 0);
    return c;
}

// Lets the kernel pick a port for this socket type, reads the number back and closes the socket.
// Nothing reserves the port afterwards, so use it at once.
int closed_port(int type)
{
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

TEST(Syslog, PrioritiesAndMessageLayout)
{
    struct row {
        int level;
        const char *prio;
    };
    // A priority is facility * 8 + severity. Every row has facility 1: an error gives 8 + 3 = 11,
    // a critical message 8 + 2 = 10. Levels beyond debug stay at severity 7, so they share <15>.
    const row rows[] = {{LOG2_ERR, "<11>"}, {LOG2_CRIT, "<10>"}, {LOG2_DBG, "<15>"}, {LOG2_VERB, "<15>"}, {9, "<15>"}};
    log_peer peer("syslog-udp", 5 + 2);
    ASSERT_GT(peer.port(), 0);
    const std::string url = "udp://127.0.0.1:" + std::to_string(peer.port());
    log2_ctx *c = syslog_logger(url, 0x27);
    // All five go out before the first is read, so the loop below depends on getting them back in
    // sending order.
    for (const row &r : rows)
        log2_printf(c, static_cast<uint32_t>(r.level) | LOG_F_NOEXIT, "conf", "f.c", 1, "fn", "lvl %d\n", r.level);
    const std::string head = "[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} " + host_name() + " conf\\[" +
                             std::to_string(getpid()) + "\\]: ";
    for (const row &r : rows) {
        // Messages arrive as hex, so the newline and NUL inside them survive reading by line.
        const std::string msg = from_hex(peer.read_line());
        SCOPED_TRACE(msg);
        EXPECT_EQ(msg.compare(0, strlen(r.prio), r.prio), 0);
        // Flags 0x27: the 9-character time field is gone, the thread id follows.
        EXPECT_TRUE(matches(msg, "^" + std::string(r.prio) + head + "\\[[0-9]+\\] fn\\(\\): lvl " +
                                     std::to_string(r.level) + "\n$"));
        // Fatal, because size() - 2 would wrap around for a shorter message and make substr throw.
        ASSERT_GE(msg.size(), 2u);
        // The explicit length 2 keeps the NUL, which would otherwise end the literal.
        EXPECT_EQ(msg.substr(msg.size() - 2), std::string("\n\0", 2));
    }
    log2_exit(c);
    // 0x45: the 13-character time with milliseconds goes; 0x04: nothing to skip.
    for (uint32_t flags : {0x45u, 0x04u}) {
        c = syslog_logger(url, flags);
        log2_printf(c, LOG2_ERR, "conf", "f.c", 1, "fn", "flags\n");
        const std::string msg = from_hex(peer.read_line());
        EXPECT_TRUE(matches(msg, "^<11>" + head + (flags == 0x45u ? "\\[[0-9]+\\] " : "") + "fn\\(\\): flags\n$"))
            << msg;
        log2_exit(c);
    }
    EXPECT_EQ(peer.finish(), 0);
}

TEST(Syslog, TcpWithPortAndServerDown)
{
    log_peer peer("syslog-tcp", 2);
    ASSERT_GT(peer.port(), 0);
    log2_ctx *c = syslog_logger("tcp://127.0.0.1:" + std::to_string(peer.port()), 0x04);
    log2_printf(c, LOG2_ERR, "t1", "f.c", 1, "fn", "one\n");
    log2_printf(c, LOG2_WARN, "t1", "f.c", 1, "fn", "two\n");
    EXPECT_EQ(from_hex(peer.read_line()).substr(0, 4), "<11>");
    const std::string second = from_hex(peer.read_line());
    EXPECT_EQ(second.substr(0, 4), "<12>");
    EXPECT_NE(second.find("t1["), std::string::npos);
    log2_exit(c);

    // The user and password are in the URL only so that the check for "pw@" can show that error
    // output leaves them out.
    const std::string down = "tcp://u:pw@127.0.0.1:" + std::to_string(closed_port(SOCK_STREAM));
    c = syslog_logger(down, 0x04);
    testing::internal::CaptureStderr();
    log2_printf(c, LOG2_ERR, "t", "f.c", 1, "fn", "lost 1\n");
    log2_printf(c, LOG2_ERR, "t", "f.c", 1, "fn", "lost 2\n");
    const std::string err = testing::internal::GetCapturedStderr();
    // Counts the reports: two lost messages must give two, so the first failure does not silence
    // the second.
    size_t n = 0;
    for (size_t p = err.find("syslog_write "); p != std::string::npos; p = err.find("syslog_write ", p + 1))
        n++;
    EXPECT_EQ(n, 2u) << err;
    EXPECT_EQ(err.find("pw@"), std::string::npos) << err;
    log2_exit(c);
}

TEST(Syslog, DefaultServices)
{
    log_net t;
    log_net_init(&t, nullptr);
    ASSERT_EQ(log_net_open(&t, "udp://127.0.0.1"), 0);
    // Connecting a UDP socket sends nothing, so this works without a server, and getpeername then
    // shows the default port.
    ASSERT_GT(log_net_connect(&t), 0);
    sockaddr_in peer{};
    socklen_t n = sizeof(peer);
    ASSERT_EQ(getpeername(t.sock, reinterpret_cast<sockaddr *>(&peer), &n), 0);
    EXPECT_EQ(ntohs(peer.sin_port), 514);
    log_net_close(&t);

    ASSERT_EQ(log_net_open(&t, "tcp://127.0.0.1"), 0);
    EXPECT_EQ(t.kind, SYSLOG_KIND_STREAM);
    testing::internal::CaptureStderr();
    log_net_connect(&t);
    const std::string err = testing::internal::GetCapturedStderr();
    // The result depends on the machine's services database. Without an entry the name lookup must
    // fail; with one, the connect may still fail, but not for that reason.
    if (getservbyname("syslog-conn", "tcp") == nullptr)
        EXPECT_NE(err.find("failed to resolve name 127.0.0.1 port syslog-conn"), std::string::npos) << err;
    else
        EXPECT_EQ(err.find("failed to resolve"), std::string::npos) << err;
    log_net_close(&t);
}

TEST(Syslog, NameTables)
{
    // Names match in either case; LOCAL3 is facility 19, and 19 * 8 = 0x98.
    EXPECT_EQ(syslog_name_to_code("LOCAL3", syslog_facilities), 0x98);
    // Decimal codes work if they are in the table: 24 is 3 * 8, while 25 is no multiple of 8.
    EXPECT_EQ(syslog_name_to_code("24", syslog_facilities), 0x18);
    EXPECT_EQ(syslog_name_to_code("25", syslog_facilities), -1);
    EXPECT_EQ(syslog_name_to_code("3x", syslog_priorities), -1);
    EXPECT_EQ(syslog_name_to_code("Warning", syslog_priorities), 4);
    EXPECT_STREQ(syslog_level_to_priority(2), "crit");
    EXPECT_STREQ(syslog_level_to_priority(12), "debug");
}

} // namespace
