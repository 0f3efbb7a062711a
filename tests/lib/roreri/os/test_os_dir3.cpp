// Directory reading against python3's os.scandir/os.lstat, pruning,
// seeking, working-directory texts and executable search.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "roreri/comm/verr.h"
#include "roreri/os/os_chdir.h"
#include "roreri/os/os_dir3.h"
#include "support/test_files.h"

namespace {

std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

struct tmp_dir {
    tmp_dir() : path(test_files::temp_dir::make("zv_dir3_")) {}
    ~tmp_dir() {
        if (!test_files::temp_dir::remove_tree(path)) ADD_FAILURE() << "rm " << path;
    }
    std::string at(const std::string &name) const { return path + "/" + name; }
    void file(const std::string &name, const std::string &data = "") const {
        ASSERT_TRUE(test_files::write_file(at(name), data)) << name;
    }
    std::set<std::string> listing() const {
        std::set<std::string> s;
        std::istringstream in(run("ls -A '" + path + "'"));
        for (std::string l; std::getline(in, l);) s.insert(l);
        return s;
    }
    std::string path;
};

const char *kOracle = R"(python3 -c '
import os, stat, sys
def ty(m):
    if stat.S_ISCHR(m) or stat.S_ISBLK(m) or stat.S_ISFIFO(m) or stat.S_ISSOCK(m): return 3
    if stat.S_ISDIR(m): return 1
    return 2
for e in os.scandir(sys.argv[1]):
    st = os.lstat(e.path)
    t = ty(st.st_mode)
    if stat.S_ISLNK(st.st_mode):
        try: t = ty(os.stat(e.path).st_mode)
        except OSError: pass
        t |= 0x100
    if not stat.S_ISDIR(st.st_mode) and st.st_blocks * 512 < st.st_size: t |= 0x400
    print(e.name, t, st.st_size, st.st_ino, st.st_mode, st.st_nlink, st.st_mtime_ns // 10**9, st.st_mtime_ns % 10**9)
' )";

}  // namespace

TEST(os_dir3, readdir_matches_scandir_and_lstat) {
    tmp_dir d;
    d.file("plain", std::string(10000, 'p'));
    d.file("empty");
    ASSERT_EQ(mkdir(d.at("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("sub", d.at("link_dir").c_str()), 0);
    ASSERT_EQ(symlink("plain", d.at("link_file").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", d.at("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(d.at("fifo").c_str(), 0600), 0);
    ASSERT_EQ(truncate(d.at("empty").c_str(), 1 << 20), 0);  // now sparse where holes are kept

    std::map<std::string, std::string> want;
    std::istringstream in(run(std::string(kOracle) + "'" + d.path + "'"));
    for (std::string l; std::getline(in, l);) want[l.substr(0, l.find(' '))] = l;
    ASSERT_EQ(want.size(), 7u);

    os_dir_ctx *dir = os_opendir(d.path.c_str());
    ASSERT_NE(dir, nullptr);
    std::set<std::string> seen;
    errno = 5;
    for (os_dirent *e; (e = os_readdir(dir)) != nullptr;) {
        const std::string name = e->name;
        seen.insert(name);
        if (name == "." || name == "..") {
            EXPECT_EQ(e->st.type, 1u) << name;
            continue;
        }
        std::ostringstream got;
        got << name << " " << e->st.type << " " << e->st.size << " " << e->st.ino << " " << e->st.mode << " "
            << e->st.nlink << " " << e->st.mtime_sec << " " << e->st.mtime_nsec;
        EXPECT_EQ(got.str(), want[name]);
        if (name == "link_dir") {
            EXPECT_EQ(e->st.type & 0xff, 1u);
            EXPECT_STREQ(e->link, "sub");
        }
    }
    EXPECT_EQ(errno, 0) << "a clean end";
    EXPECT_EQ(seen.size(), 9u);
    os_closedir(dir);
}

TEST(os_dir3, seek_back_gives_the_first_entry_again) {
    tmp_dir d;
    for (const char *n : {"a", "b", "c"}) d.file(n);
    os_dir_ctx *dir = os_opendir(d.path.c_str());
    ASSERT_NE(dir, nullptr);
    std::string first = os_readdir(dir)->name;
    std::string second = os_readdir(dir)->name;
    EXPECT_EQ(os_telldir(dir), 2);
    while (os_readdir(dir) != nullptr) {
    }
    EXPECT_EQ(os_telldir(dir), 5);
    EXPECT_EQ(os_seekdir(dir, 0), 0);
    EXPECT_EQ(os_readdir(dir)->name, first);
    EXPECT_EQ(os_seekdir(dir, 1), 0) << "forward";
    EXPECT_EQ(os_readdir(dir)->name, second);
    os_closedir(dir);

    dir = os_opendir_pattern(d.path.c_str(), "b*");
    ASSERT_NE(dir, nullptr);
    os_dirent *e = os_readdir(dir);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "b");
    EXPECT_EQ(os_readdir(dir), nullptr);
    os_closedir(dir);
    EXPECT_EQ(os_opendir(d.at("none").c_str()), nullptr);
}

TEST(os_dir3, prune_deletes_only_the_oldest_regular_matches) {
    tmp_dir d;
    for (int i : {7, 3, 11, 0, 5, 1, 9, 2, 10, 4, 8, 6}) {
        char n[16];
        snprintf(n, sizeof(n), "f%02d.log", i);
        d.file(n, "x");
    }
    ASSERT_EQ(symlink("f00.log", d.at("a_link.log").c_str()), 0);
    ASSERT_EQ(mkdir(d.at("a_dir.log").c_str(), 0755), 0);
    d.file("a_other.txt");
    std::set<std::string> before = d.listing();
    EXPECT_EQ(os_dir_prune(d.path.c_str(), "*.log", 10), 0);
    std::set<std::string> after = d.listing();
    before.erase("f00.log");
    before.erase("f01.log");
    EXPECT_EQ(after, before);
    EXPECT_EQ(os_dir_prune(d.path.c_str(), "*.log", 10), 0);
    EXPECT_EQ(d.listing(), after) << "nothing more above the limit";
    EXPECT_EQ(os_dir_prune(d.at("none").c_str(), "*", 1), -1);
}

TEST(os_dir3, subdir_flags_and_single_entries) {
    tmp_dir d;
    ASSERT_EQ(mkdir(d.at("outer").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(d.at("outer/inner").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(d.at("flat").c_str(), 0755), 0);
    ASSERT_EQ(symlink("../outer", d.at("flat/up").c_str()), 0);
    EXPECT_EQ(os_dir_is_has_subdir(d.at("outer").c_str()), 1);
    EXPECT_EQ(os_dir_is_has_subdir(d.at("flat").c_str()), 0) << "a link to a directory does not count";
    EXPECT_EQ(os_dir_is_has_subdir(d.at("none").c_str()), -1);

    os_dirent e = {};
    EXPECT_EQ(os_ldirent((d.at("outer") + "/").c_str(), OS_DIR_SUBDIR, &e), 0);
    EXPECT_STREQ(e.name, "outer");
    EXPECT_EQ(e.st.type & OS_DIRENT_HAS_SUBDIR, OS_DIRENT_HAS_SUBDIR);
    os_dirent l = {};
    EXPECT_EQ(os_ldirent(d.at("flat/up").c_str(), OS_DIR_LINK_ABS, &l), 0);
    EXPECT_EQ(std::string(l.link), d.at("flat/../outer"));
    EXPECT_EQ(os_ldirent(d.at("none").c_str(), 0, &l), -1);
}

TEST(os_chdir, working_directory_texts) {
    tmp_dir d;
    ASSERT_EQ(mkdir(d.at("a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(d.at("a/b").c_str(), 0755), 0);
    d.file("a/f");
    const std::string a = d.at("a") + "/";
    const std::string af = d.at("a/f");
    struct row {
        const char *target;
        int rc;
        std::string want;
    } rows[] = {
        {"b", 0, a + "b/"},
        {"f", 0, a},
        {af.c_str(), 0, a},
        {"/", 0, "/"},
        {".", 0, a},
        {"missing", -1, a},
    };
    for (const row &r : rows) {
        char cur[4096];
        snprintf(cur, sizeof(cur), "%s", a.c_str());
        errno = 0;
        EXPECT_EQ(os_chdir_mt(cur, sizeof(cur), r.target), r.rc) << r.target;
        EXPECT_EQ(std::string(cur), r.want) << r.target;
        if (r.rc < 0) {
            const int e = errno;
            EXPECT_EQ(e, os_verr_set(-103)) << "code -103 as errno";
        }
    }
}

TEST(os_chdir, path_search_exe) {
    const char *old = getenv("PATH");
    const std::string saved = old ? old : "";
    char want[4096];
    ASSERT_NE(realpath("/bin/sh", want), nullptr);
    char buf[4096];
    setenv("PATH", "/nonexistent:/bin", 1);
    EXPECT_EQ(os_path_search_exe("sh", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, want);
    EXPECT_EQ(os_path_search_exe("no-such-exe-zv7", buf, sizeof(buf)), -1);
    EXPECT_STREQ(buf, "no-such-exe-zv7");
    char line[4096];
    EXPECT_EQ(os_cmdline_resolve_exe("sh -c 'exit 0'", line, sizeof(line)), 0);
    EXPECT_EQ(std::string(line), std::string(want) + " -c 'exit 0'");
    EXPECT_EQ(os_cmdline_resolve_exe("/x/y z", line, sizeof(line)), 0);
    EXPECT_STREQ(line, "/x/y z");
    unsetenv("PATH");
    EXPECT_EQ(os_path_search_exe("sh", buf, sizeof(buf)), -1);
    EXPECT_STREQ(buf, "sh");
    EXPECT_EQ(os_path_search_exe("/bin/sh", buf, sizeof(buf)), 0) << "absolute names need no PATH";
    EXPECT_STREQ(buf, want);
    if (old) setenv("PATH", saved.c_str(), 1);
}
