// File-system information against stat(1), findmnt and python3 os.statvfs;
// labels through a stand-in blkid first on PATH (the real one opens disks).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "os_test_util.h"
#include "roreri/os/os_file4.h"
#include "roreri/os/os_fsinfo.h"
#include "roreri/os/os_sys_root.h"
#include "support/log_capture.h"

using ostest::run;

namespace {

// Strips every trailing newline and carriage return, so that command output can be compared
// exactly; text made only of line ends becomes empty.
std::string chomp(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// A gtest expectation that fails inside a forked child is recorded only in the child's memory.
// This check turns the failure into exit status 1, which the parent's ExitedWithCode(0) rejects,
// and leaves the condition on stderr.
#define CHILD_CHECK(cond)                                                            \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "child check failed: %s (line %d)\n", #cond, __LINE__); \
            fflush(stderr);                                                          \
            _exit(1);                                                                \
        }                                                                            \
    } while (0)

// In a child: the stand-in blkid first on PATH, printing the given file.
void use_fake_blkid(const std::string &out_file)
{
    // Prepending keeps the rest of PATH, so the shell and other tools are still found; the
    // fallback covers an environment with no PATH at all.
    std::string path = std::string(ZV_SUPPORT_DIR "/fake_blkid:") + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
    setenv("ZV_FAKE_BLKID_OUT", out_file.c_str(), 1);
}

// Points the system root at an empty temporary directory for one scope. The destructor body runs
// before the member dir is destroyed, so the root is reset before its directory goes away.
struct root_guard {
    ostest::temp_dir dir;
    root_guard() { os_sys_root_set(dir.path().c_str()); }
    ~root_guard() { os_sys_root_set(nullptr); }
    void put(const std::string &rel, const std::string &data)
    {
        // rel must start with a slash because it is appended directly to the root. A fresh root
        // has no /proc or /etc, so the parent directories are made first.
        run("mkdir -p \"$(dirname '" + dir.path() + rel + "')\"");
        // The fatal assertion returns from put() only; the calling test still runs on.
        ASSERT_TRUE(ostest::write_file(dir.path() + rel, data));
    }
};

} // namespace

TEST(OsFsType, Table)
{
    // Two different magics give BTRFS, so the mapping from magic to name is not one to one.
    const struct {
        uint32_t magic;
        const char *name;
    } rows[] = {
        {0xEF53, "EXT4"},      {0x2F, "QNX4"},       {0x138F, "MINIX"},   {0x2011BAB0, "exfat"},
        {0x5346544E, "ntfs"},  {0x564F4654, "vfat"}, {0x9123683E, "BTRFS"}, {0x73727279, "BTRFS"},
        {0x453DCD28, "CRAMFS"}, {0x6B414653, "AFS"}, {0x65735546, "VMHGFS-FUSE"}, {0xF995E849, "HPFS"},
        {0x1021994, "TMPFS"},  {0x9FA0, "PROC"},     {0x794C7630, "OVERLAYFS"},
    };
    for (const auto &r : rows)
        EXPECT_STREQ(os_fs_type(r.magic), r.name) << std::hex << r.magic;

    log_capture cap;
    // A magic outside the table still yields a usable string, never null, plus one log line
    // carrying the value in hex. The spelling of both texts is part of what is checked.
    EXPECT_STREQ(os_fs_type(0x58465342), "UNKOWN");
    auto lines = cap.take();
    // Must be fatal: the lines below index lines[0].
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "unkown fs_type=0x58465342\n");
    EXPECT_EQ(lines[0].level, 8);
    EXPECT_EQ(lines[0].tag, "pal");
}

TEST(OsFsType, MagicOfStat)
{
    // Names of the magics this machine may show; others only must not be empty.
    const struct {
        // Written as stat prints it, in lower case without 0x, since it is compared as text.
        const char *hex;
        const char *name;
    } known[] = {{"ef53", "EXT4"}, {"9fa0", "PROC"}, {"1021994", "TMPFS"}, {"794c7630", "OVERLAYFS"},
                 {"9123683e", "BTRFS"}, {"58465342", "UNKOWN"}};
    for (const char *dir : {"/", "/proc", "/tmp"}) {
        std::string hex = chomp(run(std::string("stat -f -c %t ") + dir));
        ASSERT_FALSE(hex.empty()) << dir;
        // Base 16 is given explicitly because the text has no prefix: "ef53" becomes 0xEF53.
        const char *name = os_fs_type(static_cast<uint32_t>(strtoul(hex.c_str(), nullptr, 16)));
        bool found = false;
        for (const auto &k : known) {
            if (hex == k.hex) {
                EXPECT_STREQ(name, k.name) << dir;
                found = true;
            }
        }
        if (!found) {
            EXPECT_STRNE(name, "") << dir;
        }
    }
}

TEST(OsMountDir, MatchesFindmnt)
{
    ostest::temp_dir tmp;
    // The last two paths do not exist, so the function has to climb to an existing ancestor before
    // it can name a mount point.
    const std::string paths[] = {"/", "/proc", "/tmp", tmp.path(), tmp / "not/yet/here.img", "/no_such_top/x"};
    for (const std::string &p : paths) {
        // Example: /no_such_top/x is cut to /no_such_top, whose only slash is at index 0, so the
        // next cut keeps one character and ends at "/".
        std::string probe = p;
        // The oracle needs an existing path: the nearest existing ancestor.
        while (access(probe.c_str(), F_OK) != 0 && probe.size() > 1)
            probe = probe.substr(0, probe.rfind('/') > 0 ? probe.rfind('/') : 1);
        // stat may print "?" or nothing when it cannot tell the mount point; findmnt is then asked
        // about the same path.
        std::string want = chomp(run("stat -c %m '" + probe + "' 2>/dev/null"));
        if (want.empty() || want == "?")
            want = chomp(run("findmnt -n -o TARGET -T '" + probe + "'"));
        char buf[4096];
        ASSERT_EQ(os_get_mount_dir(p.c_str(), buf), 0) << p;
        EXPECT_EQ(std::string(buf), want) << p;
    }
}

TEST(OsMountDir, FixtureTablesDecodeEscapes)
{
    ostest::temp_dir work;
    // The space is the point of the test: mount tables write it as the octal escape \040, and the
    // result must have it decoded.
    const std::string spaced = work / "a b";
    ASSERT_EQ(mkdir(spaced.c_str(), 0755), 0);
    // The doubled backslash puts the four characters \040 into the table, not a space.
    std::string escaped = work.path() + "/a\\040b";
    // Only the mount tables are looked up under this root; the path being asked about lies outside
    // it, in the real tree.
    root_guard root;
    // Only /proc/mounts: the fallback table.
    root.put("/proc/mounts", "tmpfs /nowhere/zz tmpfs rw 0 0\nnone " + escaped + " tmpfs rw 0 0\n");
    char buf[4096];
    // The first entry names a directory that does not exist and must be passed over; the second
    // matches once decoded.
    EXPECT_EQ(os_get_mount_dir((spaced + "/file.img").c_str(), buf), 0);
    EXPECT_EQ(std::string(buf), spaced);
    // /etc/mtab wins when it can be opened; no entry on the device: -1 and the ancestor.
    root.put("/etc/mtab", "tmpfs /nowhere/zz tmpfs rw 0 0\n");
    // Even on failure buf is filled, here with the nearest existing directory, so a caller may use
    // it after -1.
    EXPECT_EQ(os_get_mount_dir((spaced + "/x/y").c_str(), buf), -1);
    EXPECT_EQ(std::string(buf), spaced);
}

TEST(OsMountDir, NoTableKeepsAncestor)
{
    root_guard root;  // neither table in the fixture root
    ostest::temp_dir work;
    char buf[4096];
    // The missing last component and the trailing slash are both dropped from the result.
    EXPECT_EQ(os_get_mount_dir((work.path() + "/new/").c_str(), buf), -1);
    EXPECT_EQ(std::string(buf), work.path());
}

TEST(OsFsInfo, StatvfsAndUsedPercent)
{
    const std::string want = chomp(ostest::py(
        "import os\n"
        "s=os.statvfs(\"/tmp\")\n"
        "print(s.f_bsize, s.f_frsize, s.f_blocks, s.f_files, s.f_namemax)"));
    os_statvfs_rec rec;
    ASSERT_EQ(os_statvfs("/tmp", &rec), 0);
    char got[256];
    snprintf(got, sizeof(got), "%llu %llu %llu %llu %llu", (unsigned long long)rec.bsize,
             (unsigned long long)rec.frsize, (unsigned long long)rec.blocks, (unsigned long long)rec.files,
             (unsigned long long)rec.namemax);
    EXPECT_EQ(std::string(got), want);
    EXPECT_EQ(os_statvfs("/no/such/dir", &rec), -1);

    // With total 0 the result is 0 and free stays 5. When free exceeds total, as in 150 of 100,
    // free is cut to 100 in the caller's record and the use is 0. Otherwise 100 total with 25 free
    // gives 75.
    const struct {
        uint64_t total, free;
        double pct;
        uint64_t free_after;
    } rows[] = {{0, 5, 0, 5}, {100, 25, 75, 25}, {200, 200, 0, 200}, {100, 150, 0, 100}, {1000, 1, 99.9, 1}};
    for (const auto &r : rows) {
        os_fs_info info = {};
        info.total = r.total;
        info.free = r.free;
        EXPECT_DOUBLE_EQ(os_fs_used_percent(&info), r.pct);
        EXPECT_EQ(info.free, r.free_after);
    }
}

TEST(OsFsInfo, GetPopenValWithStandInBlkid)
{
    // The fast style forks without starting the test again, so the child sees the parent's
    // temporary directory and the value in want.
    GTEST_FLAG_SET(death_test_style, "fast");
    ostest::temp_dir tmp;
    // A file system reporting a name length of 0 is expected to show as 255.
    const std::string want = chomp(ostest::py(
        "import os\n"
        "s=os.statvfs(\"" + tmp.path() + "\")\n"
        "print(s.f_blocks*s.f_frsize, s.f_namemax or 255)"));
    const std::string out = tmp / "blkid.out", args = tmp / "blkid.args";
    {
        // Runs in the forked child only, which keeps the changed PATH and other variables out of
        // the test process.
        auto child = [&] {
            use_fake_blkid(out);
            setenv("ZV_FAKE_BLKID_ARGS", args.c_str(), 1);
            char mnt[4096];
            // The label is looked up by mount directory, so the fake output has to name the one
            // that really holds tmp.
            os_get_mount_dir(tmp.path().c_str(), mnt);
            // The rows cover a value in double and single quotes, output with no line for the
            // mount, a space before the colon with a second "=" kept in the value, and empty
            // output.
            const struct {
                std::string text;
                const char *label;
            } rows[] = {
                {"/dev/sda1: LABEL=\"disk\"\n" + std::string(mnt) + ": LABEL=\"'my label'\"\n", "my label"},
                {"/dev/sda1: LABEL=\"disk\"\n/dev/sdb: LABEL=\"other\"\n", ""},
                {std::string(mnt) + " : LABEL=a=b\n", "a=b"},
                {"", ""},
            };
            for (const auto &r : rows) {
                CHILD_CHECK(ostest::write_file(out, r.text));
                os_fs_info info;
                // Filling the record with junk exposes a field the call forgets to set, such as
                // flags or an empty label.
                memset(&info, 0x5a, sizeof(info));
                CHILD_CHECK(get_popen_val((tmp.path() + "/not/yet.img").c_str(), &info) == 0);
                CHILD_CHECK(std::string(info.label) == r.label);
                char got[128];
                snprintf(got, sizeof(got), "%llu %d", (unsigned long long)info.total, info.name_max);
                CHILD_CHECK(std::string(got) == want);
                CHILD_CHECK(info.flags == 0 && info.avail <= info.free && info.free <= info.total);
                CHILD_CHECK(strlen(info.type) > 0);
            }
            // Pins the exact arguments with which blkid was started.
            CHILD_CHECK(chomp(ostest::read_file(args)) == "-s LABEL");
            _exit(0);
        };
        // An empty pattern accepts whatever the child wrote to stderr; the exit status alone
        // decides.
        EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
    }
}

TEST(OsFsInfo, DiskSpaceCheck)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    ostest::temp_dir tmp;
    const std::string out = tmp / "blkid.out";
    {
        auto child = [&] {
            use_fake_blkid(out);
            char msg[4096] = "";
            const std::string file = tmp / "dst.img";
            CHILD_CHECK(os_disk_space_check(file.c_str(), 0, msg) == 0);
            // 1 << 62 bytes is 4 times 2^60, which the message shows as 4.0E.
            CHILD_CHECK(os_disk_space_check(file.c_str(), 1ULL << 62, msg) == 1);
            std::string m = msg;
            // rfind from position 0 is a prefix test: the message names the directory holding the
            // file, not the file.
            CHILD_CHECK(m.rfind(tmp.path() + "/ free=[", 0) == 0);
            CHILD_CHECK(m.find(" need=[4.0E] not enough space") != std::string::npos);
            // The size is tested first because size() - 16 would wrap round on a shorter message.
            CHILD_CHECK(m.size() > 16 && m.substr(m.size() - 16) == "not enough space");
            _exit(0);
        };
        EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
    }
}
