// File metadata, locks, recreation of paths, extended attributes,
// directory creation and whole-file reads; python3 os.* calls are the
// oracles.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "os_test_util.h"
#include "roreri/comm/verr.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/os_dir.h"
#include "roreri/os/os_file.h"
#include "roreri/os/os_file2.h"
#include "roreri/os/os_file3.h"
#include "roreri/os/os_file_xattr.h"
#include "support/log_capture.h"

using ostest::temp_dir;

namespace {

std::string zz(std::initializer_list<std::string> items) {
    std::string s;
    for (const auto &i : items) s += i + std::string(1, '\0');
    return s + std::string(1, '\0');
}

TEST(OsFileMeta, StatAgainstPython) {
    temp_dir d;
    ASSERT_TRUE(ostest::write_file(d / "f", "12345"));
    ASSERT_EQ(mkdir((d / "dir").c_str(), 0750), 0);
    ASSERT_EQ(symlink((d / "dir").c_str(), (d / "link").c_str()), 0);
    const struct {
        const char *name;
        bool follow;
        uint32_t type;
    } cases[] = {{"f", false, 2}, {"dir", false, 1}, {"link", false, 0x102}, {"link", true, 1}, {"f", true, 2}};
    for (const auto &c : cases) {
        const std::string p = d / c.name;
        os_stat_info info;
        memset(&info, 0xff, sizeof(info));
        ASSERT_EQ(c.follow ? os_stat(p.c_str(), &info) : os_lstat(p.c_str(), &info), 0) << c.name;
        EXPECT_EQ(info.type, c.type) << c.name;
        std::string want = ostest::py(std::string("import os; s = os.") + (c.follow ? "stat" : "lstat") + "(\"" + p +
                                      "\"); print(s.st_mode, s.st_uid, s.st_gid, s.st_size, s.st_ino, s.st_nlink, "
                                      "s.st_dev, s.st_blocks, s.st_mtime_ns)");
        char got[512];
        snprintf(got, sizeof(got), "%u %u %u %lld %llu %llu %llu %llu %lld\n", info.mode, info.uid, info.gid,
                 (long long)info.size, (unsigned long long)info.ino, (unsigned long long)info.nlink,
                 (unsigned long long)info.dev, (unsigned long long)info.blocks,
                 (long long)info.mtime_sec * 1000000000LL + info.mtime_nsec);
        EXPECT_EQ(got, want) << c.name;
    }
    EXPECT_EQ(os_lstat((d / "missing").c_str(), nullptr), -1);
    EXPECT_EQ(os_is_same_file((d / "link").c_str(), (d / "dir").c_str()), 1);
    EXPECT_EQ(os_is_same_file((d / "f").c_str(), (d / "dir").c_str()), 0);

    const struct {
        uint32_t type, mode, want;
    } back[] = {{0x801, 0, S_IFDIR | 0775}, {0x802, 0, S_IFREG | 0775}, {2, S_IFREG | 0600, S_IFREG | 0600}};
    for (const auto &c : back) {
        os_stat_info info;
        memset(&info, 0, sizeof(info));
        info.type = c.type;
        info.mode = c.mode;
        struct stat st;
        os_info_2_stat(&info, &st);
        EXPECT_EQ(st.st_mode, c.want);
    }
}

TEST(OsFileMeta, LockFailsAtOnceAgainstOtherProcess) {
    temp_dir d;
    const std::string p = d / "lock";
    ASSERT_TRUE(ostest::write_file(p, std::string(100, 'x')));
    ostest::child c;
    ASSERT_TRUE(c.start(ostest::python() + " -c 'import fcntl, sys\nf = open(\"" + p +
                        "\", \"r+\")\nfcntl.lockf(f, fcntl.LOCK_EX)\nprint(\"locked\", flush=True)\nsys.stdin.read()'"));
    ASSERT_EQ(c.line(), "locked");
    os_file_ctx *f = os_file_open(p.c_str(), OS_FILE_RDWR);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_lock(f, 0x12, 0, 10), 0);  // exclusive, no wait
    EXPECT_EQ(os_file_lock(f, 0x11, 50, 10), 0);  // shared, no wait
    EXPECT_EQ(c.finish(), 0);
    EXPECT_EQ(os_file_lock(f, 0x12, 0, 10), 1);
    EXPECT_EQ(os_file_unlock_range(os_file_get_fd(f), 0, 0, 10), 0);
    os_file_close(f);
}

// lchown refused for an unprivileged user: the line, the set-user-ID bits
// cleared, the times set, and -1.
TEST(OsFileMeta, SetFileLstatUnprivileged) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    temp_dir d;
    ASSERT_EQ(chmod(d.path().c_str(), 0755), 0);
    const std::string p = d / "f";
    ASSERT_TRUE(ostest::write_file(p, "x"));
    ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
    EXPECT_EXIT(
        {
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
            os_file_attr a;
            memset(&a, 0, sizeof(a));
            a.flags = 2;
            a.mode = 06755;
            a.uid = 0;
            a.gid = 0;
            a.atime = 1000000000;
            a.mtime = 1200000000;
            log_capture cap;
            int r = os_set_file_lstat(p.c_str(), &a);
            auto lines = cap.take();
            if (r != -1) _exit(11);
            if (lines.empty() || lines[0].text != "lchown [" + p + "] uid=0 gid=0 err: ") {
                _exit(12);
            }
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(ostest::py("import os; s = os.stat(\"" + p + "\"); print(oct(s.st_mode & 0o7777), s.st_atime_ns, s.st_mtime_ns)"),
              "0o755 1000000000000000000 1200000000000000000\n");
}

TEST(OsFileMeta, CreateFileOrDir) {
    temp_dir d;
    const struct {
        const char *name;
        uint32_t flags;
        int result;
        const char *kind;  // what python sees afterwards
    } cases[] = {
        {"a/b/dir", 1, 0, "dir"},
        {"link", 0x101, 0, "link"},
        {"junction", 0x300, -1, "none"},
        {"sub/file", 0x2, 0, "file"},
    };
    for (const auto &c : cases) {
        os_file_attr a;
        memset(&a, 0, sizeof(a));
        a.flags = c.flags;
        a.mode = 0640;
        a.uid = getuid();
        a.gid = getgid();
        a.atime = 1500000000;
        a.mtime = 1600000000;
        a.link_target = "target-of-link";
        const std::string p = d / c.name;
        errno = 0;
        EXPECT_EQ(os_create_file_or_dir(p.c_str(), &a), c.result) << c.name;
        if (c.result != 0) {
            EXPECT_EQ(errno, verr_2_posix(-37));
        }
        std::string kind = ostest::py("import os, stat\np = \"" + p +
                                      "\"\nif not os.path.lexists(p): print(\"none\")\n"
                                      "elif os.path.islink(p): print(\"link\", os.readlink(p))\n"
                                      "elif os.path.isdir(p): print(\"dir\", oct(os.stat(p).st_mode & 0o777), "
                                      "os.stat(p).st_mtime_ns)\n"
                                      "else: print(\"file\", oct(os.stat(p).st_mode & 0o777), os.stat(p).st_mtime_ns)");
        EXPECT_EQ(kind.substr(0, kind.find(' ')).substr(0, strlen(c.kind)), c.kind) << kind;
        if (std::string(c.kind) == "file" || std::string(c.kind) == "dir") {
            EXPECT_NE(kind.find("0o640 1600000000000000000"), std::string::npos) << kind;
        }
        if (std::string(c.kind) == "link") {
            EXPECT_NE(kind.find("target-of-link"), std::string::npos);
        }
    }
}

TEST(OsFileMeta, Directories) {
    temp_dir d;
    ASSERT_TRUE(ostest::write_file(d / "plain", "x"));
    const struct {
        std::string path;
        int result;
        int eno;
        const char *made;
    } cases[] = {
        {d / "a\\b\\c", 0, 0, "a/b/c"},
        {d / "a/b", 0, 0, "a/b"},
        {d / "plain/x/y", -1, EACCES, nullptr},
        {d / "plain", -1, EACCES, nullptr},
    };
    for (const auto &c : cases) {
        errno = 0;
        EXPECT_EQ(os_mkdirs(c.path.c_str()), c.result) << c.path;
        if (c.result) {
            EXPECT_EQ(errno, c.eno) << c.path;
        }
        if (c.made) {
            EXPECT_EQ(os_is_dir((d / c.made).c_str()), 1) << c.made;
        }
    }
    EXPECT_EQ(os_is_dir((d / "plain").c_str()), 0);
    EXPECT_EQ(os_is_dir((d / "none").c_str()), -1);
    EXPECT_EQ(os_mkdirs_parent((d / "p/q/file").c_str()), 0);
    EXPECT_EQ(os_is_dir((d / "p/q").c_str()), 1);
    EXPECT_EQ(os_mkdirs_parent("nofile"), -1);

    // Link targets.
    ASSERT_EQ(symlink("rel/t", (d / "p/l1").c_str()), 0);
    ASSERT_EQ(symlink("/abs/t", (d / "p/l2").c_str()), 0);
    char buf[4096];
    EXPECT_EQ(os_readlink((d / "p/l1").c_str(), buf, sizeof(buf)), 5);
    EXPECT_STREQ(buf, "rel/t");
    EXPECT_EQ(os_readlink_abs((d / "p/l1").c_str(), buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf), d / "p/rel/t");
    EXPECT_EQ(os_readlink_abs((d / "p/l2").c_str(), buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "/abs/t");
    EXPECT_EQ(os_readlink((d / "plain").c_str(), buf, sizeof(buf)), -1);

    // The existing parent.
    const struct {
        std::string path;
        std::string want;
    } parents[] = {
        {d / "a/b/x/y/z", d / "a/b"}, {"/zv-nonexistent-top/x", "/"}, {"zv-nonexistent-rel/x", ""},
        {d / "a/", d / "a"},
    };
    for (const auto &c : parents) {
        EXPECT_EQ(os_get_exist_parent(c.path.c_str(), buf, sizeof(buf)), 0);
        EXPECT_EQ(std::string(buf), c.want) << c.path;
    }
    // Renames.
    ASSERT_TRUE(ostest::write_file(d / "r1", "1"));
    ASSERT_TRUE(ostest::write_file(d / "r2", "2"));
    errno = 0;
    EXPECT_EQ(os_rename_ex((d / "r1").c_str(), (d / "r2").c_str(), 0), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ostest::read_file(d / "r1") + ostest::read_file(d / "r2"), "12");
    EXPECT_EQ(os_rename_ex((d / "r1").c_str(), (d / "r2").c_str(), 1), 0);
    EXPECT_EQ(ostest::read_file(d / "r2"), "1");
}

TEST(OsFileMeta, WholeFileReads) {
    temp_dir d;
    const std::string text = ostest::pattern(10000, 2);
    std::string printable(10000, 'a');
    for (size_t i = 0; i < printable.size(); ++i) printable[i] = (char)('a' + i % 26);
    ASSERT_TRUE(ostest::write_file(d / "empty", ""));
    ASSERT_TRUE(ostest::write_file(d / "text", printable));
    ASSERT_TRUE(ostest::write_file(d / "bin", std::string("ab\0cd", 5) + std::string(5000, 'e')));
    char *s = os_cat((d / "empty").c_str());
    EXPECT_EQ(s, nullptr);
    s = os_cat((d / "text").c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), printable);
    os_free(s);
    // Chunks are appended as strings: the first stops at its NUL; the second
    // chunk is short, so reading ends there.
    s = os_cat((d / "bin").c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), "ab" + std::string(5005 - 4096, 'e'));
    os_free(s);
    size_t len = 99;
    s = os_cat_bin((d / "empty").c_str(), &len);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(len, 0u);
    s = os_cat_bin((d / "bin").c_str(), &len);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s, len), ostest::read_file(d / "bin"));
    os_free(s);
    s = os_cat_text((d / "empty").c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s[0], 0);
    os_free(s);
    EXPECT_EQ(os_cat((d / "missing").c_str()), nullptr);
    EXPECT_EQ(os_is_file((d / "text").c_str()), 1);
    EXPECT_EQ(os_is_file(d.path().c_str()), 0);
    EXPECT_EQ(os_is_file((d / "missing").c_str()), -1);
    (void)text;
}

// Extended attributes; skipped where user attributes are refused.
class OsFileXattr : public testing::Test {
protected:
    void SetUp() override {
        p_ = d_ / "carrier";
        ASSERT_TRUE(ostest::write_file(p_, "data"));
        if (setxattr(p_.c_str(), "user.note", "hello", 5, 0) != 0)
            GTEST_SKIP() << "user attributes refused here: " << strerror(errno);
    }
    std::string value(const char *name) {
        return ostest::py("import os\ntry: print(os.getxattr(\"" + p_ + "\", \"" + name +
                          "\").decode())\nexcept OSError as e: print(\"errno\", e.errno)");
    }
    temp_dir d_;
    std::string p_;
};

TEST_F(OsFileXattr, ReadWriteAndInfo) {
    const std::string path = zz({p_, "X", "user.note"});
    os_file_ctx *f = os_file_open(path.c_str(), OS_FILE_ZZ_PATH | OS_FILE_RDONLY);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->ops->name, "xattr");
    EXPECT_EQ(f->path_len, path.size());
    EXPECT_EQ(memcmp(f->path, path.data(), path.size()), 0);
    EXPECT_EQ(os_file_size(f), 5);
    char buf[8] = {};
    EXPECT_EQ(os_file_read(f, buf, 3), 3);
    EXPECT_EQ(os_file_read(f, buf + 3, 3), 2);
    EXPECT_EQ(os_file_read(f, buf, 3), 0);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(os_file_pread(f, buf, 2, 3), 2);
    EXPECT_EQ(os_file_offset(f), 5);
    EXPECT_EQ(os_file_seek(f, 0, SEEK_SET), -1);
    os_file_info info;
    memset(&info, 0, sizeof(info));
    EXPECT_EQ(os_file_ioctl(f, OS_FILE_GET_INFO, &info, sizeof(info)), 1);
    EXPECT_EQ(info.type, 2u);
    EXPECT_EQ(info.size, 5);
    EXPECT_EQ(info.sector_size, 512u);
    EXPECT_STREQ(info.model, "");
    EXPECT_EQ(os_file_close(f), 1);

    f = os_file_open(path.c_str(), OS_FILE_ZZ_PATH | OS_FILE_WRONLY);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_read(f, buf, 3), 0);
    EXPECT_EQ(os_file_write(f, "abcd", 4), 4);
    EXPECT_EQ(value("user.note"), "abcd\n");
    EXPECT_EQ(os_file_pwrit(f, "xy", 2, 100), 2);
    EXPECT_EQ(value("user.note"), "xy\n");
    EXPECT_EQ(os_file_write(f, "zz", 0), 0);
    EXPECT_EQ(value("user.note"), "xy\n");
    EXPECT_EQ(os_file_close(f), 1);

    // An empty value opens with size 0; a missing one does not open.
    ASSERT_EQ(setxattr(p_.c_str(), "user.b", "", 0, 0), 0);
    f = os_file_open(zz({p_, "X", "user.b"}).c_str(), OS_FILE_ZZ_PATH | OS_FILE_RDONLY);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_size(f), 0);
    EXPECT_EQ(os_file_read(f, buf, 3), 0);
    os_file_close(f);
    errno = 0;
    EXPECT_EQ(os_file_open(zz({p_, "X", "user.none"}).c_str(), OS_FILE_ZZ_PATH | OS_FILE_RDONLY), nullptr);
    EXPECT_EQ(errno, ENODATA);

    char *lines = os_get_file_xattr_info(p_.c_str());
    ASSERT_NE(lines, nullptr);
    std::string want = ostest::py("import os\np = \"" + p_ +
                                  "\"\nprint(\"\".join(\"%s\\tX\\t%d\\n\" % (n, len(os.getxattr(p, n))) "
                                  "for n in os.listxattr(p)), end=\"\")");
    EXPECT_EQ(std::string(lines), want);
    EXPECT_NE(want.find("user.b\tX\t0\n"), std::string::npos);
    os_free(lines);

    log_capture cap;
    EXPECT_EQ(pl_setxattr_flag_2_os(3), 0);
    auto l = cap.take();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].text, "flag=3 error: unspport\n");
}

TEST_F(OsFileXattr, DeleteOnCloseRemovesTheAttribute) {
    os_file_ctx *f = os_file_open(zz({p_, "X", "user.note"}).c_str(), OS_FILE_ZZ_PATH | OS_FILE_RDONLY);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_set_delete_on_close(f, 1), 1);
    EXPECT_EQ(os_file_close(f), 1);
    EXPECT_EQ(value("user.note"), "errno " + std::to_string(ENODATA) + "\n");
    EXPECT_EQ(ostest::read_file(p_), "data");
    // Creation and removal through zz paths.
    EXPECT_EQ(os_create_zz(zz({p_, "X", "user.new"}).c_str(), nullptr), 0);
    EXPECT_EQ(value("user.new"), "\n");
    EXPECT_EQ(os_file_delete(zz({p_, "X", "user.new"}).c_str(), 0), 0);
    EXPECT_EQ(value("user.new"), "errno " + std::to_string(ENODATA) + "\n");
    EXPECT_EQ(os_file_delete(zz({p_, "S", "x"}).c_str(), 0), -1);
    EXPECT_EQ(os_file_delete(std::string("\0\0", 2).c_str(), 0), -1);
}

}  // namespace

namespace {

// Paths in log lines go through the masking helper.
TEST(OsFileMeta, LoggedPathsHideSecrets) {
    const char *path = "zvp://admin:s3cret@host:99/x?key=k3y";
    os_file_attr a;
    memset(&a, 0, sizeof(a));
    a.flags = 0x300;
    a.link_target = "zvp://u:pa55@h/t";
    log_capture cap;
    EXPECT_EQ(os_set_file_lstat(path, &a), -1);
    EXPECT_EQ(os_create_file_or_dir(path, &a), -1);
    auto lines = cap.take();
    ASSERT_GE(lines.size(), 3u);
    for (const auto &l : lines) {
        EXPECT_EQ(l.text.find("s3cret"), std::string::npos) << l.text;
        EXPECT_EQ(l.text.find("k3y"), std::string::npos) << l.text;
        EXPECT_EQ(l.text.find("pa55"), std::string::npos) << l.text;
    }
    EXPECT_EQ(lines[0].text.rfind("lchown [", 0), 0u) << lines[0].text;
    EXPECT_NE(lines.back().text.find("os_create_junction ["), std::string::npos);
}

}  // namespace
