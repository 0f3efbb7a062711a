#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "roreri/os/os_adapter.h"
#include "roreri/os/os_mac.h"

namespace {

std::string run(const std::string &cmd, int *status = nullptr)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    if (status)
        *status = st;
    return out;
}

} // namespace

TEST(OsMac, GetAll2AgreesWithTheInterfaceList)
{
    int st = -1;
    std::string want = run(std::string("python3 ") + ZV_SUPPORT_DIR + "/ifconf_macs.py", &st);
    ASSERT_EQ(st, 0) << want;
    while (!want.empty() && want.back() == '\n')
        want.pop_back();

    pl_vector *macs = os_mac_get_all2();
    std::string got;
    if (macs) {
        for (uint32_t i = 0; i < macs->count; i++)
            got += (i ? " " : "") + std::to_string(macs->u64s[i]);
        u64_vector_free(macs);
    }
    EXPECT_EQ(got, want);
}

TEST(OsAdapter, ActiveIpIsANonLoopbackIpv4Address)
{
    int st = -1;
    std::string listing = run("ip -4 -o addr show 2>/dev/null", &st);
    if (st != 0)
        GTEST_SKIP() << "no ip tool";
    std::vector<std::string> candidates;
    std::istringstream words(listing);
    for (std::string w, prev; words >> w; prev = w) {
        if (prev == "inet") {
            std::string ip = w.substr(0, w.find('/'));
            if (ip != "127.0.0.1")
                candidates.push_back(ip);
        }
    }

    char buf[64];
    memset(buf, 'x', sizeof(buf));
    int r = os_adapter_get_active_ip(buf, sizeof(buf));
    if (candidates.empty()) {
        EXPECT_EQ(r, -1);
        EXPECT_STREQ(buf, "");
    } else {
        ASSERT_EQ(r, 0);
        EXPECT_NE(std::find(candidates.begin(), candidates.end(), std::string(buf)), candidates.end())
            << buf << " not in\n" << listing;
    }
}

TEST(OsAdapter, ShowListsEveryAddress)
{
    testing::internal::CaptureStdout();
    int r = os_adapter_show();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(r, 0);
    EXPECT_NE(out.find("lo       AF_INET (2)\n\t\taddress: <127.0.0.1>\n"), std::string::npos) << out;
    // every other line names an interface and its family: "%-8s %s (%d)"
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("\t\taddress: <", 0) == 0)
            continue;
        std::istringstream f(line);
        std::string name, family, number;
        f >> name >> family >> number;
        bool known = (family == "AF_PACKET" && number == "(17)") || (family == "AF_INET" && number == "(2)") ||
                     (family == "AF_INET6" && number == "(10)") || family == "???";
        EXPECT_TRUE(known) << line;
        EXPECT_GE(line.find(family), std::max<size_t>(name.size() + 1, 9)) << line;
    }
}
