/*
 * Tests the parsing, printing, comparison and conversion of IPv4, IPv6 and unix-path addresses,
 * and of the tagged record that holds one of them with a port. Tables pair an input text with the
 * expected result code and the expected state afterwards, including what a refused input leaves
 * behind. Where the C library or python3 accepts the same text, it serves as an independent
 * oracle. Soft failures are checked by return value and sometimes by the captured log line. Hard
 * assertions end the process, so they run in child processes at the end.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "roreri/network/ipaddr.h"
#include "roreri/os/os_panic.h"
#include "support/log_text.h"

namespace {

// A refused print becomes "(null)", so a failure shows up as a text mismatch instead of building a
// string from a null pointer.
std::string v4_text(const os_ipv4 &v)
{
    char buf[OS_IPV4_CSTR_MAXN];
    return os_ipv4_cstr(&v, buf, sizeof(buf)) ? buf : "(null)";
}

std::string v6_text(const os_ipv6 &v)
{
    char buf[OS_IPV6_CSTR_MAXN];
    return os_ipv6_cstr(&v, buf, sizeof(buf)) ? buf : "(null)";
}

// Runs python3 with a script that reads one text per line and prints one line per text.
std::vector<std::string> python_lines(const char *script, const std::vector<std::string> &in)
{
    // A writable array, because mkstemp replaces the six X characters in place with the name it
    // chose.
    char path[] = "/tmp/zv_ipaddr_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    std::string all;
    for (auto &s : in)
        all += s + "\n";
    EXPECT_EQ(write(fd, all.data(), all.size()), (ssize_t)all.size());
    close(fd);
    // The script stands in single quotes, so it must not contain one itself. The input texts go
    // through the file and are never seen by the shell.
    std::string cmd = std::string("python3 -c '") + script + "' < " + path;
    std::vector<std::string> out;
    FILE *p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    char line[512];
    // A line longer than 511 characters would arrive in pieces and be counted as several results,
    // so scripts must print short lines.
    while (p && fgets(line, sizeof(line), p)) {
        std::string s(line);
        while (!s.empty() && s.back() == '\n')
            s.pop_back();
        out.push_back(s);
    }
    if (p) {
        // A nonzero status means that python3 is missing or the script failed, for instance on a
        // text it does not accept.
        EXPECT_EQ(pclose(p), 0);
    }
    // Removed only after pclose, because the shell opens the file by name when the command starts.
    unlink(path);
    return out;
}

} // namespace

TEST(Ipv4, TextTable)
{
    struct {
        const char *text;
        int ok;
        const char *value; // what out holds afterwards, also on refusal
    } cases[] = {
        {"1.2.3.4", 1, "1.2.3.4"},
        {"0.0.0.0", 1, "0.0.0.0"},
        {"255.255.255.255", 1, "255.255.255.255"},
        {"01.002.3.4", 1, "1.2.3.4"},       // decimal, never octal
        {"000000000255.1.1.1", 1, "255.1.1.1"},
        {"1..2.3", 1, "1.0.2.3"},           // an empty part is 0
        {"1.2.3.", 1, "1.2.3.0"},
        {"...", 1, "0.0.0.0"},
        {"192.168.1.256", 0, "192.168.1.0"},
        {"1.2.3", 0, "1.2.3.0"},            // the value is written on refusal too
        {"1.2.3.4.5", 0, "1.2.3.4"},
        {"1.2.3.4.", 0, "1.2.3.4"},
        {"2560.1.1.1", 0, "0.0.0.0"},
        {"1.2.3.4x", 0, "1.2.3.0"},
        {" 1.2.3.4", 0, "0.0.0.0"},
        {"1.2.3.-4", 0, "1.2.3.0"},
        {"0x1.2.3.4", 0, "0.0.0.0"},
        {"", 0, "0.0.0.0"},
    };
    for (auto &c : cases) {
        os_ipv4 v;
        // A nonzero start value shows that the setter really wrote the zeros expected in the
        // refused rows.
        v.addr = 0xdeadbeef;
        EXPECT_EQ(os_ipv4_cstr_set(&v, c.text), c.ok) << c.text;
        EXPECT_EQ(v4_text(v), c.value) << c.text;
        EXPECT_EQ(os_ipaddr_cstr_is_ipv4(c.text), c.ok) << c.text;
        // canonical texts agree with the C library
        struct in_addr in;
        // The check goes one way only: what inet_pton accepts must be accepted here with the same
        // bytes. Looser forms such as "1..2.3" are refused by inet_pton and skipped.
        if (inet_pton(AF_INET, c.text, &in) == 1) {
            EXPECT_EQ(c.ok, 1) << c.text;
            EXPECT_EQ(v.addr, in.s_addr) << c.text;
        }
    }
}

TEST(Ipv4, PredicatesAndSubnet)
{
    os_ipv4 v;
    ASSERT_TRUE(os_ipv4_cstr_set(&v, "127.0.0.1"));
    EXPECT_EQ(os_ipv4_is_loopback(&v), 1);
    ASSERT_TRUE(os_ipv4_cstr_set(&v, "127.0.0.2"));
    EXPECT_EQ(os_ipv4_is_loopback(&v), 0); // only 127.0.0.1 itself
    EXPECT_EQ(os_ipv4_is_any(&v), 0);
    os_ipv4_clear(&v);
    EXPECT_EQ(os_ipv4_is_any(&v), 1);

    EXPECT_EQ(os_ipv4_cstr_same_subnet("10.1.2.3", "255.255.0.0", "10.1.200.9"), 1);
    EXPECT_EQ(os_ipv4_cstr_same_subnet("10.1.2.3", "255.255.0.0", "10.2.2.3"), 0);
    // Any unreadable argument gives -1, which differs from "not the same subnet". Here the mask
    // has only three parts, so equal addresses do not help. Callers must not treat the result as a
    // plain boolean.
    EXPECT_EQ(os_ipv4_cstr_same_subnet("10.1.2.3", "255.255.0", "10.1.2.3"), -1);
    EXPECT_EQ(os_ipv4_cstr_same_subnet("10.1.2.3", "255.255.0.0", "x"), -1);

    char small[OS_IPV4_CSTR_MAXN - 1];
    log_capture capture;
    log_text cap{capture, {}};
    EXPECT_EQ(os_ipv4_cstr(&v, small, sizeof(small)), nullptr);
    EXPECT_TRUE(cap.has("expr[ipv4 && data && maxn >= OS_IPV4_CSTR_MAXN]: chk_assert failed")) << cap.text();
}

TEST(Ipv6, TextTable)
{
    // A double colon between groups may stand for a single zero group, as in 1:2:3:4:5:6::7, but
    // with seven groups all on one side of it the text is refused. One trailing colon after seven
    // groups reads as a zero eighth group. Leading zeros are not limited to four digits, while
    // five significant digits are refused. A scope name that is not a number is accepted as scope
    // 0.
    struct {
        const char *text;
        int ok;
        const char *printed; // os_ipv6_cstr after a successful parse
        uint32_t scope;
    } cases[] = {
        {"::1", 1, "0000:0000:0000:0000:0000:0000:0000:0001", 0},
        {"::", 1, "0000:0000:0000:0000:0000:0000:0000:0000", 0},
        {"1::", 1, "0001:0000:0000:0000:0000:0000:0000:0000", 0},
        {"fe80::1%2", 1, "fe80:0000:0000:0000:0000:0000:0000:0001%2", 2},
        {"fe80::1%eth0", 1, "fe80:0000:0000:0000:0000:0000:0000:0001%0", 0},
        {"ff02::1%7", 1, "ff02:0000:0000:0000:0000:0000:0000:0001%7", 7},
        {"ff05::1%7", 1, "ff05:0000:0000:0000:0000:0000:0000:0001", 7}, // scope kept, printed only when scoped
        {"::ffff:10.1.2.3", 1, "0000:0000:0000:0000:0000:ffff:0a01:0203", 0},
        {"::10.1.2.3", 1, "0000:0000:0000:0000:0000:0000:0a01:0203", 0},
        {"1:2:3:4:5:6::7", 1, "0001:0002:0003:0004:0005:0006:0000:0007", 0},
        {"1:2:3:4:5:6:7:", 1, "0001:0002:0003:0004:0005:0006:0007:0000", 0},
        {"1:2:3:4:5:6:7:8", 1, "0001:0002:0003:0004:0005:0006:0007:0008", 0},
        {"::1:2:3:4:5:6", 1, "0000:0000:0001:0002:0003:0004:0005:0006", 0},
        {"1:2:3:4:5:6::", 1, "0001:0002:0003:0004:0005:0006:0000:0000", 0},
        {"ABCD:ef01::FfFf", 1, "abcd:ef01:0000:0000:0000:0000:0000:ffff", 0},
        {"00000001::", 1, "0001:0000:0000:0000:0000:0000:0000:0000", 0},
        {"fe80::%3", 1, "fe80:0000:0000:0000:0000:0000:0000:0000%3", 3},
        {":::", 0, nullptr, 0},
        {"1::2::3", 0, nullptr, 0},
        {":1::2", 0, nullptr, 0},
        {"12345::1", 0, nullptr, 0},
        {"1:2:3:4:5:6:7:8:9", 0, nullptr, 0},
        {"1:2:3:4:5:6:7:8:", 0, nullptr, 0},
        {"fe80::1%", 0, nullptr, 0},
        {"::1:2:3:4:5:6:7", 0, nullptr, 0},
        {"1:2:3:4:5:6:7::", 0, nullptr, 0},
        {"1:2:3:4:5:6:7", 0, nullptr, 0},
        {"1%2::", 0, nullptr, 0},
        {"g::1", 0, nullptr, 0},
        {"", 0, nullptr, 0},
        {":", 0, nullptr, 0},
        {"1.2.3.4", 0, nullptr, 0},
    };
    for (auto &c : cases) {
        os_ipv6 v;
        // A recognisable fill pattern, so that the snapshot below reveals any byte changed by a
        // refused parse.
        memset(&v, 0xa5, sizeof(v));
        os_ipv6 before = v;
        EXPECT_EQ(os_ipv6_cstr_set(&v, c.text), c.ok) << c.text;
        EXPECT_EQ(os_ipaddr_cstr_is_ipv6(c.text), c.ok) << c.text;
        if (!c.ok) {
            // The IPv6 setter leaves its output alone on refusal, unlike the IPv4 setter, which
            // writes what it has read so far. The comparison covers the whole struct, scope
            // included.
            EXPECT_EQ(memcmp(&v, &before, sizeof(v)), 0) << "out touched by " << c.text;
            continue;
        }
        // After a dotted text the scope still holds the fill pattern, so it is set to a known
        // value before printing.
        if (strchr(c.text, '.'))
            v.scope = 0; // the dotted forms leave the scope alone
        else
            EXPECT_EQ(v.scope, c.scope) << c.text;
        EXPECT_EQ(v6_text(v), c.printed) << c.text;
        // canonical texts agree with the C library
        unsigned char bin[16];
        std::string plain(c.text);
        // Texts with a scope are skipped because inet_pton does not take one. For the rest, its 16
        // bytes must match ours.
        if (plain.find('%') == std::string::npos && inet_pton(AF_INET6, c.text, bin) == 1) {
            EXPECT_EQ(memcmp(bin, v.addr, 16), 0) << c.text;
        }
    }
}

TEST(Ipv6, AgreesWithPythonIpaddress)
{
    // canonical and shortened forms: python3's exploded text is the oracle of the eight-group printing
    std::vector<std::string> texts = {
        "::1", "::", "1::", "2001:db8::8a2e:370:7334", "fe80::", "ff02::1:ff00:1", "::ffff:192.0.2.128",
        "::192.0.2.1", "1:0:0:0:0:0:0:8", "2001:DB8:0:0:1::1", "abcd:ef01:2345:6789:abcd:ef01:2345:6789",
        "0:0:0:0:0:0:0:1", "1:2:3:4:5:6::7", "::2:3:4:5:6:7",
    };
    auto py = python_lines("import sys,ipaddress\n"
                           "for l in sys.stdin: print(ipaddress.IPv6Address(l.strip()).exploded)",
                           texts);
    // Must stop the test here: a failed script returns fewer lines, and the loop below would index
    // past the end of py.
    ASSERT_EQ(py.size(), texts.size());
    for (size_t i = 0; i < texts.size(); i++) {
        // Zeroed because the dotted texts in the list do not set the scope.
        os_ipv6 v = {};
        ASSERT_EQ(os_ipv6_cstr_set(&v, texts[i].c_str()), 1) << texts[i];
        std::string ours = v6_text(v);
        // A link-local address such as fe80:: is printed with "%0" at its end, which is cut off
        // here. Without a percent sign find returns npos and the whole text is kept.
        EXPECT_EQ(ours.substr(0, ours.find('%')), py[i]) << texts[i]; // python prints no scope
    }
}

TEST(Ipv6, PredicatesAndEquality)
{
    // Link-local and site-local are told apart by the top ten bits, so febf still belongs to fe80
    // while fec0 starts the site-local range. For multicast the low four bits of the second byte
    // give the scope, so ff12 counts as link-local just like ff02, and ff05 does not.
    struct {
        const char *text;
        int linklocal, sitelocal, multicast, mc_linklocal, loopback;
    } cases[] = {
        {"fe80::1", 1, 0, 0, 0, 0},      {"febf::1", 1, 0, 0, 0, 0}, {"fec0::1", 0, 1, 0, 0, 0},
        {"ff02::1", 0, 0, 1, 1, 0},      {"ff12::1", 0, 0, 1, 1, 0}, {"ff05::1", 0, 0, 1, 0, 0},
        {"::1", 0, 0, 0, 0, 1},          {"2001:db8::1", 0, 0, 0, 0, 0},
    };
    for (auto &c : cases) {
        os_ipv6 v = {};
        ASSERT_TRUE(os_ipv6_cstr_set(&v, c.text));
        EXPECT_EQ(os_ipv6_is_linklocal(&v), c.linklocal) << c.text;
        EXPECT_EQ(os_ipv6_is_sitelocal(&v), c.sitelocal) << c.text;
        EXPECT_EQ(os_ipv6_is_multicast(&v), c.multicast) << c.text;
        EXPECT_EQ(os_ipv6_is_mc_linklocal(&v), c.mc_linklocal) << c.text;
        EXPECT_EQ(os_ipv6_is_loopback(&v), c.loopback) << c.text;
    }
    os_ipv6 a = {}, b = {};
    os_ipv6_cstr_set(&a, "fe80::1%1");
    os_ipv6_cstr_set(&b, "fe80::1%2");
    EXPECT_EQ(os_ipv6_is_equal(&a, &b), 0); // scoped: the scope counts
    // Outside the scoped ranges the scope is ignored, so these two are equal although their scopes
    // are 1 and 2.
    os_ipv6_cstr_set(&a, "2001:db8::1%1");
    os_ipv6_cstr_set(&b, "2001:db8::1%2");
    EXPECT_EQ(os_ipv6_is_equal(&a, &b), 1);
    EXPECT_EQ(os_ipv6_is_any(&a), 0);
    // The all-zero address counts as "any" whatever its scope is.
    a.scope = 9;
    memset(a.addr, 0, 16);
    EXPECT_EQ(os_ipv6_is_any(&a), 1);
}

TEST(Unixaddr, Limits)
{
    os_unixaddr u = {};
    // The longest accepted path and one byte more: 107 characters plus the terminator fill 108
    // bytes.
    std::string p107(107, 'a'), p108(108, 'b');
    EXPECT_EQ(os_unixaddr_cstr_set(&u, p107.c_str(), 1), 1);
    EXPECT_EQ(os_unixaddr_is_abstract(&u), 1);
    EXPECT_EQ(std::string(u.path), p107);
    EXPECT_EQ(os_unixaddr_cstr_set(&u, p108.c_str(), 0), 0);
    EXPECT_EQ(std::string(u.path), p107); // unchanged
    os_unixaddr w = {};
    os_unixaddr_cstr_set(&w, p107.c_str(), 0);
    EXPECT_EQ(os_unixaddr_is_equal(&u, &w), 1); // the flags are not compared
    char buf[OS_UNIXADDR_CSTR_MAXN];
    EXPECT_EQ(std::string(os_unixaddr_cstr(&u, buf, sizeof(buf))), p107);
    // The buffer must have the full fixed size, even for a path that would fit in less.
    EXPECT_EQ(os_unixaddr_cstr(&u, buf, sizeof(buf) - 1), nullptr);
    os_unixaddr_clear(&u);
    EXPECT_EQ(u.path[0], 0);
    // Clearing empties the path but keeps the abstract flag that the first call set.
    EXPECT_EQ(u.abstract, 1);
}

TEST(Ipaddr, Layout)
{
    os_ipaddr a = {};
    a.has_ip = 1;
    a.family = 3;
    uint8_t first;
    // Copied out bytewise because a bit-field has no address. Family 3 with the top bit set is
    // 0x80 + 0x03 = 0x83, and a different field order would break code that relies on this byte.
    memcpy(&first, &a, 1);
    EXPECT_EQ(first, 0x83); // family in the low 7 bits, has_ip the top bit
}

TEST(Ipaddr, TextSetAndPrint)
{
    struct {
        const char *text;
        uint16_t port;
        int family;
        int ok;
        int family_after;
        const char *printed; // os_ipaddr_cstr
        const char *host;    // os_ipaddr_host_cstr
    } cases[] = {
        {"10.0.0.1", 80, 1, 1, 1, "10.0.0.1:80", "10.0.0.1"},
        {"10.0.0.1", 80, 0, 1, 1, "10.0.0.1:80", "10.0.0.1"},
        {"fe80::1%2", 443, 0, 1, 2, "[fe80:0000:0000:0000:0000:0000:0000:0001%2]:443",
         "fe80:0000:0000:0000:0000:0000:0000:0001%2"},
        {"::1", 8080, 2, 1, 2, "[0000:0000:0000:0000:0000:0000:0000:0001]:8080",
         "0000:0000:0000:0000:0000:0000:0000:0001"},
        {"10.0.0.1", 80, 2, 0, 0, "0.0.0.0:0", "0.0.0.0"},
        {"::1", 80, 1, 0, 0, "0.0.0.0:0", "0.0.0.0"},
        {"/tmp/sock", 99, 3, 1, 3, "/tmp/sock", "/tmp/sock"},
        {nullptr, 5, 2, 1, 2, "0.0.0.0:0", "0.0.0.0"}, // family set, no address
        {"junk", 80, 0, 0, 0, "0.0.0.0:0", "0.0.0.0"},
    };
    for (auto &c : cases) {
        os_ipaddr a = {};
        EXPECT_EQ(os_ipaddr_set(&a, c.text, c.port, c.family), c.ok) << (c.text ? c.text : "(null)");
        EXPECT_EQ(os_ipaddr_family(&a), c.family_after) << (c.text ? c.text : "(null)");
        // The port is stored even when the text is refused, so "junk" with port 80 leaves 80 in
        // the record although the printed form shows 0. A unix path has no port and gives 0
        // whatever was passed.
        EXPECT_EQ(os_ipaddr_port(&a), c.family == 3 ? 0 : c.port);
        // Sized for a unix path, the largest of the printed forms, so every row of the table can
        // use it.
        char buf[OS_UNIXADDR_CSTR_MAXN];
        ASSERT_NE(os_ipaddr_cstr(&a, buf, sizeof(buf)), nullptr);
        EXPECT_STREQ(buf, c.printed);
        ASSERT_NE(os_ipaddr_host_cstr(&a, buf, sizeof(buf)), nullptr);
        EXPECT_STREQ(buf, c.host);
    }
}

TEST(Ipaddr, BufferMinimums)
{
    os_ipaddr a = {};
    ASSERT_TRUE(os_ipaddr_set(&a, "1.2.3.4", 1, 0));
    char buf[OS_UNIXADDR_CSTR_MAXN];
    log_capture capture;
    log_text cap{capture, {}};
    // The minimum depends on the family: this size is enough for an IPv4 record, yet the unix
    // record further down is refused with the same buffer.
    EXPECT_EQ(os_ipaddr_cstr(&a, buf, OS_IPADDR_CSTR_MAXN - 1), nullptr);
    EXPECT_NE(os_ipaddr_cstr(&a, buf, OS_IPADDR_CSTR_MAXN), nullptr);
    os_ipv6 v6 = {};
    EXPECT_EQ(os_ipv6_cstr(&v6, buf, OS_IPV6_CSTR_MAXN - 1), nullptr);
    EXPECT_NE(os_ipv6_cstr(&v6, buf, OS_IPV6_CSTR_MAXN), nullptr);
    // a unix record needs the room of a whole path
    ASSERT_TRUE(os_ipaddr_unix_set_cstr(&a, "/x", 0));
    EXPECT_EQ(os_ipaddr_cstr(&a, buf, OS_IPADDR_CSTR_MAXN), nullptr);
    EXPECT_TRUE(cap.has("expr[maxn >= OS_UNIXADDR_CSTR_MAXN]: chk_assert failed")) << cap.text();
    EXPECT_STREQ(os_ipaddr_cstr(&a, buf, OS_UNIXADDR_CSTR_MAXN), "/x");
    // the address alone of records without one
    os_ipaddr e = {};
    // Only the family is set here, not has_ip. The text then falls back to a default for each
    // family, and the IPv6 one is the short "::", not the eight groups printed for a stored
    // address.
    e.family = 1;
    EXPECT_STREQ(os_ipaddr_ip_cstr(&e, buf, 16), "0.0.0.0");
    e.family = 2;
    EXPECT_STREQ(os_ipaddr_ip_cstr(&e, buf, 60), "::");
    e.family = 3;
    // Filled with a nonzero byte first, so that a zero in the last position proves the call wrote
    // that far.
    memset(buf, 'x', sizeof(buf));
    EXPECT_STREQ(os_ipaddr_ip_cstr(&e, buf, sizeof(buf)), "");
    EXPECT_EQ(buf[sizeof(buf) - 1], 0); // the whole buffer zeroed
}

TEST(Ipaddr, FamilyConversionsInPlace)
{
    os_ipaddr a = {};
    ASSERT_TRUE(os_ipaddr_set(&a, "10.1.2.3", 7, 1));
    // Asking for the other family's address is not a plain read: it converts the record itself, so
    // its family is 2 afterwards. The IPv4 bytes 10, 1, 2 and 3 become the last two groups,
    // 0a01:0203, behind ffff.
    os_ipv6 *v6 = os_ipaddr_ipv6(&a);
    ASSERT_NE(v6, nullptr);
    EXPECT_EQ(os_ipaddr_family(&a), 2);
    EXPECT_EQ(v6_text(*v6), "0000:0000:0000:0000:0000:ffff:0a01:0203");
    EXPECT_EQ(v6->scope, 0u);
    // A mapped address can be turned back without loss, and the port survives both conversions.
    os_ipv4 *v4 = os_ipaddr_ipv4(&a);
    ASSERT_NE(v4, nullptr);
    EXPECT_EQ(os_ipaddr_family(&a), 1);
    EXPECT_EQ(v4_text(*v4), "10.1.2.3");
    EXPECT_EQ(os_ipaddr_port(&a), 7);

    ASSERT_TRUE(os_ipaddr_set(&a, "2001:db8::1", 7, 2));
    // Only a mapped address has an IPv4 form. A failed request returns null and leaves the family
    // as it was.
    EXPECT_EQ(os_ipaddr_ipv4(&a), nullptr); // not mapped
    EXPECT_EQ(os_ipaddr_family(&a), 2);
    ASSERT_TRUE(os_ipaddr_unix_set_cstr(&a, "/s", 0));
    EXPECT_EQ(os_ipaddr_ipv4(&a), nullptr);
    EXPECT_EQ(os_ipaddr_ipv6(&a), nullptr);
    EXPECT_NE(os_ipaddr_unix(&a), nullptr);
    // With its address cleared, the record no longer hands out a path either.
    os_ipaddr_ip_clear(&a);
    EXPECT_EQ(os_ipaddr_unix(&a), nullptr);

    // family_set: 1 -> 2 maps the address and keeps has_ip; 0 -> 3 is allowed; to 0 drops the address
    ASSERT_TRUE(os_ipaddr_set(&a, "10.1.2.3", 0, 1));
    // Here the family is switched directly, and the address is mapped just as os_ipaddr_ipv6 does
    // it.
    os_ipaddr_family_set(&a, 2);
    EXPECT_EQ(os_ipaddr_ip_is_empty(&a), 0);
    EXPECT_EQ(v6_text(a.ip.ipv6), "0000:0000:0000:0000:0000:ffff:0a01:0203");
    os_ipaddr_family_set(&a, 0);
    EXPECT_EQ(os_ipaddr_is_empty(&a), 1);
    os_ipaddr_family_set(&a, 3);
    EXPECT_EQ(os_ipaddr_family(&a), 3);

    // raw bytes
    const uint8_t raw4[4] = {192, 0, 2, 9};
    os_ipaddr b = {};
    b.port = 53;
    EXPECT_EQ(os_ipaddr_bin_set(&b, raw4, 4, 1), 1);
    EXPECT_EQ(v4_text(b.ip.ipv4), "192.0.2.9");
    EXPECT_EQ(b.port, 53);
    // Four bytes do not make an IPv6 address, so the length has to agree with the family.
    EXPECT_EQ(os_ipaddr_bin_set(&b, raw4, 4, 2), 0);
    // Null with length 0 is accepted and means "this family, no address". The IPv4 address set
    // before is gone afterwards.
    EXPECT_EQ(os_ipaddr_bin_set(&b, nullptr, 0, 2), 1);
    EXPECT_EQ(os_ipaddr_family(&b), 2);
    EXPECT_EQ(os_ipaddr_is_empty(&b), 1);
}

TEST(Ipaddr, EqualityAndCopy)
{
    os_ipaddr v4 = {}, mapped = {}, other = {};
    ASSERT_TRUE(os_ipaddr_set(&v4, "10.1.2.3", 80, 1));
    ASSERT_TRUE(os_ipaddr_set(&mapped, "::ffff:10.1.2.3", 80, 2));
    ASSERT_TRUE(os_ipaddr_set(&other, "::ffff:10.1.2.4", 80, 2));
    // Checked in both orders, because an IPv4 address equals its mapped IPv6 form whichever side
    // it stands on.
    EXPECT_EQ(os_ipaddr_ip_is_equal(&v4, &mapped), 1);
    EXPECT_EQ(os_ipaddr_ip_is_equal(&mapped, &v4), 1);
    EXPECT_EQ(os_ipaddr_is_equal(&v4, &mapped), 1);
    EXPECT_EQ(os_ipaddr_ip_is_equal(&v4, &other), 0);
    mapped.port = 81;
    EXPECT_EQ(os_ipaddr_is_equal(&v4, &mapped), 0); // the ports decide
    EXPECT_EQ(os_ipaddr_ip_is_equal(&v4, &mapped), 1);

    os_ipaddr u = {}, none = {}, none2 = {};
    // A unix path that merely looks like an address: the kinds differ, so the two are not equal.
    os_ipaddr_unix_set_cstr(&u, "10.1.2.3", 0);
    EXPECT_EQ(os_ipaddr_ip_is_equal(&u, &v4), 0);
    // Two records without an address are equal to each other, but not to a record that has one.
    EXPECT_EQ(os_ipaddr_ip_is_equal(&none, &none2), 1);
    EXPECT_EQ(os_ipaddr_ip_is_equal(&none, &v4), 0);

    // copy from a record without an address keeps the destination's address
    os_ipaddr dst = v4, src = {};
    src.family = 2;
    src.port = 9;
    os_ipaddr_copy(&dst, &src);
    EXPECT_EQ(os_ipaddr_family(&dst), 2);
    EXPECT_EQ(os_ipaddr_port(&dst), 9);
    EXPECT_EQ(os_ipaddr_ip_is_empty(&dst), 0);
    os_ipaddr_copy(&dst, &other);
    EXPECT_EQ(os_ipaddr_is_equal(&dst, &other), 1);

    // predicates of the record
    EXPECT_EQ(os_ipaddr_ip_is_any(&none), 1);
    EXPECT_EQ(os_ipaddr_ip_is_any(&u), 0);
    os_ipaddr lo = {};
    os_ipaddr_set(&lo, "127.0.0.1", 0, 0);
    EXPECT_EQ(os_ipaddr_ip_is_loopback(&lo), 1);
    // The same record is reused for an IPv6 text: with family 0 the new text decides, not the
    // family left from the call before.
    os_ipaddr_set(&lo, "::1", 0, 0);
    EXPECT_EQ(os_ipaddr_ip_is_loopback(&lo), 1);
    os_ipaddr_set(&lo, "0.0.0.0", 0, 0);
    EXPECT_EQ(os_ipaddr_ip_is_any(&lo), 1);
}

TEST(IpaddrDeathTest, HardAssertions)
{
    // Lambdas without captures convert to plain function pointers, so each one has to build its
    // own record.
    struct {
        const char *name;
        void (*run)();
    } cases[] = {
        {"family 1 to 3",
         [] {
             os_ipaddr a = {};
             os_ipaddr_set(&a, "10.0.0.1", 0, 1);
             // Switching from no family to 3 is allowed, but an IPv4 address has no unix form to
             // be converted to, so this ends the process.
             os_ipaddr_family_set(&a, 3);
         }},
        {"family 3 to 2",
         [] {
             os_ipaddr a = {};
             os_ipaddr_unix_set_cstr(&a, "/s", 0);
             os_ipaddr_family_set(&a, 2);
         }},
        {"ipv6 of an unknown family",
         [] {
             os_ipaddr a = {};
             // The fields are set by hand to get a family outside 1 to 3 together with an address.
             a.has_ip = 1;
             a.family = 5;
             os_ipaddr_ipv6(&a);
         }},
        {"address text of an empty record",
         [] {
             // Family 0 has no default text, unlike families 1 to 3 without an address, so asking
             // for one is a hard failure.
             os_ipaddr a = {};
             char buf[128];
             os_ipaddr_ip_cstr(&a, buf, sizeof(buf));
         }},
    };
    for (auto &c : cases) {
        // The block runs in a child process, so the installed handler and the exit do not touch
        // the other tests. If a case returns normally, _exit(0) gives the wrong status and the
        // expectation fails. The brackets are escaped because the message is matched as a regular
        // expression.
        EXPECT_EXIT(
            {
                os_panic_install();
                c.run();
                _exit(0);
            },
            testing::ExitedWithCode(254), "expr\\[0\\]: assert failed")
            << c.name;
    }
}
