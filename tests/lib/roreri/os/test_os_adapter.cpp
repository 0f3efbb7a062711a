#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "roreri/os/os_adapter.h"
#include "roreri/os/os_mac.h"
#include "roreri/os/os_sys_root.h"
#include "support/test_files.h"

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

namespace {

// The MAC numbers of <root>/sys/class/net/*/address that are 2^24 or more, in directory order (python3 oracle).
std::string python_sys_macs(const std::string &root)
{
    int st = -1;
    std::string out = run("python3 -c '\n"
                          "import os, sys\n"
                          "d = sys.argv[1] + \"/sys/class/net\"\n"
                          "v = []\n"
                          "for n in os.listdir(d):\n"
                          "    try:\n"
                          "        t = open(os.path.join(d, n, \"address\")).read().strip()\n"
                          "    except OSError:\n"
                          "        continue\n"
                          "    m = int(t.replace(\":\", \"\"), 16)\n"
                          "    if m >= 1 << 24: v.append(str(m))\n"
                          "print(\" \".join(v))' \"" +
                              root + "\"",
                          &st);
    EXPECT_EQ(st, 0) << out;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

std::string joined(pl_vector *macs)
{
    std::string s;
    if (!macs)
        return "(null)";
    for (uint32_t i = 0; i < macs->count; i++)
        s += (i ? " " : "") + std::to_string(macs->u64s[i]);
    u64_vector_free(macs);
    return s;
}

} // namespace

TEST(OsMac, GetAllAgreesWithSysClassNet)
{
    EXPECT_EQ(joined(os_mac_get_all()), python_sys_macs(""));
}

TEST(OsMac, GetAllOnAFixtureTree)
{
    const std::string root = test_files::temp_dir::make("zv_macs_");
    ASSERT_FALSE(root.empty());
    struct {
        const char *name;
        const char *address; // nullptr: no address file
    } ifs[] = {
        {"eth0", "02:fc:00:00:00:01\n"},
        {"lo", "00:00:00:00:00:00\n"},
        {"small", "00:00:00:12:34:56\n"}, // below 2^24: never collected
        {"edge", "00:00:01:00:00:00\n"},  // exactly 2^24
        {"wlan1", "AA:BB:CC:DD:EE:FF\n"},
        {"noaddr", nullptr},
    };
    ASSERT_EQ(system(("mkdir -p " + root + "/sys/class/net").c_str()), 0);
    for (auto &i : ifs) {
        std::string dir = root + "/sys/class/net/" + i.name;
        ASSERT_EQ(system(("mkdir " + dir).c_str()), 0);
        if (i.address) {
            ASSERT_TRUE(test_files::write_file(dir + "/address", std::string(i.address)));
        }
    }
    std::string want = python_sys_macs(root);
    EXPECT_EQ(want.find(std::to_string(0x123456)), std::string::npos);
    os_sys_root_set(root.c_str());
    std::string got = joined(os_mac_get_all());
    os_sys_root_set(nullptr);
    EXPECT_EQ(got, want);
    // only the small one: nothing
    ASSERT_EQ(system(("rm -r " + root + "/sys/class/net/eth0 " + root + "/sys/class/net/edge " + root +
                      "/sys/class/net/wlan1")
                         .c_str()),
              0);
    os_sys_root_set(root.c_str());
    EXPECT_EQ(joined(os_mac_get_all()), "");
    os_sys_root_set((root + "/missing").c_str());
    EXPECT_EQ(os_mac_get_all(), nullptr);
    os_sys_root_set(nullptr);
    ASSERT_TRUE(test_files::temp_dir::remove_tree(root));
}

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
