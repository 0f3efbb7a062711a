// Whole-file tasks: copies (and refused self-copies), ensure, save, touch,
// space and sparse checks, the byte-order mark, names in other directories.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "roreri/os/os_file4.h"
#include "support/test_files.h"

namespace {

// Returns what a shell command printed, without its trailing newlines. The exit status is dropped,
// and a command that could not be started gives an empty string, so a failure looks the same as no
// output.
std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Owns a fresh directory that is removed with everything in it at the end of the test. The helpers
// put paths between single quotes for the shell, so a name must not contain one.
struct tmp_dir {
    tmp_dir() : path(test_files::temp_dir::make("zv_file4_")) {}
    ~tmp_dir() {
        if (!test_files::temp_dir::remove_tree(path)) ADD_FAILURE() << "rm " << path;
    }
    std::string at(const std::string &name) const { return path + "/" + name; }
    // Feeds the file through standard input, so md5sum prints "-" in place of a name and the
    // results for two different files can be compared as whole strings.
    std::string md5(const std::string &name) const { return run("md5sum < '" + at(name) + "'"); }
    // -A includes names that start with a dot, so a hidden file left behind would be seen as well.
    std::string listing() const { return run("ls -A '" + path + "'"); }
    std::string read(const std::string &name) const { return run("cat '" + at(name) + "'"); }
    std::string path;
};

}  // namespace

TEST(os_file4, copy_and_refused_self_copies) {
    tmp_dir d;
    std::string data;
    for (int i = 0; i < 3000; i++) data += std::to_string(i * 7919) + "\n";  // over several 4096 chunks
    ASSERT_EQ(os_file_save_str(d.at("src.txt").c_str(), data.c_str()), 0);
    const std::string sum = d.md5("src.txt");
    // A second name for the same inode: comparing path text cannot reveal that it is the source.
    ASSERT_EQ(link(d.at("src.txt").c_str(), d.at("hard.txt").c_str()), 0);

    // The directory "out" does not exist yet, so the copy has to create it and then add the
    // source's name.
    EXPECT_EQ(os_file_copy(d.at("src.txt").c_str(), (d.at("out") + "/").c_str()), 0);
    EXPECT_EQ(d.md5("out/src.txt"), sum) << "a destination ending in / gets the name";
    EXPECT_EQ(os_file_copy(d.at("src.txt").c_str(), d.at("deep/er/copy.txt").c_str()), 0);
    EXPECT_EQ(d.md5("deep/er/copy.txt"), sum);

    // Each destination ends up at the source itself. The third does so only once the name has been
    // added, and the last needs the "out" directory that the first copy made.
    struct row {
        const char *what;
        std::string dest;
    } rows[] = {
        {"same name", d.at("src.txt")},
        {"through a hard link", d.at("hard.txt")},
        {"same directory with /", d.path + "/"},
        {"other spelling", d.at("out/../src.txt")},
    };
    for (const row &r : rows) {
        errno = 0;
        EXPECT_EQ(os_file_copy(d.at("src.txt").c_str(), r.dest.c_str()), -1) << r.what;
        EXPECT_EQ(errno, EINVAL) << r.what;
        // A copy that opened the destination for writing before noticing the clash would already
        // have emptied the source.
        EXPECT_EQ(d.md5("src.txt"), sum) << r.what;
    }
    EXPECT_EQ(os_file_copy(d.at("none").c_str(), d.at("x").c_str()), -1);
}

TEST(os_file4, ensure_save_create_touch) {
    tmp_dir d;
    ASSERT_EQ(os_file_save_str(d.at("a/b/c.txt").c_str(), "keep me"), 0);
    EXPECT_EQ(os_file_ensure(d.at("a/b/c.txt").c_str()), 0);
    EXPECT_EQ(d.read("a/b/c.txt"), "keep me") << "never truncated";
    EXPECT_EQ(os_file_ensure(d.at("n/e/w").c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(d.at("n/e/w").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    errno = 0;
    // Ensuring a path that is a directory fails, and reports EACCES.
    EXPECT_EQ(os_file_ensure(d.at("a").c_str()), -1);
    EXPECT_EQ(errno, EACCES);

    // The zero bytes in the middle show that the given length is used and not the end of a C
    // string.
    const unsigned char bin[5] = {1, 0, 2, 0, 3};
    ASSERT_EQ(os_file_save_bin(d.at("bin").c_str(), bin, sizeof(bin)), 0);
    EXPECT_EQ(run("od -An -tx1 '" + d.at("bin") + "' | tr -d ' '"), "0100020003");
    // Unlike ensure, this empties a file that already has contents.
    EXPECT_EQ(os_file_create_empty(d.at("bin").c_str()), 0);
    ASSERT_EQ(stat(d.at("bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);

    // Sets both times far into the past, so only a real touch can bring them up to the present.
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, d.at("a/b/c.txt").c_str(), old, 0), 0);
    const time_t before = time(nullptr);
    EXPECT_EQ(os_file_touch(d.at("a/b/c.txt").c_str()), 0);
    ASSERT_EQ(stat(d.at("a/b/c.txt").c_str(), &st), 0);
    EXPECT_GE(st.st_mtime, before);
    EXPECT_GE(st.st_atime, before);
    // Touch sets whole seconds. The time taken before it is in whole seconds too, so the
    // comparisons above hold even within the same second.
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    EXPECT_EQ(os_file_touch(d.at("none").c_str()), -1);

    EXPECT_EQ(os_remove2(d.at("n/e/w").c_str()), 0);
    EXPECT_EQ(os_remove2(d.at("n/e").c_str()), 0) << "an empty directory too";
    // The directory was removed by the call before, so a second removal has nothing to find and
    // fails.
    EXPECT_EQ(os_remove2(d.at("n/e").c_str()), -1);
}

TEST(os_file4, space_and_sparse_checks) {
    tmp_dir d;
    EXPECT_EQ(os_file_save_space_check(d.at("grow").c_str(), 1 << 20), 0);
    struct stat st;
    ASSERT_EQ(stat(d.at("grow").c_str(), &st), 0) << "a created file stays";
    EXPECT_EQ(st.st_size, 0) << "shrunk back";
    ASSERT_EQ(os_file_save_str(d.at("ten").c_str(), "0123456789"), 0);
    // The file is larger than the 4 bytes asked for; the check must neither shrink nor overwrite
    // it.
    EXPECT_EQ(os_file_save_space_check(d.at("ten").c_str(), 4), 0);
    EXPECT_EQ(d.read("ten"), "0123456789");
    EXPECT_EQ(os_file_save_space_check(d.at("no/dir/x").c_str(), 4), -1);

    const std::string before = d.listing();
    // The answer depends on the file system under the temporary directory, so 0 and 1 are both
    // accepted, while -1 would mean that the probe failed. os_fs_is_sparse must agree with
    // whichever came back.
    const int r = os_fs_sparse_test(d.at("ten").c_str());
    EXPECT_TRUE(r == 0 || r == 1) << r;
    EXPECT_EQ(os_fs_is_sparse(d.at("ten").c_str()), r == 1 ? 1 : 0);
    EXPECT_EQ(d.listing(), before) << "the probe is gone";
    // a probe that cannot be made leaves nothing either
    EXPECT_EQ(os_fs_sparse_test(d.at("no/dir/x").c_str()), -1);
    EXPECT_EQ(d.listing(), before);
}

TEST(os_file4, utf8_bom) {
    tmp_dir d;
    struct row {
        // pos is the offset expected after the call. In the "short" row only two of the three mark
        // bytes exist, so whatever was read must be given back and the offset returns to 0.
        const char *what;
        std::string data;
        long pos;
    } rows[] = {{"mark", "\xEF\xBB\xBFtext", 3}, {"none", "text", 0}, {"short", "\xEF\xBB", 0}, {"empty", "", 0}};
    for (const row &r : rows) {
        FILE *f = fopen(d.at("f").c_str(), "w+");
        ASSERT_NE(f, nullptr);
        fwrite(r.data.data(), 1, r.data.size(), f);
        // Besides going back to the start, this is the repositioning that C requires between
        // writing and reading on one stream.
        rewind(f);
        EXPECT_EQ(os_fskip_utf8_bom(f), 0) << r.what;
        EXPECT_EQ(ftell(f), r.pos) << r.what;
        fclose(f);
    }
    FILE *f = fopen(d.at("w").c_str(), "w");
    // The result is 1 although three bytes are written, so it is not a byte count.
    EXPECT_EQ(os_fwrite_utf8_bom(f), 1);
    fclose(f);
    EXPECT_EQ(run("od -An -tx1 '" + d.at("w") + "' | tr -d ' '"), "efbbbf");
}

TEST(os_file4, realpath_in_dir_keeps_the_working_directory) {
    tmp_dir d;
    ASSERT_EQ(mkdir(d.at("x").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(d.at("y").c_str(), 0755), 0);
    // The link text is resolved from the directory holding the link, so x/up leads to y beside x.
    ASSERT_EQ(symlink("../y", d.at("x/up").c_str()), 0);
    ASSERT_EQ(os_file_save_str(d.at("y/f").c_str(), "z"), 0);
    char cwd_before[4096], cwd_after[4096];
    ASSERT_NE(getcwd(cwd_before, sizeof(cwd_before)), nullptr);
    // In "up/../y" the link must be followed before ".." is applied: up is y, its parent is the
    // temporary directory, and the result is y. Cutting out "up/.." as text would give x/y, which
    // does not exist. An absolute name such as /tmp ignores the directory.
    struct row {
        const char *name;
        std::string dir;
        const char *py;  // name for the oracle, joined in python
    } rows[] = {
        {"up/f", d.at("x"), "up/f"},
        {"../y/f", d.at("x"), "../y/f"},
        {"up/../y", d.at("x"), "up/../y"},
        {"/tmp", d.at("x"), "/tmp"},
    };
    for (const row &r : rows) {
        char out[4096] = "old";
        os_realpath_in_dir(r.name, r.dir.c_str(), out, sizeof(out));
        const std::string want =
            run("python3 -c 'import os,sys; print(os.path.realpath(os.path.join(sys.argv[1], sys.argv[2])))' '" +
                r.dir + "' '" + r.py + "'");
        EXPECT_EQ(std::string(out), want) << r.name;
    }
    // The old text tells the two failures apart: a missing name empties the buffer, while a
    // directory that cannot be entered leaves it untouched.
    char out[4096] = "old";
    os_realpath_in_dir("missing", d.at("x").c_str(), out, sizeof(out));
    EXPECT_STREQ(out, "");
    snprintf(out, sizeof(out), "old");
    os_realpath_in_dir("f", d.at("none").c_str(), out, sizeof(out));
    EXPECT_STREQ(out, "old") << "a directory that cannot be entered leaves out";
    ASSERT_NE(getcwd(cwd_after, sizeof(cwd_after)), nullptr);
    // Checked after the failed calls as well as the good ones, since the working directory belongs
    // to the whole process and a change would affect later tests.
    EXPECT_STREQ(cwd_after, cwd_before);
    EXPECT_EQ(os_cwd_lock_init(), 0);
    os_cwd_lock_exit();
}
