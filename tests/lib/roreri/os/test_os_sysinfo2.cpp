// MAC values, processor and release texts, the executable directory as the
// working directory; python3 hashlib and getconf as oracles.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "os_test_util.h"
#include "roreri/os/os_chdir.h"
#include "roreri/os/os_sys_root.h"
#include "roreri/os/os_sysinfo.h"

using ostest::run;

namespace {

// Removes the line end that python's print and the shell tools add, which the library's texts do
// not have.
std::string chomp(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// Points the library at a temporary tree for one test and back to the real system at scope end,
// also when an ASSERT leaves the test early.
struct root_guard {
    ostest::temp_dir dir;
    root_guard() { os_sys_root_set(dir.path().c_str()); }
    ~root_guard() { os_sys_root_set(nullptr); }
    // Makes the parent directories first, so a test can name a deep path such as
    // /sys/class/net/eth0/address in one step.
    void put(const std::string &rel, const std::string &data)
    {
        run("mkdir -p \"$(dirname '" + dir.path() + rel + "')\"");
        ASSERT_TRUE(ostest::write_file(dir.path() + rel, data));
    }
};

} // namespace

TEST(OsMacValues, KindsHexAndId)
{
    root_guard root;
    // The all-zero loopback address must be skipped: were it counted, the minimum checked below
    // would be 0.
    root.put("/sys/class/net/lo/address", "00:00:00:00:00:00\n");
    root.put("/sys/class/net/eth0/address", "52:54:00:12:34:56\n");
    root.put("/sys/class/net/eth1/address", "02:00:00:aa:bb:cc\n");
    root.put("/sys/class/net/wl0/address", "f4:00:00:00:00:01\n");
    // Directory order as the system gives it.
    const std::string first = chomp(ostest::py(
        "import os\n"
        "d=\"" + root.dir.path() + "/sys/class/net\"\n"
        "for n in os.listdir(d):\n"
        "  m=int(open(d+\"/\"+n+\"/address\").read().strip().replace(\":\",\"\"),16)\n"
        "  if m>=1<<24:\n"
        "    print(\"%x\" % m); break"));
    // Kind 1 is the smallest address, kind 2 the largest and kind 0 the first in directory order.
    // The named getters must agree with these numbers.
    EXPECT_EQ(os_mac_get_u64(1), 0x020000aabbccULL);
    EXPECT_EQ(os_mac_get_min(), 0x020000aabbccULL);
    EXPECT_EQ(os_mac_get_u64(2), 0xf40000000001ULL);
    EXPECT_EQ(os_mac_get_max(), 0xf40000000001ULL);
    EXPECT_EQ(os_mac_get_first(), os_mac_get_u64(0));
    EXPECT_EQ(std::string(os_mac_get_hex()), first);
    // The id is hashed in two stages: MD5 of the hex text, then MD5 of the given name, a tab and
    // that first digest in hex.
    const std::string id = chomp(ostest::py(
        "import hashlib\n"
        "h=hashlib.md5(b\"" + first + "\").hexdigest()\n"
        "print(hashlib.md5((\"board-7\\t\"+h).encode()).hexdigest())"));
    EXPECT_EQ(std::string(os_mac_id_md5("board-7")), id);
    EXPECT_EQ(strlen(os_mac_id_md5("x")), 32u);
}

TEST(OsMacValues, NoAdapters)
{
    root_guard root;
    EXPECT_EQ(os_mac_get_first(), 0u);  // no directory
    root.put("/sys/class/net/lo/address", "00:00:00:00:00:00\n");
    // With loopback alone all three kinds answer 0, the same as with no directory at all.
    for (int kind = 0; kind < 3; kind++)
        EXPECT_EQ(os_mac_get_u64(kind), 0u);
    EXPECT_STREQ(os_mac_get_hex(), "0");
}

TEST(OsCpuInfo, TextTableAndCache)
{
    char buf[256];
    // The core count comes from the argument, not from the text. A trailing blank after the model
    // name is dropped, a plain "model" line does not pass for "model name", and a null text gives
    // the fallback wording.
    const struct {
        const char *text;
        unsigned count;
        const char *want;
    } rows[] = {
        {"processor\t: 0\nvendor_id\t: X\nmodel name\t: Fast CPU @ 3.0GHz \nflags\t\t: fpu\n", 4,
         "Fast CPU @ 3.0GHz [4 Core]"},
        {"processor\t: 0\nmodel\t: 6\n", 2, "unkown cpu [2 Core]"},
        {nullptr, 1, "unkown cpu [1 Core]"},
    };
    for (const auto &r : rows)
        EXPECT_STREQ(os_cpu_info_from_text(r.text, r.count, buf, sizeof(buf)), r.want);

    // Cuts up to the first colon and trims blanks on both sides. Some processors list no model
    // name; the output is then empty and the fallback wording is expected.
    const std::string model = chomp(run("grep -m1 '^model name' /proc/cpuinfo | sed 's/^[^:]*:[ \\t]*//;s/[ \\t]*$//'"));
    const std::string count = chomp(run("getconf _NPROCESSORS_ONLN"));
    const std::string want = (model.empty() ? std::string("unkown cpu") : model) + " [" + count + " Core]";
    EXPECT_EQ(std::string(os_get_cpu_info()), want);
    // Two calls must agree. If the results are C strings, EXPECT_EQ compares the pointers and not
    // the characters.
    EXPECT_EQ(os_get_cpu_info(), os_get_cpu_info());
}

TEST(OsRelease, TextTable)
{
    char buf[64];
    const std::string long_text(64, 'r');
    // The lsb text wins when it has a description, with or without quotes; otherwise the redhat
    // text is used with surrounding white space removed. The 64-character text needs 65 bytes with
    // its terminator, so it does not fit the buffer and gives the fallback, not a cut text.
    const struct {
        const char *lsb;
        const char *redhat;
        const char *want;
    } rows[] = {
        {"DISTRIB_ID=Ubuntu\nDISTRIB_DESCRIPTION=\"Ubuntu 22.04.3 LTS\"\n", "ignored", "Ubuntu 22.04.3 LTS"},
        {"DISTRIB_DESCRIPTION=Plain\n", nullptr, "Plain"},
        {"DISTRIB_ID=Other\n", "  CentOS Linux release 7.9.2009 (Core)\n", "CentOS Linux release 7.9.2009 (Core)"},
        {nullptr, long_text.c_str(), "unkown linux"},
        {nullptr, nullptr, "unkown linux"},
    };
    for (const auto &r : rows)
        EXPECT_STREQ(os_release_from_texts(r.lsb, r.redhat, buf, sizeof(buf)), r.want);
}

TEST(OsRelease, FixtureFilesOnce)
{
    // The fast style forks from this point, so the child inherits the fixture root and also
    // anything already cached. A call to os_get_release earlier in the test process would
    // therefore spoil the expected text.
    GTEST_FLAG_SET(death_test_style, "fast");
    root_guard root;
    root.put("/etc/redhat-release", "Fixture Linux 9\n");
    {
        auto child = [&] {
            bool ok = std::string(os_get_release()) == "Fixture Linux 9";
            // With the fixture root gone, a second look at the files would find the real system's
            // release, so a matching answer has to come from the cache.
            os_sys_root_set(nullptr);
            ok = ok && std::string(os_get_release()) == "Fixture Linux 9";  // cached
            _exit(ok ? 0 : 1);
        };
        EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
    }
}

TEST(OsChdirExeDir, WorkingDirectoryIsExecutableDirectory)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    // The pid is the parent's, but a forked child runs the same executable. No slash is appended
    // because getcwd returns none.
    const std::string want =
        chomp(run("dirname \"$(readlink -f /proc/" + std::to_string(getpid()) + "/exe)\""));
    {
        // Starts from "/" so that the call has to move the working directory to pass. The child
        // keeps that move away from later tests.
        auto child = [&] {
            char cwd[4096];
            bool ok = chdir("/") == 0 && os_chdir_exe_dir() == 0 && getcwd(cwd, sizeof(cwd)) != nullptr &&
                      std::string(cwd) == want;
            _exit(ok ? 0 : 1);
        };
        EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
    }
}
